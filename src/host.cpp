#include "host.h"

#include <bpf/btf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "fd.h"
#include "read_file.h"

namespace fam {
namespace {

IoUring probeIoUring() {
  auto text = readFile("/proc/sys/kernel/io_uring_disabled");
  if (text) {
    if (text->starts_with('1')) return IoUring::kRestricted;
    if (text->starts_with('2')) return IoUring::kDisabled;
    return IoUring::kEnabled;
  }
  // Kernels before 6.6 have no such switch: ask the system call itself. With
  // no entries it is refused with EINVAL before anything is created.
  if (::syscall(SYS_io_uring_setup, 0, nullptr) >= 0) return IoUring::kEnabled;
  if (errno == ENOSYS) return IoUring::kAbsent;
  if (errno == EPERM) return IoUring::kDisabled;
  return IoUring::kEnabled;
}

}  // namespace

Result<std::string> findTracingDirectory() {
  // By file-system type, not by existence: sysfs always has an empty
  // /sys/kernel/tracing directory, mounted or not.
  constexpr struct {
    const char* path;
    long magic;
  } candidates[] = {
      {"/sys/kernel/tracing", TRACEFS_MAGIC},
      {"/sys/kernel/debug/tracing", TRACEFS_MAGIC},
      {"/sys/kernel/debug/tracing", DEBUGFS_MAGIC},
  };
  for (const auto& c : candidates) {
    struct statfs fs {};
    if (::statfs(c.path, &fs) == 0 && static_cast<long>(fs.f_type) == c.magic) {
      return std::string(c.path);
    }
  }
  return Error("neither debugfs nor tracefs are mounted");
}

Result<std::string> tracingDirectory() {
  static const Result<std::string> dir = findTracingDirectory();
  return dir;
}

Result<bool> kernelHasFunction(const std::string& name) {
  btf* types = btf__parse("/sys/kernel/btf/vmlinux", nullptr);
  if (types == nullptr) return Error::fromErrno(errno).wrap("reading the kernel's BTF");
  const bool found = btf__find_by_name_kind(types, name.c_str(), BTF_KIND_FUNC) > 0;
  btf__free(types);
  return found;
}

HostFacts probeHost() {
  HostFacts facts;
  facts.btfReadable = Fd(::open("/sys/kernel/btf/vmlinux", O_RDONLY | O_CLOEXEC)).valid();
  if (facts.btfReadable) {
    const auto typed = kernelHasFunction(kTypedReadsFunction);
    facts.typedReads = typed.ok() && *typed;
  }
  if (auto dir = findTracingDirectory(); dir) facts.tracingDir = *dir;
  facts.ioUring = probeIoUring();
  if (auto text = readFile("/proc/self/mountinfo"); text) {
    facts.mounts = parseMountInfo(*text);
  } else {
    facts.mountsProblem = text.error().text();
  }
  return facts;
}

}  // namespace fam
