#include "user_cache.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace fam {
namespace {

// In the directory: the file (or nsswitch.conf) written, made, removed,
// renamed onto or away, its mode changed; and the directory itself gone.
// Opens and reads are not asked for: every lookup opens the file.
constexpr std::uint32_t kDirEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF |
                                     IN_MOVE_SELF | IN_ONLYDIR;
// On the file itself, which catches writes to a file bind-mounted over it
// (a container's /etc/passwd), whose directory is elsewhere.
constexpr std::uint32_t kFileEvents =
    IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

constexpr std::string_view kNsswitch = "nsswitch.conf";

}  // namespace

UserCache::UserCache(std::string passwdPath, std::size_t capacity, Source source)
    : path_(std::move(passwdPath)),
      capacity_(capacity == 0 ? 1 : capacity),
      source_(std::move(source)) {
  const std::size_t slash = path_.rfind('/');
  dir_ = slash == std::string::npos ? "." : slash == 0 ? "/" : path_.substr(0, slash);
  if (!source_.lookup) source_.lookup = [this](std::uint32_t uid) { return lookupUid(uid, buf_); };
  if (!source_.listedInFile) {
    source_.listedInFile = [this](std::uint32_t uid, std::string_view name) {
      return passwdFileLists(path_.c_str(), uid, name, buf_);
    };
  }
  if (!source_.now) source_.now = [] { return Clock::now(); };

  // Watched before the first lookup, so no change slips between the two.
  watch_ = Fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (watch_) dirWatch_ = ::inotify_add_watch(watch_.get(), dir_.c_str(), kDirEvents);
  if (dirWatch_ < 0) {
    watch_.reset();
    return;
  }
  fileWatch_ = ::inotify_add_watch(watch_.get(), path_.c_str(), kFileEvents);
  watching_ = true;
}

std::string_view UserCache::name(std::uint32_t uid) {
  // An answer carries the count of changes taken in before it was asked: a
  // change during the lookup ends it at the next catchUp().
  const std::uint64_t generation = generation_;
  const bool keep = watching_;
  if (const auto it = index_.find(uid); it != index_.end()) {
    const Entry& e = *it->second;
    if (keep && e.generation == generation && (e.listedInFile || source_.now() < e.expires)) {
      lru_.splice(lru_.begin(), lru_, it->second);
      return e.text;
    }
    lru_.erase(it->second);
    index_.erase(it);
  }

  UidAnswer answer = source_.lookup(uid);
  if (answer.kind == UidAnswer::Kind::failed) return kLookupFailedText;
  const bool found = answer.kind == UidAnswer::Kind::name;
  std::string text = found ? std::move(answer.name) : std::string("unknown");
  if (!keep) {
    scratch_ = std::move(text);
    return scratch_;
  }
  const bool listed = found && source_.listedInFile(uid, text);
  if (lru_.size() >= capacity_) {
    index_.erase(lru_.back().uid);
    lru_.pop_back();
  }
  const Clock::time_point expires =
      listed ? Clock::time_point{} : source_.now() + kOtherSourceLifetime;
  lru_.push_front(Entry{uid, std::move(text), listed, generation, expires});
  index_.emplace(uid, lru_.begin());
  return lru_.front().text;
}

void UserCache::rewatchFile() {
  // The same file keeps its watch; a new one (renamed over the old) gets
  // one of its own, and the old file's goes with it.
  const int wd = ::inotify_add_watch(watch_.get(), path_.c_str(), kFileEvents);
  if (fileWatch_ >= 0 && wd != fileWatch_) (void)::inotify_rm_watch(watch_.get(), fileWatch_);
  fileWatch_ = wd;
}

void UserCache::stopWatching() {
  // From here on nothing is kept, and every line asks the database.
  watching_ = false;
  ++generation_;
  watch_.reset();
  dirWatch_ = fileWatch_ = -1;
}

void UserCache::catchUp() {
  if (!watching_) return;
  const std::string_view file = std::string_view(path_).substr(path_.rfind('/') + 1);
  alignas(inotify_event) char buf[4096];
  bool changed = false;
  bool rewatch = false;
  for (;;) {
    const ssize_t n = ::read(watch_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n <= 0) {
      // The notices cannot be read: no change would be seen.
      stopWatching();
      return;
    }
    for (ssize_t at = 0; at < n;) {
      inotify_event ev;
      std::memcpy(&ev, buf + at, sizeof ev);
      const std::string_view name(buf + at + sizeof ev, strnlen(buf + at + sizeof ev, ev.len));
      at += static_cast<ssize_t>(sizeof ev + ev.len);
      if ((ev.mask & IN_Q_OVERFLOW) != 0) {
        // Notices were dropped: any of them may have been a change.
        changed = rewatch = true;
      } else if (ev.wd == dirWatch_) {
        if ((ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) {
          // The directory went away: a file made where it was is not seen.
          stopWatching();
          return;
        }
        if (name == file || name == kNsswitch) changed = rewatch = true;
      } else if (ev.wd == fileWatch_) {
        changed = true;
        if ((ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) rewatch = true;
      }
    }
  }
  if (rewatch) rewatchFile();
  if (changed) ++generation_;
}

}  // namespace fam
