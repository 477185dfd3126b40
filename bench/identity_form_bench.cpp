// The identity probe's forms side by side on this kernel, every form of
// IdentityProbe::kForms, so that a form added there is measured too: what a
// load of each costs at start-up, what telling why the typed form was
// refused costs (a parse of the kernel's BTF, paid only where it is
// refused), and what each costs an unwatched open: the open and close as the
// opener sees them, and the identity programs' own run time as the kernel
// counts it. A form the kernel refuses is skipped with its refusal.
//
// With --syscall-cost [--rounds=N] [--calls=N] it prints instead what
// turning any_name on costs a getppid (a system call that opens nothing) and
// an unwatched openat+close, per form: off is the text probe alone, as the
// monitor runs with any_name: false; on adds the identity probe in that form
// with one watched file. Off and each form's on alternate round by round in
// this one process, pinned to one CPU; each figure is the median over the
// rounds. Other arguments are ignored, so that the kernel matrix may append
// its output directory. Needs root.
//
// With --check-cost [--rounds=N] [--calls=N] it prints what a watched and an
// unwatched open cost the identity programs with their checks (the inode's
// generation, the names read whole) and without, per form.
//
// With --tree-cost [--rounds=N] [--calls=N] it prints what a watched tree
// costs an unwatched open elsewhere and on the tree's file system (of a file
// with one name, and of one with two), per form.
#include <benchmark/benchmark.h>
#include <bpf/bpf.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "attachment.h"
#include "bench_paths.h"
#include "bench_time.h"
#include "event.h"
#include "fd.h"
#include "host.h"
#include "identity_probe.h"
#include "identity_watch.h"
#include "tracepoint_bpfel.h"

namespace {

using fam::bench::cpuNs;
using fam::bench::directoriesUp;
using fam::bench::median;

using fam::IdentityForm;
using fam::IdentityProbe;

// A watched file, and an unwatched one in another directory, as most opens
// on a machine are, for the process's life. (One beside the watched file
// costs its open a look at its name's first bytes as well.)
struct Files {
  Files() {
    char tmpl[] = "/tmp/fam-bench-forms-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) dir = tmpl;
    watched = dir + "/watched";
    other = dir + "/other";
    unwatched = other + "/unwatched";
    mkdir(other.c_str(), 0700);
    for (const std::string& p : {watched, unwatched}) {
      (void)fam::Fd(::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    }
  }
  ~Files() {
    unlink(watched.c_str());
    unlink(unwatched.c_str());
    rmdir(other.c_str());
    rmdir(dir.c_str());
  }
  std::string dir, watched, other, unwatched;
};
const Files& files() {
  static const Files f;
  return f;
}

// The probes attach through the tracing file system, which a freshly booted
// guest has not mounted; mounted here only when nobody has, and unmounted
// again on the way out.
class TracingMount {
 public:
  TracingMount() {
    if (geteuid() != 0 || fam::findTracingDirectory().ok()) return;
    mounted_ = mount("nodev", kDir, "tracefs", 0, nullptr) == 0;
  }
  ~TracingMount() {
    if (mounted_) umount(kDir);
  }
  TracingMount(const TracingMount&) = delete;
  TracingMount& operator=(const TracingMount&) = delete;

 private:
  static constexpr const char* kDir = "/sys/kernel/tracing";
  bool mounted_ = false;
};

// The identity probe in one form, loaded, its maps filled for the watched
// file and attached, as the monitor runs it with any_name: true.
struct AttachedForm {
  std::unique_ptr<IdentityProbe> probe;
  std::unique_ptr<fam::IdentityWatch> watch;  // reads probe's maps: goes first

