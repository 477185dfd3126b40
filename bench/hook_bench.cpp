// Where the file layer could run, measured: the cost an unwatched open and
// close pays with the same lookup at the return of security_file_open (a
// BPF trampoline) or as a BPF LSM program on file_open, against neither.
// Rounds interleave the three, on one pinned CPU, timed by the thread's own
// CPU time; each figure is the median over the rounds. Needs root, a kernel
// that allows trampolines, and for the LSM program `bpf` among the active
// security modules; what the kernel refuses is said and skipped.
//
// Usage: fam-bench-hooks [rounds] [calls]
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "bench_hooks_object.h"
#include "bench_time.h"
#include "error.h"
#include "fd.h"
#include "tracepoint_bpfel.h"

namespace {

using fam::bench::cpuNs;
using fam::bench::median;

double openCloseNs(const std::string& path, int calls) {
  for (int i = 0; i < calls / 10; ++i) close(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  const std::uint64_t t0 = cpuNs();
  for (int i = 0; i < calls; ++i) close(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return static_cast<double>(cpuNs() - t0) / calls;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
  const int calls = argc > 2 ? std::atoi(argv[2]) : 100000;
  if (geteuid() != 0) {
    fmt::print("hooks: needs root; skipped\n");
    return 0;
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  sched_setaffinity(0, sizeof one, &one);
  fam::silenceLibbpf();

  char dir[] = "/tmp/fam-bench-hooks-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  const std::string path = std::string(dir) + "/unwatched";
  (void)fam::Fd(::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));

  const auto bytes = fam::benchHooksObject();
  const char* const names[] = {"hook_fexit", "hook_lsm"};
  const char* const labels[] = {"fexit on security_file_open", "BPF LSM on file_open"};
  // Loaded one at a time, so that a kernel refusing one still measures the
  // other.
  std::vector<int> progs;
  for (const char* name : names) {
    const fam::BpfObjectPtr obj(bpf_object__open_mem(bytes.data(), bytes.size(), nullptr));
    if (!obj) return 1;
    bpf_program* prog = nullptr;
    bpf_program* each = nullptr;
    bpf_object__for_each_program(each, obj.get()) {
      const bool it = std::string(bpf_program__name(each)) == name;
      bpf_program__set_autoload(each, it);
      if (it) prog = each;
    }
    int fd = -1;
    if (const int err = bpf_object__load(obj.get()); err != 0) {
      fmt::print("{}: refused: {}\n", name, fam::Error::errnoText(-err));
    } else {
      fd = fcntl(bpf_program__fd(prog), F_DUPFD_CLOEXEC, 3);
    }
    progs.push_back(fd);
  }

  std::vector<double> bare;
  std::vector<std::vector<double>> extra(progs.size());
  for (int r = 0; r < rounds; ++r) {
    bare.push_back(openCloseNs(path, calls));
    for (std::size_t i = 0; i < progs.size(); ++i) {
      if (progs[i] < 0) continue;
      const fam::Fd link(bpf_raw_tracepoint_open(nullptr, progs[i]));
      if (!link.valid()) {
        if (r == 0) fmt::print("{}: attach refused: {}\n", names[i], fam::Error::errnoText(errno));
        continue;
      }
      extra[i].push_back(openCloseNs(path, calls) - bare.back());
    }
  }
  fmt::print("open+close of an unwatched file: {:.0f} ns with no hook ({} rounds of {} calls)\n",
             median(bare), rounds, calls);
  for (std::size_t i = 0; i < progs.size(); ++i) {
    if (extra[i].empty()) continue;
    const auto [lo, hi] = std::minmax_element(extra[i].begin(), extra[i].end());
    fmt::print("  {}: {:+.0f} ns an open (range {:+.0f} to {:+.0f})\n", labels[i], median(extra[i]),
               *lo, *hi);
  }
  for (const int fd : progs) {
    if (fd >= 0) close(fd);
  }
  unlink(path.c_str());
  rmdir(dir);
  return 0;
}
