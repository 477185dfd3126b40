#include "identity_watch.h"

#include <bpf/bpf.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fts.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <span>
#include <string_view>
#include <unordered_set>

#include "mountinfo.h"
#include "read_file.h"

namespace fam {
namespace {

// Adds a file's entry to a map of them; where two paths give the same file,
// it keeps the lower index, the path configured first.
template <typename Map>
void mergeEntry(Map& into, const typename Map::key_type& key, const identity_file& file) {
  auto [at, added] = into.emplace(key, file);
  if (!added && file.index < at->second.index) at->second.index = file.index;
}

// A directory's notices that can change what a name in it resolves to, and
// the directory's own end.
constexpr std::uint32_t kDirEvents = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                     IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// As many symbolic links as the kernel follows in one path.
constexpr int kMaxLinks = 40;

// The file handle types (include/linux/exportfs.h) whose layout carries the
// inode number and its generation where this can check the number.
constexpr int kHandleIno32Gen = 1;     // ext4, xfs, tmpfs and most others
constexpr int kHandleXfsIno64 = 0x81;  // xfs, inode numbers above 32 bits
constexpr int kHandleBtrfs = 0x4d;     // btrfs, without the parent

identity_inode_key keyOf(const struct stat& st) {
  identity_inode_key k{};
  k.dev = kernelDevice(st.st_dev);
  k.ino = st.st_ino;
  return k;
}

template <class T>
std::span<const std::uint8_t> bytesOf(const T& v) {
  return {reinterpret_cast<const std::uint8_t*>(&v), sizeof v};
}

// The names of a path, in order; "" and "." say nothing and are left out.
std::deque<std::string> namesOf(std::string_view path) {
  std::deque<std::string> names;
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view name = path.substr(at, end - at);
    if (!name.empty() && name != ".") names.emplace_back(name);
    at = end + 1;
  }
  return names;
}

// Whether the path as configured ends in a name of its own: one that
// rename() and creation act on. A path ending in '/', "." or ".." has none
// and is matched by its file alone.
bool endsInName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return !last.empty() && last != "." && last != ".." && last.size() < FAM_NAME_LEN;
}

Fd openPath(int dir, const char* name, int flags = 0) {
  return Fd(::openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC | flags));
}

std::string joinPath(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// Sets the bit of v among words, as the probe tests it (fam_tree_bit).
void setBit(__u64* words, std::uint64_t v) {
  const std::uint32_t bit = fam_tree_bit(v);
  words[bit / 64] |= std::uint64_t{1} << (bit % 64);
}

}  // namespace

std::uint32_t kernelDevice(dev_t dev) { return (major(dev) << 20) | minor(dev); }