  ~AttachedForm() {
    if (watch) watch->stop();
    watch.reset();
    if (probe) (void)probe->close();
  }
};

// The kernel's refusal in its own words where it refuses the form.
// paths: what it watches, the watched file alone by default.
fam::Result<std::unique_ptr<AttachedForm>> attachForm(
    IdentityForm form, std::uint32_t checks = IdentityProbe::kAllChecks,
    const std::vector<std::string>& paths = {}) {
  auto loaded = IdentityProbe::load(std::span(&form, 1), checks);
  if (!loaded.ok()) return std::move(loaded).error();
  auto on = std::make_unique<AttachedForm>();
  on->probe = std::move(loaded).value();
  auto w = fam::IdentityWatch::start(paths.empty() ? std::vector{files().watched} : paths,
                                     on->probe->maps);
  if (!w.ok()) return std::move(w).error();
  on->watch = std::move(w).value();
  if (fam::Status st = on->probe->attach(); !st.ok()) return std::move(st).error();
  return on;
}

// ---- Google Benchmark cases -------------------------------------------------------

IdentityForm formOf(const benchmark::State& state) {
  return static_cast<IdentityForm>(state.range(0));
}

// One argument per form, in the order the monitor tries them.
void eachForm(benchmark::internal::Benchmark* b) {
  for (const IdentityForm form : IdentityProbe::kForms) b->Arg(static_cast<int>(form));
}

void skipRefused(benchmark::State& state, const fam::Error& error) {
  state.SkipWithError(("refused: " + error.text()).c_str());
}

void BM_Load(benchmark::State& state) {
  const IdentityForm form = formOf(state);
  state.SetLabel(std::string(fam::identityFormName(form)));
  for (auto _ : state) {
    auto probe = IdentityProbe::load(std::span(&form, 1));
    if (!probe.ok()) {
      skipRefused(state, probe.error());
      return;
    }
    (void)(*probe)->close();
  }
}
BENCHMARK(BM_Load)->Apply(eachForm)->Unit(benchmark::kMillisecond);

void BM_RefusalExplained(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(fam::kernelHasFunction(fam::kTypedReadsFunction));
  }
}
BENCHMARK(BM_RefusalExplained)->Unit(benchmark::kMillisecond);

// The run time the kernel has counted for each program so far.
std::vector<std::uint64_t> runTimes(const IdentityProbe& probe) {
  std::vector<std::uint64_t> ns;
  for (const fam::ProgramHandle& p : probe.programs()) {
    bpf_prog_info info{};
    __u32 len = sizeof info;
    ns.push_back(bpf_obj_get_info_by_fd(p.fd(), &info, &len) == 0 ? info.run_time_ns : 0);
  }
  return ns;
}

// -1: no identity probe at all.
void BM_UnwatchedOpen(benchmark::State& state) {
  std::unique_ptr<AttachedForm> on;
  if (state.range(0) >= 0) {
    const IdentityForm form = formOf(state);
    state.SetLabel(std::string(fam::identityFormName(form)));
    auto attached = attachForm(form);
    if (!attached.ok()) {
      skipRefused(state, attached.error());
      return;
    }
    on = std::move(attached).value();
  } else {
    state.SetLabel("no identity probe");
  }
  // The kernel counts run time only while this descriptor is open.
  const fam::Fd stats(bpf_enable_stats(BPF_STATS_RUN_TIME));
  const std::vector<std::uint64_t> before =
      on ? runTimes(*on->probe) : std::vector<std::uint64_t>{};
  const char* path = files().unwatched.c_str();
  for (auto _ : state) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  if (on && state.iterations() > 0) {
    // Every program's, per open: a form may run more than one program at an
    // open (and other processes' opens count too, as they would at run time).
    const std::vector<std::uint64_t> after = runTimes(*on->probe);
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < after.size(); ++i) total += after[i] - before[i];
    state.counters["probe_ns"] =
        static_cast<double>(total) / static_cast<double>(state.iterations());
  }
}
BENCHMARK(BM_UnwatchedOpen)->Arg(-1)->Apply(eachForm);

// ---- --syscall-cost ---------------------------------------------------------------

// ns per call over calls calls, after a tenth as many to warm the caches:
// the median of ten batches, so that what time counting does not exclude
// (an interrupt storm, caches another process emptied) spoils one batch,
// not the round.
template <class Call>
double perCallNs(int calls, Call call) {
  constexpr int kBatches = 10;
  const int batch = std::max(1, calls / kBatches);
  for (int i = 0; i < batch; ++i) call();
  std::vector<double> ns;
  for (int b = 0; b < kBatches; ++b) {
    const std::uint64_t t0 = cpuNs();
    for (int i = 0; i < batch; ++i) call();
    ns.push_back(static_cast<double>(cpuNs() - t0) / batch);
  }
  return median(std::move(ns));
}

struct Figure {
  const char* name;
  void (*call)();
};

