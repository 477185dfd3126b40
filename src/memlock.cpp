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

// A failure reported with the system's text flattened into the message: the
// errno stays for callers that test it, but no cause chain is kept.
Error flat(std::string_view phrase, int err) {
  return Error(std::string(phrase) + ": " + Error::errnoText(err), err);
}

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
    return flat("getting original memlock rlimit", errno);
  }

  const rlimit lowered{0, old.rlim_max};
  if (::setrlimit(RLIMIT_MEMLOCK, &lowered) != 0) return flat("lowering memlock rlimit", errno);

  Fd map = createProbeMap();
  const int createErr = map ? 0 : errno;

  if (::setrlimit(RLIMIT_MEMLOCK, &old) != 0) return flat("restoring old memlock rlimit", errno);

  if (map) return MemlockAccounting::cgroup;
  if (createErr == EPERM) return MemlockAccounting::memlock;
  return flat("unexpected error detecting memory cgroup accounting", createErr);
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
