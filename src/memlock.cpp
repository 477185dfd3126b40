#include "memlock.h"

#include <linux/bpf.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "fd.h"

namespace fam {
namespace {

// The bare bpf(2) call rather than libbpf's bpf_map_create: libbpf may raise
// RLIMIT_MEMLOCK itself before creating a map, which would spoil the very
// question asked here.
Fd createProbeMap() {
  union bpf_attr attr {};
  attr.map_type = BPF_MAP_TYPE_ARRAY;
  attr.key_size = 4;
  attr.value_size = 4;
  attr.max_entries = 1;
  return Fd(static_cast<int>(::syscall(__NR_bpf, BPF_MAP_CREATE, &attr, sizeof attr)));
}

}  // namespace

Result<MemlockAccounting> detectMemlockAccounting() {
  rlimit old{};
  if (::getrlimit(RLIMIT_MEMLOCK, &old) != 0) {
    return Error::fromErrno(errno).flatten("getting original memlock rlimit");
  }

  const rlimit lowered{0, old.rlim_max};
  if (::setrlimit(RLIMIT_MEMLOCK, &lowered) != 0)
    return Error::fromErrno(errno).flatten("lowering memlock rlimit");

  Fd map = createProbeMap();
  const int createErr = map ? 0 : errno;

  if (::setrlimit(RLIMIT_MEMLOCK, &old) != 0)
    return Error::fromErrno(errno).flatten("restoring old memlock rlimit");

  if (map) return MemlockAccounting::cgroup;
  if (createErr == EPERM) return MemlockAccounting::memlock;
  return Error::fromErrno(createErr).flatten("unexpected error detecting memory cgroup accounting");
}

Status removeMemlockLimit(const Result<MemlockAccounting>& detected) {
  if (!detected.ok()) return detected.error();
  if (*detected == MemlockAccounting::cgroup) return {};

  const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
  if (::setrlimit(RLIMIT_MEMLOCK, &unlimited) != 0) {
    return Error::fromErrno(errno).wrap("failed to set memlock rlimit");
  }
  return {};
}

}  // namespace fam