void callGetppid() { syscall(SYS_getppid); }
void callOpenClose() {
  const int fd = ::openat(AT_FDCWD, files().unwatched.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

constexpr Figure kFigures[] = {
    {"getppid", callGetppid},
    {"unwatched openat+close", callOpenClose},
};
constexpr std::size_t kFigureCount = std::size(kFigures);

// What the form that runs at the file layer should cost, on over off, per
// figure. Written so that it builds with and without that form in
// IdentityForm; the other forms have no target.
template <class Form>
std::optional<double> target(Form form, std::size_t figure) {
  if constexpr (requires { Form::kFileLayer; }) {
    if (form == Form::kFileLayer) return figure == 0 ? 1.01 : 1.05;
  }
  return std::nullopt;
}

// eBPF programs that run at kernel events, loaded by others (a test suite's
// monitors, say): counted before this process loads any.
int othersTracingPrograms() {
  int n = 0;
  for (std::uint32_t id = 0; bpf_prog_get_next_id(id, &id) == 0;) {
    const fam::Fd fd(bpf_prog_get_fd_by_id(id));
    if (!fd.valid()) continue;
    bpf_prog_info info{};
    __u32 len = sizeof info;
    if (bpf_obj_get_info_by_fd(fd.get(), &info, &len) != 0) continue;
    switch (info.type) {
      case BPF_PROG_TYPE_TRACEPOINT:
      case BPF_PROG_TYPE_RAW_TRACEPOINT:
      case BPF_PROG_TYPE_TRACING:
      case BPF_PROG_TYPE_KPROBE:
      case BPF_PROG_TYPE_LSM:
        ++n;
        break;
      default:
        break;
    }
  }
  return n;
}

// The value of --name=N among the arguments, or fallback.
int intOption(int argc, char** argv, std::string_view name, int fallback) {
  const std::string prefix = fmt::format("--{}=", name);
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with(prefix)) {
      const int v = std::atoi(arg.substr(prefix.size()).data());
      if (v > 0) return v;
    }
  }
  return fallback;
}

// Pins this process to the last CPU, where interrupts tend to be fewest;
// that CPU.
int pinToLastCpu() {
  const int cpu = static_cast<int>(std::thread::hardware_concurrency()) - 1;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
  return cpu;
}

int syscallCost(int argc, char** argv) {
  const int rounds = intOption(argc, argv, "rounds", 9);
  const int calls = intOption(argc, argv, "calls", 200000);
  if (geteuid() != 0) {
    std::puts("== any_name's cost per system call: needs root; skipped ==");
    return 0;
  }
  const int cpu = pinToLastCpu();
  utsname uts{};
  uname(&uts);
  fmt::print("== any_name's cost per call, kernel {}: {} rounds of {} calls, on CPU {} ==\n",
             uts.release, rounds, calls, cpu);

  if (const int others = othersTracingPrograms(); others > 0) {
    fmt::print(
        "note: {} tracing program(s) of others are loaded; where they run at these calls, off "
        "is not the text probe alone\n",
        others);
  }

  // The text probe stays attached throughout, watching the same file, as the
  // monitor keeps it with any_name either way.
  fam::tracepointObjects text;
  if (fam::Status st = fam::loadTracepointObjects(text, nullptr); !st.ok()) {
    fmt::print("text probe: {}\n", st.error().text());
    return 1;
  }
  if (fam::Status st = text.TargetHashesMap.update(fam::simpleHash(files().watched), 1, BPF_ANY);
      !st.ok()) {
    fmt::print("text probe: {}\n", st.error().text());
    return 1;
  }
  auto textAttached =
      fam::TracepointAttachment::attach("syscalls", "sys_enter_openat", text.TraceOpenat);
  if (!textAttached.ok()) {
    fmt::print("text probe: {}\n", textAttached.error().text());
    return 1;
  }

  // Each form once up front: a refused one is told and left out.
  std::vector<IdentityForm> forms;
  for (const IdentityForm form : IdentityProbe::kForms) {
    if (auto on = attachForm(form); !on.ok()) {
      fmt::print("{}: refused: {}\n", fam::identityFormName(form), on.error().text());
    } else {
      forms.push_back(form);
    }
  }

  // Per form, off and on each round as a pair, the first of the two
  // alternating round by round, and the figures of the pair's first half in
  // reverse order: off and on of each figure are then as close in time as
  // they can be, and drift of the machine's speed falls on both alike. Per
  // form and figure, ns per call round by round.
  using PerRound = std::vector<std::vector<std::vector<double>>>;
  PerRound off(forms.size(), std::vector<std::vector<double>>(kFigureCount));
  PerRound on = off;
  std::vector<bool> failed(forms.size(), false);
  const auto measure = [&](std::vector<std::vector<double>>& into, bool reversed) {
    // The kernel frees what the last close released in work of its own,
    // which may run on this CPU; it is left to finish first.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (std::size_t n = 0; n < kFigureCount; ++n) {
      const std::size_t f = reversed ? kFigureCount - 1 - n : n;
      into[f].push_back(perCallNs(calls, kFigures[f].call));
    }
  };
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t i = 0; i < forms.size(); ++i) {
      if (failed[i]) continue;
      const bool onFirst = (static_cast<std::size_t>(r) + i) % 2 == 1;
      if (!onFirst) measure(off[i], true);
      {
        auto attached = attachForm(forms[i]);
        if (!attached.ok()) {
          fmt::print("{}: refused in round {}: {}\n", fam::identityFormName(forms[i]), r + 1,
                     attached.error().text());
          failed[i] = true;
          continue;
        }
        measure(on[i], onFirst);
      }
      if (onFirst) measure(off[i], false);
    }
  }

  (void)textAttached->release();
  (void)text.Close();

  for (std::size_t f = 0; f < kFigureCount; ++f) {
    for (std::size_t i = 0; i < forms.size(); ++i) {
      const std::vector<double>& offNs = off[i][f];
      const std::vector<double>& onNs = on[i][f];
      if (failed[i] || onNs.empty()) continue;
      std::vector<double> ratio;
      for (std::size_t r = 0; r < onNs.size(); ++r) ratio.push_back(onNs[r] / offNs[r]);
      const auto [lo, hi] = std::minmax_element(ratio.begin(), ratio.end());
      std::string line = fmt::format(
          "{}: off {:.3f} µs, on ({}) {:.3f} µs, on/off {:.2f} (range {:.2f}-{:.2f} over {} "
          "rounds)",
          kFigures[f].name, median(offNs) / 1000, fam::identityFormName(forms[i]),
          median(onNs) / 1000, median(ratio), *lo, *hi, ratio.size());
      if (const std::optional<double> t = target(forms[i], f)) {
        line += fmt::format(", target ≤ {:.2f}", *t);
      }
      std::puts(line.c_str());
    }
  }
  return 0;
}

