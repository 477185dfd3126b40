// What the identity probe matches, kept current: for each watched path, the
// file it names now (device, inode and generation), the directory that holds
// it and its name there, in the probe's maps. A path that ends in '/' is a
// tree: the directory it names is also the tree whose files the probe finds
// by their ancestors.
//
// A path is resolved as open() resolves it, name by name from the root or
// the working directory, following symbolic links wherever they are. Each
// directory the resolution passes through is watched (inotify) for the name
// it took there, so that a directory on the path renamed, removed, replaced
// or created, a link or its target replaced, and the file itself created,
// replaced or removed all bring a new resolution before the next notice is
// read; so does each change of the process's mount table, since a file
// system mounted on a directory of the path changes what it names. The
// maps then become what the new resolutions say: what no path names any
// more goes (inode numbers come back soon for new files), and what is new
// comes, before the old goes. A path that cannot be resolved for another
// reason than a missing name (a directory the monitor may no longer
// search) keeps what it had.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "error.h"
#include "fd.h"
#include "identity.h"
#include "identity_probe.h"

namespace fam {

// The kernel's s_dev for a stat() st_dev: (major << 20) | minor.
std::uint32_t kernelDevice(dev_t dev);

// The inode's generation as the kernel keeps it (i_generation), read from
// the file handle of the open O_PATH descriptor fd whose inode st is, for the
// file systems whose handles carry it beside the inode number: ext4, xfs,
// btrfs and tmpfs among them. Empty for any other, and for a handle whose
// inode number is not st's.
std::optional<std::uint32_t> inodeGeneration(int fd, const struct stat& st);

class IdentityWatch {
 public:
  // Fills the maps for paths (each path's first index is the one reported)
  // and watches the directories they pass through. Relative paths are taken
  // from the working directory. A path that does not resolve yet is watched
  // as far as it does.
  static Result<std::unique_ptr<IdentityWatch>> start(const std::vector<std::string>& paths,
                                                      const identityMaps& maps);

  explicit IdentityWatch(const identityMaps& maps) : maps_(maps) {}

  // Waits for directory changes and changes of the mount table, which can
  // put another file system where a path was or beneath a tree, and applies
  // them, until stop(). Runs on a thread of its own.
  void run();
  void stop();

  // Applies what inotify has queued, without waiting; for tests.
  Status applyPending();

  // Watches paths (each with the index its entries carry) in place of what
  // was watched: the maps take what the new paths name before what only the
  // old ones named goes, so a file watched before and after is never left
  // out. Safe while run() runs on its thread.
  // An exception's executable or cgroup directory (index: the exception's
  // bit) is resolved and watched as a watched path is, but its file goes
  // into the exceptions' table only: an open of it is not reported, and a
  // file renamed over it (a package's upgrade) or a unit's cgroup made
  // again (a restart) is learnt as the path's new file.
  enum class Role { kWatched, kExecutable, kCgroup };
  struct IndexedPath {
    std::uint32_t index = 0;
    std::string path;
    Role role = Role::kWatched;
  };
  Status setPaths(const std::vector<IndexedPath>& paths);

 private:
  // Orders a map key by its bytes: each key is zeroed before it is filled,
  // padding included.
  struct BytesLess {
    template <class T>
    bool operator()(const T& a, const T& b) const {
      return std::memcmp(&a, &b, sizeof a) < 0;
    }
  };

  // What the maps and the watches should hold.
  struct State {
    std::map<identity_inode_key, identity_file, BytesLess> files;
    std::set<identity_inode_key, BytesLess> dirs;
    std::set<identity_prefix_key, BytesLess> prefixes;
    std::map<identity_name_key, std::uint32_t, BytesLess> names;
    // The directories of watched trees (paths that end in '/'), and the
    // file systems that hold them or have a mount beneath one, with their
    // FAM_TREE_DEV_* flags.
    std::map<identity_inode_key, identity_file, BytesLess> trees;
    std::map<std::uint32_t, std::uint32_t> treeDevs;
    // The files beneath the trees that have more than one hard link.
    std::map<identity_inode_key, identity_file, BytesLess> treeLinks;
    // The excepted executables' files, with their exceptions' bits.
    std::map<identity_inode_key, identity_subject, BytesLess> exes;
    std::map<std::uint64_t, std::uint64_t> cgroups;  // cgroup id (inode) to bits
    // Each watch, with the names in its directory that a path takes.
    std::map<int, std::set<std::string, std::less<>>> watches;
  };

  struct Watched {
    std::string path;
    std::uint32_t index = 0;
    Role role = Role::kWatched;
    State gives;  // what the path's last resolution gave
    // For a tree: the files beneath it with more than one hard link, and
    // the directory they were read from.
    std::map<identity_inode_key, identity_file, BytesLess> links;
    std::optional<identity_inode_key> linksOf;
  };

  bool resolve(const Watched& w, State& out);
  static void merge(const State& path, State& into);
  static void asException(std::uint32_t bit, Role role, State& state);
  static void markMountsBeneath(State& state);
  static void findLinks(Watched& w);
  int watchDirectory(int dirFd, const std::string& dirPath);
  bool matters(int wd, std::string_view name, std::uint32_t mask) const;
  Status refreshAll();
  Status apply(const State& next);
  Status applyQueued();
  // Sets the bits of what state holds in identity_quick_bits' form.
  static void addQuickBits(const State& state, identity_quick_bits& bits);
  // Writes bits into the map, where it holds other bits.
  Status writeQuickBits(const identity_quick_bits& bits);

  const identityMaps& maps_;
  // Held while what is watched changes: by the watching thread as it
  // applies notices, by a reload as it sets new paths.
  std::mutex mu_;
  std::vector<Watched> watched_;
  State now_;
  // What identity_quick_bits holds: all clear until the first write.
  std::unique_ptr<identity_quick_bits> quickNow_ = std::make_unique<identity_quick_bits>();
  Fd inotify_;
  Fd mounts_;  // this process's mount table, readable on each change
  Fd wake_;
};

}  // namespace fam
