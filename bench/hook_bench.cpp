// Where the file layer could run, measured: the cost an unwatched open and
// close pays with the same lookup at the return of security_file_open (a
// BPF trampoline) or as a BPF LSM program on file_open, against neither.
// Then what a program that does nothing costs an unwatched chmod at each
// place the change programs could run: the chmod system call's exit, and
// the returns of chmod_common and notify_change, with the text probe's
// tracepoint attached beside, as the monitor's is. Rounds interleave the
// variants, on one pinned CPU, timed by the thread's own CPU time; each
// figure is the median over the rounds. Needs root, a kernel that allows
// trampolines, and for the LSM program `bpf` among the active security
// modules; what the kernel refuses is said and skipped.
//
// Usage: fam-bench-hooks [rounds] [calls]
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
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

using LinkPtr = std::unique_ptr<bpf_link, decltype(&bpf_link__destroy)>;

// The object with the program name alone loaded; none where the kernel
// refuses it, which is said.
fam::BpfObjectPtr loadOne(const char* name) {
  const auto bytes = fam::benchHooksObject();
  fam::BpfObjectPtr obj(bpf_object__open_mem(bytes.data(), bytes.size(), nullptr));
  if (!obj) return obj;
  bpf_program* each = nullptr;
  bpf_object__for_each_program(each, obj.get()) {
    bpf_program__set_autoload(each, std::string(bpf_program__name(each)) == name);
  }
  if (const int err = bpf_object__load(obj.get()); err != 0) {
    fmt::print("{}: refused: {}\n", name, fam::Error::errnoText(-err));
    obj.reset();
  }
  return obj;
}

// The object's one loaded program attached where its section says.
LinkPtr attachOne(bpf_object* obj, const char* name) {
  bpf_program* prog = bpf_object__find_program_by_name(obj, name);
  return LinkPtr(prog != nullptr ? bpf_program__attach(prog) : nullptr, &bpf_link__destroy);
}

double chmodNs(const std::string& path, int calls) {
  for (int i = 0; i < calls / 10; ++i) chmod(path.c_str(), i % 2 == 0 ? 0600 : 0644);
  const std::uint64_t t0 = cpuNs();
  for (int i = 0; i < calls; ++i) chmod(path.c_str(), i % 2 == 0 ? 0600 : 0644);
  return static_cast<double>(cpuNs() - t0) / calls;
}

// A chmod's cost with each idle program attached, over the text probe's
// idle tracepoint alone.
void chmodSection(const std::string& path, int rounds, int calls) {
  const fam::BpfObjectPtr text = loadOne("idle_openat");
  const LinkPtr textLink = text ? attachOne(text.get(), "idle_openat") : LinkPtr(nullptr, nullptr);
  if (!textLink) {
    fmt::print("chmod: the openat tracepoint cannot be attached; skipped\n");
    return;
  }
  const char* const names[] = {"idle_chmod_exit", "idle_chmod_common", "idle_notify_change"};
  const char* const labels[] = {"tracepoint at the chmod system call's exit",
                                "fexit on chmod_common", "fexit on notify_change"};
  std::vector<fam::BpfObjectPtr> objects;
  for (const char* name : names) objects.push_back(loadOne(name));
  std::vector<double> bare;
  std::vector<std::vector<double>> extra(objects.size());
  for (int r = 0; r < rounds; ++r) {
    bare.push_back(chmodNs(path, calls));
    for (std::size_t i = 0; i < objects.size(); ++i) {
      if (!objects[i]) continue;
      const LinkPtr link = attachOne(objects[i].get(), names[i]);
      if (!link) {
        if (r == 0) fmt::print("{}: attach refused: {}\n", names[i], fam::Error::errnoText(errno));
        continue;
      }
      extra[i].push_back(chmodNs(path, calls) - bare.back());
    }
  }
  fmt::print(
      "chmod of an unwatched file: {:.0f} ns with the openat tracepoint alone ({} rounds of {} "
      "calls)\n",
      median(bare), rounds, calls);
  for (std::size_t i = 0; i < objects.size(); ++i) {
    if (extra[i].empty()) continue;
    const auto [lo, hi] = std::minmax_element(extra[i].begin(), extra[i].end());
    fmt::print("  idle {}: {:+.0f} ns a chmod, {:.3f} times (range {:+.0f} to {:+.0f})\n",
               labels[i], median(extra[i]), (median(bare) + median(extra[i])) / median(bare), *lo,
               *hi);
  }
}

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
  chmodSection(path, rounds, calls / 2);
  unlink(path.c_str());
  rmdir(dir);
  return 0;
}