// ---- kernel-counted comparisons ---------------------------------------------------

// The identity programs' run time per open of each path, as the kernel
// counts it, in two set-ups of one form that alternate round by round:
// ns[b][p], set-up b (attach(b == 1)), path p, one figure a round. Empty
// when the kernel refuses the form, which is printed.
using RoundFigures = std::array<std::vector<std::vector<double>>, 2>;
std::optional<RoundFigures> alternateRounds(
    IdentityForm form, int rounds, int calls, const std::vector<const std::string*>& paths,
    const std::function<fam::Result<std::unique_ptr<AttachedForm>>(bool)>& attach) {
  RoundFigures ns;
  for (auto& perPath : ns) perPath.resize(paths.size());
  for (int r = 0; r < rounds; ++r) {
    for (int half = 0; half < 2; ++half) {
      const bool second = (r + half) % 2 == 0;
      auto on = attach(second);
      if (!on.ok()) {
        fmt::print("{}: refused: {}\n", fam::identityFormName(form), on.error().text());
        return std::nullopt;
      }
      for (std::size_t p = 0; p < paths.size(); ++p) {
        const std::vector<std::uint64_t> before = runTimes(*(*on)->probe);
        for (int i = 0; i < calls; ++i) {
          const int fd = ::open(paths[p]->c_str(), O_RDONLY | O_CLOEXEC);
          if (fd >= 0) ::close(fd);
        }
        const std::vector<std::uint64_t> after = runTimes(*(*on)->probe);
        std::uint64_t total = 0;
        for (std::size_t k = 0; k < after.size(); ++k) total += after[k] - before[k];
        ns[second ? 1 : 0][p].push_back(static_cast<double>(total) / calls);
      }
    }
  }
  return ns;
}

// ---- --check-cost -----------------------------------------------------------------

