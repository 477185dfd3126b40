// Account names by uid for the alert lines, kept while the answer is still
// true rather than asked of the password database for every line.
//
// What invalidates an answer, and how stale it can be:
// - A name that the password file (/etc/passwd) lists for the uid stays
//   until that file or nsswitch.conf changes: written in place, replaced by
//   a rename (as useradd, usermod and vipw do), removed or created. The
//   kernel queues a notice of each such change (inotify on the file's
//   directory and on the file itself) before the changing call returns, and
//   catchUp() reads the queued notices without waiting. The reader calls it
//   once for each batch of records, after taking them off the rings and
//   before making their lines: a change finished before a record's call is
//   queued before the record could be taken, so every line shows every
//   change made before its call, at the cost of one read of the notices per
//   batch rather than one per line. A change made after the call shows too
//   where it comes before the line is made: a reader that is behind, or
//   gets no CPU, makes its lines late. The lines made once a second from
//   counts (Repeated, Lost) call it too, a Repeated line's after it reads
//   its counts.
// - Any other answer (a uid that the file does not list, answered by another
//   source such as systemd's DynamicUser= accounts or a directory, and "no
//   account") lives at most one second, and also goes with every change of
//   the file.
// - A failed lookup is never kept: the next line asks again.
// - At most a few thousand uids are kept; the least recently used leaves
//   first.
// Where the kernel cannot watch the file (no inotify, no descriptor left),
// or once the file's directory is gone, nothing is kept and every line asks
// the database, as a lookup per line. Notices that the kernel could not
// queue (its queue full, as when catchUp() is not called for long) count as
// a change.
//
// One thread uses a cache: the one that makes the lines.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <string_view>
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
  // bind-mounted over it) and nsswitch.conf beside it.
  explicit UserCache(std::string passwdPath = "/etc/passwd", std::size_t capacity = kCapacity,
                     Source source = {});
  UserCache(const UserCache&) = delete;
  UserCache& operator=(const UserCache&) = delete;

  // Takes in every change notice queued so far, without waiting: the names
  // that follow show every change of the database made before this call.
  void catchUp();

  // The uid's login name, "unknown" when it has no account, or
  // kLookupFailedText. The view lives until the next call.
  std::string_view name(std::uint32_t uid);

  // Whether changes of the password file are being watched (else nothing is
  // kept).
  bool watching() const noexcept { return watching_; }

 private:
  struct Entry {
    std::uint32_t uid;
    std::string text;
    bool listedInFile;          // kept until the file changes
    std::uint64_t generation;   // of the file when asked
    Clock::time_point expires;  // for the others
  };

  void rewatchFile();
  void stopWatching();

  std::string path_;
  std::string dir_;
  std::size_t capacity_;
  Source source_;
  std::vector<char> buf_;

  std::list<Entry> lru_;  // most recently used first
  std::unordered_map<std::uint32_t, std::list<Entry>::iterator> index_;
  std::string scratch_;  // the last answer while nothing is kept

  std::uint64_t generation_ = 0;  // counts the changes taken in
  bool watching_ = false;
  Fd watch_;  // inotify, non-blocking
  int dirWatch_ = -1;
  int fileWatch_ = -1;
};

}  // namespace fam
