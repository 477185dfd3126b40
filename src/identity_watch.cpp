#include "identity_watch.h"

#include <bpf/bpf.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace fam {
namespace {

constexpr std::uint32_t kDirEvents = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                     IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

identity_inode_key keyOf(const struct stat& st) {
  identity_inode_key k{};
  k.dev = kernelDevice(st.st_dev);
  k.ino = st.st_ino;
  return k;
}

bool sameKey(const identity_inode_key& a, const identity_inode_key& b) {
  return a.dev == b.dev && a.ino == b.ino;
}

template <class T>
std::span<const std::uint8_t> bytesOf(const T& v) {
  return {reinterpret_cast<const std::uint8_t*>(&v), sizeof v};
}

// The directory part and the last name of a path as written: "a/b" is "a"
// and "b", "b" is "." and "b", "/b" is "/" and "b".
std::pair<std::string, std::string> splitPath(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? std::string(1, '/') : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

std::uint32_t kernelDevice(dev_t dev) { return (major(dev) << 20) | minor(dev); }

Result<std::unique_ptr<IdentityWatch>> IdentityWatch::start(const std::vector<std::string>& paths,
                                                            const identityMaps& maps) {
  auto watch = std::make_unique<IdentityWatch>(maps);
  const int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (in < 0) return Error::fromErrno(errno).wrap("Identity watch: inotify");
  watch->inotify_ = Fd(in);
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return Error::fromErrno(errno).wrap("Identity watch: eventfd");
  watch->wake_ = Fd(wake);

  for (std::uint32_t i = 0; i < paths.size(); ++i) {
    bool seen = false;
    for (const Watched& w : watch->watched_) seen = seen || w.path == paths[i];
    if (seen) continue;
    Watched w;
    w.path = paths[i];
    w.index = i;
    auto [dir, name] = splitPath(paths[i]);
    w.name = name;
    struct stat st {};
    // A name is what rename() and creation act on: a path that ends in '/',
    // ".", or ".." has none of its own and is matched by its file alone.
    const bool named = !name.empty() && name != "." && name != ".." && name.size() < FAM_NAME_LEN;
    if (named && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      const identity_inode_key dirKey = keyOf(st);
      identity_prefix_key prefixKey{};
      prefixKey.dev = dirKey.dev;
      prefixKey.len = static_cast<std::uint32_t>(name.size());
      prefixKey.dir = dirKey.ino;
      std::memcpy(prefixKey.prefix, name.data(), std::min(name.size(), sizeof prefixKey.prefix));
      const std::uint32_t one = 1;
      if (Status s = maps.Dirs.update(bytesOf(dirKey), bytesOf(one), BPF_ANY); !s.ok()) {
        return std::move(s).error().wrap(fmt::format("Identity watch: directory of {}", w.path));
      }
      if (Status s = maps.Prefixes.update(bytesOf(prefixKey), bytesOf(one), BPF_ANY); !s.ok()) {
        return std::move(s).error().wrap(fmt::format("Identity watch: directory of {}", w.path));
      }
      identity_name_key nameKey{};
      nameKey.dev = dirKey.dev;
      nameKey.dir = dirKey.ino;
      std::memcpy(nameKey.name, name.data(), name.size());
      if (Status s = maps.Names.update(bytesOf(nameKey), bytesOf(w.index), BPF_NOEXIST);
          !s.ok() && s.error().errnum() != EEXIST) {
        return std::move(s).error().wrap(fmt::format("Identity watch: name of {}", w.path));
      }
      w.wd = inotify_add_watch(in, dir.c_str(), kDirEvents);
    }
    watch->watched_.push_back(std::move(w));
  }
  if (Status s = watch->refreshAll(); !s.ok()) return std::move(s).error();
  return watch;
}

Status IdentityWatch::refreshAll() {
  for (Watched& w : watched_) {
    if (Status s = refresh(w); !s.ok()) return s;
  }
  return {};
}

// Points the path's file entry at what the path names now. An entry that
// another watched path still names stays, under that path's index.
Status IdentityWatch::refresh(Watched& w) {
  std::optional<identity_inode_key> now;
  if (struct stat st{}; stat(w.path.c_str(), &st) == 0) now = keyOf(st);
  if (w.file && now && sameKey(*w.file, *now)) return {};
  if (w.file) {
    const identity_inode_key old = *w.file;
    w.file.reset();
    const Watched* other = nullptr;
    for (const Watched& o : watched_) {
      if (o.file && sameKey(*o.file, old) && (other == nullptr || o.index < other->index)) {
        other = &o;
      }
    }
    if (other != nullptr) {
      if (Status s = maps_.Files.update(bytesOf(old), bytesOf(other->index), BPF_ANY); !s.ok())
        return s;
    } else if (bpf_map_delete_elem(maps_.Files.fd(), &old) != 0 && errno != ENOENT) {
      return Error::fromErrno(errno).wrap("Identity watch: delete");
    }
  }
  if (now) {
    std::uint32_t index = w.index;
    for (const Watched& o : watched_) {
      if (o.file && sameKey(*o.file, *now) && o.index < index) index = o.index;
    }
    if (Status s = maps_.Files.update(bytesOf(*now), bytesOf(index), BPF_ANY); !s.ok()) {
      return std::move(s).error().wrap(fmt::format("Identity watch: file of {}", w.path));
    }
    w.file = now;
  }
  return {};
}

Status IdentityWatch::applyPending() {
  // Large enough for a burst; an overflow refreshes everything.
  alignas(inotify_event) std::array<char, 16384> buf;
  for (;;) {
    const ssize_t n = ::read(inotify_.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return {};
      return Error::fromErrno(errno).wrap("Identity watch: read");
    }
    bool all = false;
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf.data() + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if ((ev->mask & (IN_Q_OVERFLOW | IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) {
        all = true;
        continue;
      }
      const std::string_view name = ev->len != 0 ? std::string_view(ev->name) : std::string_view();
      for (Watched& w : watched_) {
        if (w.wd == ev->wd && w.name == name) {
          if (Status s = refresh(w); !s.ok()) return s;
        }
      }
    }
    if (all) {
      if (Status s = refreshAll(); !s.ok()) return s;
    }
  }
}

void IdentityWatch::run() {
  for (;;) {
    std::array<pollfd, 2> fds{{{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}}};
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    // A failed update leaves the entries as they were; the next change of
    // the directory tries again.
    (void)applyPending();
  }
}

void IdentityWatch::stop() {
  const std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

}  // namespace fam