// What a watched open's own checks cost the identity programs, per form, as
// the kernel counts their run time: the generation compared with the
// watched file's, and each name of the path read between two reads of its
// rename sequence (a watched open walks the path; an unwatched one does
// neither, and shows that the checks cost it nothing). Checks on and off
// alternate round by round; each figure is the median over the rounds.
int checkCost(int argc, char** argv) {
  const int rounds = intOption(argc, argv, "rounds", 9);
  const int calls = intOption(argc, argv, "calls", 20000);
  if (geteuid() != 0) {
    std::puts("== the identity checks' cost: needs root; skipped ==");
    return 0;
  }
  const int cpu = pinToLastCpu();
  fmt::print("== the identity checks' cost per open: {} rounds of {} opens, on CPU {} ==\n", rounds,
             calls, cpu);
  const fam::Fd stats(bpf_enable_stats(BPF_STATS_RUN_TIME));
  struct Opened {
    const char* name;
    const std::string* path;
  };
  const Opened opens[] = {{"watched open", &files().watched},
                          {"unwatched open", &files().unwatched}};
  const std::vector<const std::string*> paths{opens[0].path, opens[1].path};
  for (const IdentityForm form : IdentityProbe::kForms) {
    // [checks on?][open]
    const auto ns = alternateRounds(form, rounds, calls, paths, [form](bool checked) {
      return attachForm(form, checked ? IdentityProbe::kAllChecks : 0);
    });
    if (!ns) continue;
    for (std::size_t o = 0; o < std::size(opens); ++o) {
      const double off = median((*ns)[0][o]);
      const double on = median((*ns)[1][o]);
      fmt::print("{} ({}): probe {:.0f} ns with the checks, {:.0f} ns without, {:+.0f} ns\n",
                 opens[o].name, fam::identityFormName(form), on, off, on - off);
    }
  }
  return 0;
}

// ---- --tree-cost ------------------------------------------------------------------

// What a watched tree costs the identity programs at an unwatched open, per
// form, as the kernel counts their run time: on a file system that holds no
// tree (/dev/shm's), and on the tree's own outside the tree, ten
// directories below its root. A tree and none alternate round
// by round; each figure is the median over the rounds.
int treeCost(int argc, char** argv) {
  const int rounds = intOption(argc, argv, "rounds", 9);
  const int calls = intOption(argc, argv, "calls", 20000);
  if (geteuid() != 0) {
    std::puts("== a watched tree's cost: needs root; skipped ==");
    return 0;
  }
  const int cpu = pinToLastCpu();
  const std::string tree = files().dir + "/tree";
  // Ten directories above the file outside, up to its file system's root.
  constexpr int kDepth = 10;
  std::string deep = files().other;
  std::vector<std::string> made{tree};
  for (int above = directoriesUp(deep); above < kDepth; ++above) made.push_back(deep += "/d");
  for (const std::string& d : made) mkdir(d.c_str(), 0700);
  const std::string outside = deep + "/f";
  const std::string elsewhere = "/dev/shm/fam-bench-tree";
  const std::string linked = deep + "/linked";
  const std::string secondName = deep + "/linked2";
  for (const std::string& p : {outside, elsewhere, linked}) {
    (void)fam::Fd(::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  }
  if (link(linked.c_str(), secondName.c_str()) != 0 && errno != EEXIST) {
    std::perror("link");
    return 1;
  }
  fmt::print("== a watched tree's cost per unwatched open: {} rounds of {} opens, on CPU {} ==\n",
             rounds, calls, cpu);
  const fam::Fd stats(bpf_enable_stats(BPF_STATS_RUN_TIME));
  struct Opened {
    const char* name;
    const std::string* path;
  };
  const Opened opens[] = {{"on another file system", &elsewhere},
                          {"outside the tree, on its file system, 10 deep", &outside},
                          {"outside the tree, a file with two hard links there", &linked}};
  const std::vector<const std::string*> paths{opens[0].path, opens[1].path, opens[2].path};
  for (const IdentityForm form : IdentityProbe::kForms) {
    // [with a tree?][open]
    const auto ns = alternateRounds(form, rounds, calls, paths, [&](bool withTree) {
      std::vector<std::string> watched{files().watched};
      if (withTree) watched.push_back(tree + "/");
      return attachForm(form, IdentityProbe::kAllChecks, watched);
    });
    if (!ns) continue;
    for (std::size_t o = 0; o < std::size(opens); ++o) {
      const double without = median((*ns)[0][o]);
      const double with = median((*ns)[1][o]);
      fmt::print("{} ({}): probe {:.0f} ns with a tree, {:.0f} ns without, {:+.0f} ns\n",
                 opens[o].name, fam::identityFormName(form), with, without, with - without);
    }
  }
  for (const std::string& p : {outside, elsewhere, linked, secondName}) unlink(p.c_str());
  std::for_each(made.rbegin(), made.rend(), [](const std::string& d) { rmdir(d.c_str()); });
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const TracingMount tracing;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--syscall-cost") return syscallCost(argc, argv);
    if (std::string_view(argv[i]) == "--check-cost") return checkCost(argc, argv);
    if (std::string_view(argv[i]) == "--tree-cost") return treeCost(argc, argv);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
