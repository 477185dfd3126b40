// Whether the kernel charges eBPF memory to RLIMIT_MEMLOCK, and lifting that
// limit where it does.
#pragma once

#include "error.h"

namespace fam {

enum class MemlockAccounting {
  cgroup,   // eBPF memory goes to the memory cgroup; RLIMIT_MEMLOCK is ignored
  memlock,  // eBPF memory counts against RLIMIT_MEMLOCK
};

// Creates one tiny array map with the soft limit briefly at 0: only a kernel
// that still charges RLIMIT_MEMLOCK refuses it, with EPERM. The old limit is
// put back whatever the attempt gave. Meant to run once, as the process
// starts, before anything else creates eBPF objects.
Result<MemlockAccounting> detectMemlockAccounting();

// Acts on the detected accounting: nothing for cgroup, the detection's own
// error for a failed detection, and for memlock both limits raised to
// unlimited for good.
Status removeMemlockLimit(const Result<MemlockAccounting>& detected);

}  // namespace fam
