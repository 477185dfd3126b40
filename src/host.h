// What the running host offers the monitor: kernel BTF, the tracing file
// system, io_uring and the mount table. The monitor's start-up and the
// checker ask here alike, so the checker's advice follows what the monitor
// will find.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "mountinfo.h"

namespace fam {

// The mount point of the tracing file system: the first of
// /sys/kernel/tracing as tracefs, /sys/kernel/debug/tracing as tracefs and
// /sys/kernel/debug/tracing as debugfs. A bare directory does not count.
// Looked up afresh on each call.
Result<std::string> findTracingDirectory();

// findTracingDirectory, looked up once per process; later calls give the
// first answer, failure included.
Result<std::string> tracingDirectory();

enum class IoUring {
  kEnabled,     // every process may use it
  kRestricted,  // only members of kernel.io_uring_group (and the privileged)
  kDisabled,
  kAbsent,  // the kernel has none
};

// Whether the running kernel's BTF names a function (a kfunc the probes may
// call): an error where the BTF cannot be read. Parses the whole BTF, some
// 10-20 ms.
Result<bool> kernelHasFunction(const std::string& name);

// The kernel function that the identity probe's typed form calls.
inline constexpr const char* kTypedReadsFunction = "bpf_rdonly_cast";

// What the running host offers the monitor, gathered once.
struct HostFacts {
  bool btfReadable = false;  // /sys/kernel/btf/vmlinux
  // Whether the identity probe would take its typed form: the kernel's BTF
  // has kTypedReadsFunction. False where the BTF cannot be read.
  bool typedReads = false;
  // Whether the kernel takes the identity probe's file layer, which needs
  // BPF trampolines; unknown until a caller with the privilege to load it
  // has tried.
  std::optional<bool> fileLayer;
  std::string tracingDir;  // empty: no tracefs or debugfs where the monitor looks
  IoUring ioUring = IoUring::kEnabled;
  std::vector<Mount> mounts;  // this process's mount table
  std::string mountsProblem;  // why the table could not be read; empty when it was
};

HostFacts probeHost();

}  // namespace fam
