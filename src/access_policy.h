// Each watched path's policy in the identity probe's maps: the kinds of
// access it reports, and who is excepted from it, decided in the kernel
// before a record is written, so that an excepted open costs a lookup or
// two and never reaches a ring.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "config.h"
#include "error.h"
#include "identity.h"
#include "identity_watch.h"
#include "running_config.h"

namespace fam {

class IdentityProbe;

// Where the cgroup v2 hierarchy is mounted: /sys/fs/cgroup, or where
// systemd's hybrid layout puts it, /sys/fs/cgroup/unified. An exception's
// cgroup is a directory beneath it.
std::string cgroupRoot();

// The cgroup directory of a systemd unit: the unit's directory wherever the
// hierarchy has one (system.slice first, then anywhere a few levels down,
// a user's units among them); where none is yet, system.slice's (a slice's
// own at the top), which the watch learns once the unit starts.
std::string unitCgroupPath(std::string_view unit);

// An exception's cgroup as written: a path beneath cgroupRoot(), or one
// within the hierarchy ("/system.slice/cron.service").
std::string cgroupPath(std::string_view written);

// The cgroup's level for bpf_get_current_ancestor_cgroup_id(): the number
// of names below cgroupRoot().
std::uint32_t cgroupLevel(std::string_view path, std::string_view root);

class AccessPolicy {
 public:
  AccessPolicy(IdentityProbe& probe, IdentityWatch& watch) : probe_(probe), watch_(watch) {}

  // Makes the maps hold cfg's policy for the watched paths (each with its
  // index), and the watch watch them with the excepted executables and
  // cgroups. A user without an account is a warning, and left out; a map
  // that refuses an entry is a warning too, and the rest still goes in.
  Status apply(const Config& cfg, const std::vector<IdentityWatch::IndexedPath>& watched,
               const Say& say);

 private:
  IdentityProbe& probe_;
  IdentityWatch& watch_;
  // What the maps hold now.
  std::map<std::uint32_t, identity_policy> policies_;
  std::map<std::uint32_t, std::uint64_t> uids_;
  std::map<std::uint32_t, std::uint32_t> hashes_;
  identity_text_lens lens_{};  // the lengths of hashes_' paths
};

}  // namespace fam
