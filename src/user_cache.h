// Account names by uid for the alert lines, kept while the answer is still
// true rather than asked of the password database for every line.
//
// What invalidates an answer, and how stale it can be:
// - A name that the password file (/etc/passwd) lists for the uid stays
//   until that file or nsswitch.conf changes: written in place, replaced by
//   a rename (as useradd, usermod and vipw do), removed or created. The
//   kernel tells a thread of this cache of each such change (inotify on the
//   file's directory and on the file itself), and the thread counts it in a
//   generation number that every use compares, one atomic load. So a change
//   shows in the first line formatted once the thread has read the kernel's
//   notice, a few microseconds after the change.
// - Any other answer (a uid that the file does not list, answered by another
//   source such as systemd's DynamicUser= accounts or a directory, and "no
//   account") lives at most one second, and also goes with every change of
//   the file.
// - A failed lookup is never kept: the next line asks again.
// - At most a few thousand uids are kept; the least recently used leaves
//   first.
// Where the kernel cannot watch the file (no inotify, no descriptor left),
// nothing is kept and every line asks the database, as a lookup per line.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "fd.h"
#include "users.h"

namespace fam {

// What an alert line shows for a uid whose lookup failed, in place of the
// name: a text no account has (useradd refuses the space), so that it is
// never taken for "unknown", which means no account.
inline constexpr std::string_view kLookupFailedText = "lookup failed";

class UserCache {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::size_t kCapacity = 4096;
  static constexpr Clock::duration kOtherSourceLifetime = std::chrono::seconds(1);

  // Where the answers come from; the defaults ask the system. Tests give
  // their own to count the questions and to move the clock.
  struct Source {
    std::function<UidAnswer(std::uint32_t)> lookup;
    std::function<bool(std::uint32_t, std::string_view)> listedInFile;
    std::function<Clock::time_point()> now;
  };

  // Watches passwdPath (its directory, and the file itself for one
  // bind-mounted over it) and nsswitch.conf beside it, from a thread of its
  // own. Throws std::system_error when the system refuses the thread.
  explicit UserCache(std::string passwdPath = "/etc/passwd", std::size_t capacity = kCapacity,
                     Source source = {});
  UserCache(const UserCache&) = delete;
  UserCache& operator=(const UserCache&) = delete;
  ~UserCache();

  // The uid's login name, "unknown" when it has no account, or
  // kLookupFailedText. The view lives until the next call.
  std::string_view name(std::uint32_t uid);

  // Whether changes of the password file are being watched (else nothing is
  // kept).
  bool watching() const noexcept { return watching_.load(std::memory_order_relaxed); }

 private:
  struct Entry {
    std::uint32_t uid;
    std::string text;
    bool listedInFile;          // kept until the file changes
    std::uint64_t generation;   // of the file when asked
    Clock::time_point expires;  // for the others
  };

  void watchLoop();
  void rewatchFile();

  std::string path_;
  std::string dir_;
  std::size_t capacity_;
  Source source_;
  std::vector<char> buf_;

  std::list<Entry> lru_;  // most recently used first
  std::unordered_map<std::uint32_t, std::list<Entry>::iterator> index_;
  std::string scratch_;  // the last answer while nothing is kept

  // Written by the watching thread only, once it runs.
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<bool> watching_{false};
  Fd watch_;  // inotify
  Fd stop_;   // eventfd that ends the watching thread
  int dirWatch_ = -1;
  int fileWatch_ = -1;
  std::thread thread_;
};

}  // namespace fam