std::optional<std::uint32_t> inodeGeneration(int fd, const struct stat& st) {
  constexpr std::size_t kWords = 8;
  alignas(file_handle) std::array<std::uint8_t, sizeof(file_handle) + 4 * kWords> buf{};
  auto* handle = reinterpret_cast<file_handle*>(buf.data());
  handle->handle_bytes = 4 * kWords;
  int mountId = 0;
  if (::name_to_handle_at(fd, "", handle, &mountId, AT_EMPTY_PATH) != 0) return std::nullopt;
  std::array<std::uint32_t, kWords> w{};
  std::memcpy(w.data(), handle->f_handle, std::min<std::size_t>(handle->handle_bytes, sizeof w));
  const auto ino64 = [&](std::size_t at) {
    return static_cast<std::uint64_t>(w[at]) | static_cast<std::uint64_t>(w[at + 1]) << 32;
  };
  const std::uint64_t ino = st.st_ino;
  switch (handle->handle_type) {
    case kHandleIno32Gen:
      // Inode number, generation; or tmpfs's generation, then the number's
      // two halves.
      if (handle->handle_bytes == 8 && w[0] == ino) return w[1];
      if (handle->handle_bytes == 12 && ino64(1) == ino) return w[0];
      return std::nullopt;
    case kHandleXfsIno64:
      if (handle->handle_bytes == 12 && ino64(0) == ino) return w[2];
      return std::nullopt;
    case kHandleBtrfs:
      // Object id, root id, generation.
      if (handle->handle_bytes == 20 && ino64(0) == ino) return w[4];
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

Result<std::unique_ptr<IdentityWatch>> IdentityWatch::start(const std::vector<std::string>& paths,
                                                            const identityMaps& maps) {
  auto watch = std::make_unique<IdentityWatch>(maps);
  const int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (in < 0) return Error::fromErrno(errno).wrap("Identity watch: inotify");
  watch->inotify_ = Fd(in);
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return Error::fromErrno(errno).wrap("Identity watch: eventfd");
  watch->wake_ = Fd(wake);
  // Without it, the mounts stay as start-up found them.
  watch->mounts_ = Fd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  // A set, not a search of what is kept, so that many paths cost no more
  // than a lookup each.
  std::unordered_set<std::string_view> seen;
  for (std::uint32_t i = 0; i < paths.size(); ++i) {
    if (seen.insert(paths[i]).second) {
      Watched& w = watch->watched_.emplace_back();
      w.path = paths[i];
      w.index = i;
    }
  }
  if (Status s = watch->refreshAll(); !s.ok()) return std::move(s).error();
  return watch;
}

int IdentityWatch::watchDirectory(int dirFd, const std::string& dirPath) {
  // The descriptor's own directory, whatever its path names by now; the
  // path only where /proc is missing.
  const int wd =
      inotify_add_watch(inotify_.get(), fmt::format("/proc/self/fd/{}", dirFd).c_str(), kDirEvents);
  return wd >= 0 ? wd : inotify_add_watch(inotify_.get(), dirPath.c_str(), kDirEvents);
}

// Resolves w's path name by name as open() does, into what the path alone
// gives: each directory's watch with the name taken there (watched before
// the name is looked at, so a change after the look gives a notice), and
// what the path resolves to: the file, the directory holding its last name,
// that name. False where a name could not be looked at for another reason
// than its absence (a directory the monitor may not search, no descriptor
// left): what the path names is then unknown.
bool IdentityWatch::resolve(const Watched& w, State& out) {
  // A name that is not there, or not a directory where one is needed, is
  // an answer; any other failure is not.
  const auto answered = [] { return errno == ENOENT || errno == ENOTDIR || errno == ELOOP; };
  std::deque<std::string> names = namesOf(w.path);
  std::string dirPath = w.path.starts_with('/') ? "/" : ".";
  Fd dir(::open(dirPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return false;
  int links = 0;
  struct stat st {};
  while (!names.empty()) {
    std::string name = std::move(names.front());
    names.pop_front();
    if (const int wd = watchDirectory(dir.get(), dirPath); wd >= 0) out.watches[wd].insert(name);
    if (name == "..") {
      Fd up = openPath(dir.get(), "..", O_DIRECTORY);
      if (!up) return false;
      dir = std::move(up);
      dirPath = joinPath(dirPath, name);
      continue;
    }
    Fd file = openPath(dir.get(), name.c_str());
    if (!file && !answered()) return false;
    if (file && fstat(file.get(), &st) != 0) return false;
    const bool found = file.valid();
    if (found && S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return true;  // as the kernel: ELOOP
      std::array<char, 4096> target{};
      const ssize_t n = readlinkat(file.get(), "", target.data(), target.size());
      if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return false;
      const std::string_view to(target.data(), static_cast<std::size_t>(n));
      std::deque<std::string> more = namesOf(to);
      names.insert(names.begin(), more.begin(), more.end());
      if (to.starts_with('/')) {
        dirPath.assign(1, '/');
        dir = Fd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!dir) return false;
      }
      continue;
    }
    if (!names.empty()) {
      if (!found || !S_ISDIR(st.st_mode)) return true;  // watched as far as it goes
      dir = std::move(file);
      dirPath = joinPath(dirPath, name);
      continue;
    }
    // The last name: the file's directory and name, and the file.
    struct stat dirSt {};
    if (endsInName(w.path) && name.size() < FAM_NAME_LEN) {
      if (fstat(dir.get(), &dirSt) != 0) return false;
      const identity_inode_key dirKey = keyOf(dirSt);
      out.dirs.insert(dirKey);
      identity_prefix_key prefix{};
      prefix.dev = dirKey.dev;
      prefix.len = static_cast<std::uint32_t>(name.size());
      prefix.dir = dirKey.ino;
      std::memcpy(prefix.prefix, name.data(), std::min(name.size(), sizeof prefix.prefix));
      out.prefixes.insert(prefix);
      identity_name_key key{};
      key.dev = dirKey.dev;
      key.dir = dirKey.ino;
      std::memcpy(key.name, name.data(), name.size());
      out.names.emplace(key, w.index);
    }
    if (!found) return true;
    dir = std::move(file);
    break;
  }
  // The file: the last name's, or for a path without one the directory it
  // ends in.
  if (fstat(dir.get(), &st) != 0) return false;
  identity_file f{};
  f.index = w.index;
  if (const auto generation = inodeGeneration(dir.get(), st)) {
    f.generation = *generation;
    f.flags = FAM_FILE_GENERATION;
  }
  out.files.emplace(keyOf(st), f);
  if (w.path.ends_with('/') && S_ISDIR(st.st_mode)) {
    out.trees.emplace(keyOf(st), f);
    out.treeDevs[keyOf(st).dev] |= FAM_TREE_DEV_HOLDS;
  }
  return true;
}

// An exception's resolution: its file as the exception's subject (an
// executable's file, or a cgroup directory, whose inode number is the
// cgroup's id), and its watches; nothing that would make the probe report
// it.
void IdentityWatch::asException(std::uint32_t bit, Role role, State& state) {
  State exe;
  const std::uint64_t bits = bit < FAM_POLICY_SUBJECTS ? std::uint64_t{1} << bit : 0;
  for (const auto& [key, file] : state.files) {
    if (role == Role::kCgroup) {
      exe.cgroups[key.ino] |= bits;
      continue;
    }
    identity_subject subject{};
    subject.bits = bits;
    subject.generation = file.generation;
    subject.flags = file.flags;
    exe.exes.emplace(key, subject);
  }
  exe.watches = std::move(state.watches);
  state = std::move(exe);
}

// Adds what one path gives to the whole; where two paths name the same
// file or name, the first path's index is reported.
void IdentityWatch::merge(const State& path, State& into) {
  for (const auto& [key, file] : path.files) mergeEntry(into.files, key, file);
  for (const auto& [key, index] : path.names) {
    auto [at, added] = into.names.emplace(key, index);
    if (!added) at->second = std::min(at->second, index);
  }
  for (const auto& [key, tree] : path.trees) mergeEntry(into.trees, key, tree);
  for (const auto& [dev, flags] : path.treeDevs) into.treeDevs[dev] |= flags;
  for (const auto& [key, exe] : path.exes) {
    auto [at, added] = into.exes.emplace(key, exe);
    if (!added) at->second.bits |= exe.bits;
  }
  for (const auto& [id, bits] : path.cgroups) into.cgroups[id] |= bits;
  into.dirs.insert(path.dirs.begin(), path.dirs.end());
  into.prefixes.insert(path.prefixes.begin(), path.prefixes.end());
  for (const auto& [wd, names] : path.watches) into.watches[wd].insert(names.begin(), names.end());
}

Status IdentityWatch::refreshAll() {
  // A path whose resolution failed keeps what it gave before: entries the
  // monitor cannot check are better than none.
  State next;
  for (Watched& w : watched_) {
    State now;
    if (resolve(w, now)) {
      if (w.role != Role::kWatched) asException(w.index, w.role, now);
      w.gives = std::move(now);
    }
    findLinks(w);
    merge(w.gives, next);
    for (const auto& [key, link] : w.links) {
      if (next.treeLinks.size() >= FAM_TREE_LINKS) break;
      mergeEntry(next.treeLinks, key, link);
    }
  }
  if (!next.trees.empty()) markMountsBeneath(next);
  return apply(next);
}

// Reads w's tree, when its directory is another than the last one read,
// for the files beneath it with more than one hard link: opened by a name
// outside the tree, they are found by their inode. Within the tree's file
// system, and at most kLinkScanEntries entries; the links made later are
// the probe's to add, where its form sees them made.
void IdentityWatch::findLinks(Watched& w) {
  constexpr std::size_t kLinkScanEntries = 1'000'000;
  if (w.gives.trees.empty()) {
    w.links.clear();
    w.linksOf.reset();
    return;
  }
  const auto& [treeKey, tree] = *w.gives.trees.begin();
  if (w.linksOf && std::memcmp(&*w.linksOf, &treeKey, sizeof treeKey) == 0) return;
  std::string root = w.path;
  std::array<char*, 2> roots{root.data(), nullptr};
  const std::unique_ptr<FTS, int (*)(FTS*)> fts(
      fts_open(roots.data(), FTS_PHYSICAL | FTS_COMFOLLOW | FTS_NOCHDIR | FTS_XDEV, nullptr),
      fts_close);
  if (!fts) return;
  decltype(w.links) links;
  std::size_t entries = 0;
  while (const FTSENT* e = fts_read(fts.get())) {
    if (++entries > kLinkScanEntries || links.size() >= FAM_TREE_LINKS) break;
    if (e->fts_info != FTS_F || e->fts_statp->st_nlink < 2) continue;
    identity_file f{};
    f.index = tree.index;
    const Fd file(::open(e->fts_accpath, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!file || fstat(file.get(), &st) != 0 || st.st_ino != e->fts_statp->st_ino) continue;
    if (const auto generation = inodeGeneration(file.get(), st)) {
      f.generation = *generation;
      f.flags = FAM_FILE_GENERATION;
    }
    links.emplace(keyOf(st), f);
  }
  w.links = std::move(links);
  w.linksOf = treeKey;
}

// Marks the file systems with a mount beneath a tree of state's, as this
// process's mount table shows them: the probe walks on from where each
// such mount is mounted. A mount is beneath a tree where a directory above
// its mount point is the tree's, as stat() finds them now, which crosses
// the mounts above it too. Mounts made in another mount namespace alone are
// not in the table.
void IdentityWatch::markMountsBeneath(State& state) {
  const auto text = readFile("/proc/self/mountinfo");
  if (!text) return;
  // Room for the devices a change brings in before the old ones go.
  constexpr std::size_t kRoom = FAM_TREE_DEV_CAPACITY / 2;
  std::map<std::string, bool, std::less<>> beneath;  // by directory
  const auto isBeneath = [&](const std::string& mountPoint) {
    std::vector<std::string> unknown;
    bool found = false;
    for (std::string dir = mountPoint; dir != "/";) {
      const std::size_t slash = dir.rfind('/');
      if (slash == std::string::npos) break;
      dir.resize(slash == 0 ? 1 : slash);
      if (const auto known = beneath.find(dir); known != beneath.end()) {
        found = known->second;
        break;
      }
      unknown.push_back(dir);
      struct stat st {};
      if (fstatat(AT_FDCWD, dir.c_str(), &st, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT) == 0 &&
          state.trees.contains(keyOf(st))) {
        found = true;
        break;
      }
    }
    for (const std::string& dir : unknown) beneath.emplace(dir, found);
    return found;
  };
  for (const Mount& m : parseMountInfo(*text)) {
    if (m.mountPoint == "/" || !m.mountPoint.starts_with('/')) continue;
    const std::uint32_t dev = kernelDevice(m.device);
    const auto at = state.treeDevs.find(dev);
    if (at != state.treeDevs.end() && (at->second & FAM_TREE_DEV_BENEATH) != 0) continue;
    if (at == state.treeDevs.end() && state.treeDevs.size() >= kRoom) continue;
    if (isBeneath(m.mountPoint)) state.treeDevs[dev] |= FAM_TREE_DEV_BENEATH;
  }
}

// Makes the maps and the watches what next says: new and changed entries
// first, so that no open finds neither the old entry nor the new one, then
// the ones gone. now_ follows each step that took, so that a failed one is
// tried again at the next change.
Status IdentityWatch::apply(const State& next) {
  // What wanted holds that had lacks, or holds otherwise, goes into the map
  // and into had; a set's keys go in with the value 1.
  const auto put = [](const MapHandle& map, auto& had, const auto& wanted,
                      std::string_view what) -> Status {
    const std::uint32_t one = 1;
    for (const auto& entry : wanted) {
      if constexpr (requires { entry.second; }) {
        const auto& [key, value] = entry;
        const auto was = had.find(key);
        if (was != had.end() && std::memcmp(&was->second, &value, sizeof value) == 0) continue;
        if (Status s = map.update(bytesOf(key), bytesOf(value), BPF_ANY); !s.ok()) {
          return std::move(s).error().wrap(what);
        }
        had[key] = value;
      } else {
        if (had.contains(entry)) continue;
        if (Status s = map.update(bytesOf(entry), bytesOf(one), BPF_ANY); !s.ok()) {
          return std::move(s).error().wrap(what);
        }
        had.insert(entry);
      }
    }
    return {};
  };
  // The quick bits before the entries they stand for, and cleared only
  // after them, as the trees' bits are.
  const auto quick = std::make_unique<identity_quick_bits>();
  addQuickBits(next, *quick);
  {
    const auto both = std::make_unique<identity_quick_bits>(*quick);
    addQuickBits(now_, *both);
    if (Status s = writeQuickBits(*both); !s.ok()) return s;
  }
  if (Status s = put(maps_.Files, now_.files, next.files, "Identity watch: file"); !s.ok()) {
    return s;
  }
  if (maps_.ExceptExes.fd() >= 0) {
    if (Status s = put(maps_.ExceptExes, now_.exes, next.exes, "Identity watch: executable");
        !s.ok()) {
      return s;
    }
  }
  if (maps_.ExceptCgroups.fd() >= 0) {
    if (Status s = put(maps_.ExceptCgroups, now_.cgroups, next.cgroups, "Identity watch: cgroup");
        !s.ok()) {
      return s;
    }
  }
  if (Status s = put(maps_.TreeDevs, now_.treeDevs, next.treeDevs, "Identity watch: tree");
      !s.ok()) {
    return s;
  }
  // The bits before the trees they stand for, and cleared only after them.
  const auto bitsOf = [](const auto& trees) {
    identity_tree_bits bits{};
    for (const auto& [key, tree] : trees) setBit(bits.words, key.ino);
    return bits;
  };
  const auto writeBits = [this](const identity_tree_bits& bits) -> Status {
    const std::uint32_t zero = 0;
    if (Status s = maps_.TreeBits.update(bytesOf(zero), bytesOf(bits), BPF_ANY); !s.ok()) {
      return std::move(s).error().wrap("Identity watch: tree");
    }
    return {};
  };
  const bool treesChanged =
      now_.trees.size() != next.trees.size() ||
      !std::equal(now_.trees.begin(), now_.trees.end(), next.trees.begin(),
                  [](const auto& a, const auto& b) {
                    return std::memcmp(&a.first, &b.first, sizeof a.first) == 0 &&
                           std::memcmp(&a.second, &b.second, sizeof a.second) == 0;
                  });
  if (treesChanged) {
    identity_tree_bits both = bitsOf(next.trees);
    const identity_tree_bits had = bitsOf(now_.trees);
    for (std::size_t w = 0; w < std::size(both.words); ++w) both.words[w] |= had.words[w];
    if (Status s = writeBits(both); !s.ok()) return s;
  }
  if (Status s = put(maps_.Trees, now_.trees, next.trees, "Identity watch: tree"); !s.ok()) {
    return s;
  }
  if (Status s = put(maps_.Dirs, now_.dirs, next.dirs, "Identity watch: directory"); !s.ok()) {
    return s;
  }
  if (Status s = put(maps_.Prefixes, now_.prefixes, next.prefixes, "Identity watch: directory");
      !s.ok()) {
    return s;
  }
  if (Status s = put(maps_.Names, now_.names, next.names, "Identity watch: name"); !s.ok()) {
    return s;
  }
  // The probe adds the links it sees made to the same map: where they fill
  // it, what does not fit is left out, and the rest still goes on.
  (void)put(maps_.TreeLinks, now_.treeLinks, next.treeLinks, "Identity watch: tree link");

  // Whatever next lacks goes from the map and from now_.
  const auto prune = [](const MapHandle& map, auto& had, const auto& wanted) -> Status {
    for (auto it = had.begin(); it != had.end();) {
      const auto& key = [&]() -> const auto& {
        if constexpr (requires { it->first; }) {
          return it->first;
        } else {
          return *it;
        }
      }
      ();
      if (wanted.contains(key)) {
        ++it;
        continue;
      }
      if (bpf_map_delete_elem(map.fd(), &key) != 0 && errno != ENOENT) {
        return Error::fromErrno(errno).wrap("Identity watch: delete");
      }
      it = had.erase(it);
    }
    return {};
  };
  if (Status s = prune(maps_.Files, now_.files, next.files); !s.ok()) return s;
  if (maps_.ExceptExes.fd() >= 0) {
    if (Status s = prune(maps_.ExceptExes, now_.exes, next.exes); !s.ok()) return s;
  }
  if (maps_.ExceptCgroups.fd() >= 0) {
    if (Status s = prune(maps_.ExceptCgroups, now_.cgroups, next.cgroups); !s.ok()) return s;
  }
  if (Status s = prune(maps_.Names, now_.names, next.names); !s.ok()) return s;
  if (Status s = prune(maps_.Prefixes, now_.prefixes, next.prefixes); !s.ok()) return s;
  if (Status s = prune(maps_.Dirs, now_.dirs, next.dirs); !s.ok()) return s;
  if (Status s = prune(maps_.Trees, now_.trees, next.trees); !s.ok()) return s;
  if (Status s = prune(maps_.TreeLinks, now_.treeLinks, next.treeLinks); !s.ok()) return s;
  if (treesChanged) {
    if (Status s = writeBits(bitsOf(next.trees)); !s.ok()) return s;
  }
  if (Status s = prune(maps_.TreeDevs, now_.treeDevs, next.treeDevs); !s.ok()) return s;
  if (Status s = writeQuickBits(*quick); !s.ok()) return s;
  for (const auto& [wd, names] : now_.watches) {
    if (!next.watches.contains(wd)) (void)inotify_rm_watch(inotify_.get(), wd);
  }
  now_.watches = next.watches;
  return {};
}

void IdentityWatch::addQuickBits(const State& state, identity_quick_bits& bits) {
  for (const auto& [key, file] : state.files) setBit(bits.files, key.ino);
  for (const identity_inode_key& dir : state.dirs) setBit(bits.dirs, dir.ino);
  for (const identity_prefix_key& prefix : state.prefixes) {
    setBit(bits.lens, fam_quick_len(prefix.dev, prefix.dir, prefix.len));
    setBit(bits.names, fam_quick_name(&prefix));
  }
  for (const auto& [dev, flags] : state.treeDevs) setBit(bits.devs, dev);
}

Status IdentityWatch::writeQuickBits(const identity_quick_bits& bits) {
  if (maps_.QuickBits.fd() < 0 || std::memcmp(&bits, quickNow_.get(), sizeof bits) == 0) return {};
  const std::uint32_t zero = 0;
  if (Status s = maps_.QuickBits.update(bytesOf(zero), bytesOf(bits), BPF_ANY); !s.ok()) {
    return std::move(s).error().wrap("Identity watch: quick bits");
  }
  *quickNow_ = bits;
  return {};
}

bool IdentityWatch::matters(int wd, std::string_view name, std::uint32_t mask) const {
  if ((mask & IN_Q_OVERFLOW) != 0) return true;
  const auto it = now_.watches.find(wd);
  // A watch this dropped itself ends with IN_IGNORED, which changes nothing.
  if (it == now_.watches.end()) return false;
  if ((mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) return true;
  return it->second.contains(name);
}

Status IdentityWatch::applyPending() {
  const std::lock_guard lock(mu_);
  return applyQueued();
}

Status IdentityWatch::setPaths(const std::vector<IndexedPath>& paths) {
  const std::lock_guard lock(mu_);
  // A path kept keeps what it gave before: if it cannot be resolved now,
  // its entries stay, as after any other change.
  std::vector<Watched> next;
  next.reserve(paths.size());
  for (const IndexedPath& p : paths) {
    const auto kept = std::find_if(watched_.begin(), watched_.end(), [&](const Watched& w) {
      return w.index == p.index && w.path == p.path && w.role == p.role;
    });
    if (kept != watched_.end()) {
      next.push_back(std::move(*kept));
      watched_.erase(kept);
    } else {
      Watched& w = next.emplace_back();
      w.path = p.path;
      w.index = p.index;
      w.role = p.role;
    }
  }
  watched_ = std::move(next);
  return refreshAll();
}

Status IdentityWatch::applyQueued() {
  alignas(inotify_event) std::array<char, 16384> buf;
  for (;;) {
    bool changed = false;
    // Everything queued first, then one resolution for all of it.
    for (;;) {
      const ssize_t n = ::read(inotify_.get(), buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) break;
        return Error::fromErrno(errno).wrap("Identity watch: read");
      }
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf.data() + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        const std::string_view name = ev->len != 0
                                          ? std::string_view(ev->name, strnlen(ev->name, ev->len))
                                          : std::string_view();
        changed = changed || matters(ev->wd, name, ev->mask);
      }
    }
    if (!changed) return {};
    if (Status s = refreshAll(); !s.ok()) return s;
  }
}

void IdentityWatch::run() {
  for (;;) {
    // A mount table's poll says POLLPRI once for each change it has not
    // said yet; a descriptor of -1 is left out.
    std::array<pollfd, 3> fds{
        {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}, {mounts_.get(), POLLPRI, 0}}};
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    // A failed update leaves the entries as they were; the next change
    // tries again.
    const std::lock_guard lock(mu_);
    if ((fds[2].revents & (POLLPRI | POLLERR)) != 0) (void)refreshAll();
    (void)applyQueued();
  }
}

void IdentityWatch::stop() {
  const std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

}  // namespace fam
