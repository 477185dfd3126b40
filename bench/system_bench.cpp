// System benchmarks of the monitor against the running kernel: the cost that
// the probe adds to every openat, alert throughput, a backlog drained at full
// speed, start-up and shutdown (also under load), memory, the largest burst the rings absorb,
// and the probe's verifier and
// run-time figures, with the headline figures side by side at the end.
// Needs root; without it every section says so and the program exits 0.
//
// Usage: fam-bench-system
//        [openat|identity|trees|changes|policy|burst|alerts|drain|startup|shutdown|probe|rates|distinct|all]
//        (or several sections, separated by commas)
//        [rounds]
// FAM_BENCH_MONITOR=<path> runs that monitor executable instead of this
// build's.
//
// Every figure compares A and B measured in the same run, interleaved round
// by round, and reports the median with the range over the rounds.
#include <bpf/bpf.h>
#include <bpf/btf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "attachment.h"
#include "bench_empty_object.h"
#include "bench_minimal_object.h"
#include "bench_paths.h"
#include "event.h"
#include "kernel_util.h"
#include "monitor_process.h"
#include "perf_reader.h"
#include "tracepoint_bpfel.h"

namespace {

std::uint64_t nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

// Median and range of one figure over the rounds.
struct Summary {
  double median = 0, min = 0, max = 0;
};

Summary summarize(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  const double med = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {med, v.front(), v.back()};
}

std::string show(const std::vector<double>& v, const char* fmtSpec = "{:.0f}") {
  const Summary s = summarize(v);
  return fmt::format(fmt::runtime(std::string(fmtSpec) + " [" + fmtSpec + ".." + fmtSpec + "]"),
                     s.median, s.min, s.max);
}

// The figures that the run's closing table puts side by side.
using Headlines = std::vector<std::pair<std::string, std::string>>;

// ---- files and processes ----------------------------------------------------

std::vector<pid_t> gChildren;  // killed on the way out, whatever happens

void killChildren() {
  for (pid_t p : gChildren) {
    if (p > 0) kill(p, SIGKILL);
  }
  for (pid_t p : gChildren) {
    if (p > 0) waitpid(p, nullptr, 0);
  }
  gChildren.clear();
}

void onFatalSignal(int signo) {
  for (pid_t p : gChildren) {
    if (p > 0) kill(p, SIGKILL);
  }
  signal(signo, SIG_DFL);
  raise(signo);
}

void forget(pid_t pid) { std::erase(gChildren, pid); }

bool gPinned = false;  // while the openat section runs on one CPU

// The builds that the burst, throughput and start-up sections put side by
// side, interleaved round by round: this one, and FAM_BENCH_MONITOR's when
// set (the previous build, say). Other sections run FAM_BENCH_MONITOR's
// alone when it is set.
struct Build {
  std::string label;
  std::string executable;
};

std::vector<Build> builds() {
  std::vector<Build> out{{"this build", FAM_BENCH_THIS_MONITOR}};
  if (const char* exe = std::getenv("FAM_BENCH_MONITOR"); exe != nullptr) {
    out.push_back({"FAM_BENCH_MONITOR", exe});
  }
  return out;
}

struct Workdir {
  std::string dir;
  std::string watched;    // in config()
  std::string unwatched;  // same length, not in config()

  Workdir() : dir(fam::test::makeTempDir()) {
    if (dir.empty()) {
      perror("mkdtemp");
      std::exit(1);
    }
    chmod(dir.c_str(), 0755);
    watched = dir + "/watched.txt";
    unwatched = dir + "/ignored.txt";
    for (const auto& p : {watched, unwatched}) fam::test::writeFile(p, "x\n");
  }
  ~Workdir() { fam::test::removeTree(dir); }

  std::string config() const { return "monitored_files:\n  - " + watched + "\n"; }
};

std::string readFile(const std::string& path, std::size_t from = 0) {
  std::ifstream in(path, std::ios::binary);
  if (from != 0) in.seekg(static_cast<std::streamoff>(from));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::size_t fileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
}

// A running monitor whose standard error goes to a file (or a pipe), which
// the fatal-signal handler knows of.
class Monitor {
 public:
  // stderrTo: a file path, or empty for a pipe. executable: another program
  // to run in the monitor's place (the comparison loader). extraConfig: more
  // lines of config.yaml.
  Monitor(const Workdir& w, const std::string& stderrTo, const char* executable = nullptr,
          const std::string& extraConfig = "")
      : process_(options(w, stderrTo, executable, extraConfig)) {
    gChildren.push_back(process_.pid());
  }
  pid_t pid() const { return process_.pid(); }

  // Waits for "Monitoring started"; returns the time from fork to the line.
  double waitStarted(double timeoutMs = 10000) {
    const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::duration<double, std::milli>(timeoutMs) -
        (std::chrono::steady_clock::now() - process_.forkedAt()));
    if (process_.waitForLine("Monitoring started. Ctrl+C to exit.", timeout)) {
      return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() -
                                                       process_.forkedAt())
          .count();
    }
    std::string seen;
    for (const auto& line : process_.rawLines()) seen += line + "\n";
    std::fprintf(stderr, "monitor did not start; its output:\n%s\n", seen.c_str());
    killChildren();
    std::exit(1);
  }

  // SIGTERM, then waits; returns the time from the signal to the exit.
  double stop() {
    const std::uint64_t t0 = nowNs();
    process_.signal(SIGTERM);
    process_.wait();
    const double ms = static_cast<double>(nowNs() - t0) / 1e6;
    forget(process_.pid());
    return ms;
  }

  // The message part of every line.
  std::vector<std::string> messages() { return process_.messages(); }

  // Whether it has not ended yet; reaps it once it has.
  bool running() { return process_.running(); }

 private:
  static fam::test::MonitorOptions options(const Workdir& w, const std::string& stderrTo,
                                           const char* executable, const std::string& extraConfig) {
    fam::test::MonitorOptions o;
    o.config = w.config() + extraConfig;
    // Only the per-call sections pin this process to one CPU; elsewhere the
    // monitor keeps the CPUs this benchmark was given (taskset).
    o.anyCpu = gPinned;
    if (!stderrTo.empty()) o.stderrFile = stderrTo;
    // FAM_BENCH_MONITOR runs another build of the monitor, to compare two.
    if (const char* exe = std::getenv("FAM_BENCH_MONITOR"); exe != nullptr) o.executable = exe;
    if (executable != nullptr) o.executable = executable;
    return o;
  }

  fam::test::MonitorProcess process_;
};

// utime + stime of a process, in clock ticks.
std::uint64_t cpuTicks(pid_t pid) {
  const std::string stat = readFile(fmt::format("/proc/{}/stat", pid));
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  std::uint64_t utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return utime + stime;
}

// A "VmRSS:" style field of /proc/<pid>/status, in kB.
long statusKb(pid_t pid, std::string_view key) {
  std::istringstream in(readFile(fmt::format("/proc/{}/status", pid)));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  }
  return -1;
}

// The process's minor page faults so far (field 10 of /proc/<pid>/stat).
long minorFaults(pid_t pid) {
  const std::string stat = readFile(fmt::format("/proc/{}/stat", pid));
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 10 && in >> field; ++i) {
  }
  return std::strtol(field.c_str(), nullptr, 10);
}

// The process's perf ring mappings, in kB. The kernel allocates every ring
// page when the ring is mapped, but VmRSS does not count them on kernels
// that map them as page ranges, so they are added on their own.
long perfRingKb(pid_t pid) {
  std::istringstream in(readFile(fmt::format("/proc/{}/maps", pid)));
  long kb = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find("[perf_event]") == std::string::npos) continue;
    const std::uint64_t start = std::strtoull(line.c_str(), nullptr, 16);
    const std::uint64_t end = std::strtoull(line.c_str() + line.find('-') + 1, nullptr, 16);
    kb += static_cast<long>((end - start) / 1024);
  }
  return kb;
}

// ---- the openat loop ----------------------------------------------------------

double openCloseNs(const std::string& path, int calls) {
  const std::uint64_t t0 = nowNs();
  for (int i = 0; i < calls; ++i) {
    const int fd = openat(AT_FDCWD, path.c_str(), O_RDONLY);
    if (fd >= 0) close(fd);
  }
  return static_cast<double>(nowNs() - t0) / calls;
}

// ---- the comparison probes ------------------------------------------------------

struct BenchProbe {
  bpf_object* obj = nullptr;
  bpf_program* prog = nullptr;
  bpf_link* link = nullptr;

  BenchProbe(std::span<const std::uint8_t> bytes, const char* name) {
    LIBBPF_OPTS(bpf_object_open_opts, opts, .object_name = name);
    obj = bpf_object__open_mem(bytes.data(), bytes.size(), &opts);
    if (obj == nullptr || bpf_object__load(obj) != 0) {
      std::fprintf(stderr, "loading %s failed: %s\n", name, std::strerror(errno));
      std::exit(1);
    }
    prog = bpf_object__next_program(obj, nullptr);
  }
  ~BenchProbe() {
    detach();
    bpf_object__close(obj);
  }
  void watch(std::uint32_t hash) {
    bpf_map* m = bpf_object__find_map_by_name(obj, "target_hashes_map");
    const std::uint32_t one = 1;
    if (m != nullptr) bpf_map_update_elem(bpf_map__fd(m), &hash, &one, BPF_ANY);
  }
  void attach() {
    link = bpf_program__attach_tracepoint(prog, "syscalls", "sys_enter_openat");
    if (link == nullptr) {
      std::fprintf(stderr, "attach failed: %s\n", std::strerror(errno));
      std::exit(1);
    }
  }
  void detach() {
    if (link != nullptr) bpf_link__destroy(link);
    link = nullptr;
  }
  int fd() const { return bpf_program__fd(prog); }
};

bpf_prog_info progInfo(int fd) {
  bpf_prog_info info{};
  std::uint32_t len = sizeof info;
  bpf_obj_get_info_by_fd(fd, &info, &len);
  return info;
}

// The descriptor of the monitor's loaded probe, found through its fdinfo.
int monitorProgFd(pid_t pid) {
  for (int fd = 0; fd < 64; ++fd) {
    std::istringstream in(readFile(fmt::format("/proc/{}/fdinfo/{}", pid, fd)));
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("prog_id:")) {
        const int id = std::atoi(line.c_str() + 8);
        return bpf_prog_get_fd_by_id(static_cast<std::uint32_t>(id));
      }
    }
  }
  return -1;
}

// The monitor's loaded program of that name, found through its fdinfo; -1
// where it has none (another form of the probe).
int monitorProgFdNamed(pid_t pid, std::string_view name) {
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator(fmt::format("/proc/{}/fdinfo", pid), ec)) {
    std::istringstream in(readFile(entry.path()));
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("prog_id:")) continue;
      const int fd = bpf_prog_get_fd_by_id(static_cast<std::uint32_t>(std::atoi(line.c_str() + 8)));
      if (fd < 0) continue;
      if (std::string_view(progInfo(fd).name) == name) return fd;
      close(fd);
    }
  }
  return -1;
}

// Tracepoint programs loaded by others (a test suite's monitors, say): while
// they are attached, "bare" openat is not bare and every figure is noisier.
int foreignTracepointPrograms() {
  int n = 0;
  for (std::uint32_t id = 0; bpf_prog_get_next_id(id, &id) == 0;) {
    const int fd = bpf_prog_get_fd_by_id(id);
    if (fd < 0) continue;
    if (progInfo(fd).type == BPF_PROG_TYPE_TRACEPOINT) ++n;
    close(fd);
  }
  return n;
}

void pinToOneCpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(static_cast<int>(std::thread::hardware_concurrency()) - 1, &set);
  sched_setaffinity(0, sizeof set, &set);
}

// ---- sections ---------------------------------------------------------------------

void benchOpenat(const Workdir& w, int rounds, Headlines& headlines) {
  constexpr int kCalls = 20000;
  std::puts("== openat+close cost per call (ns), median [min..max] over rounds ==");
  if (const int others = foreignTracepointPrograms(); others > 0) {
    std::printf(
        "note: %d tracepoint program(s) of others are loaded; if they are attached to\n"
        "openat, bare is not bare and the ratios understate the probe's cost\n",
        others);
  }
  BenchProbe empty(fam::benchEmptyObject(), "bench_empty");
  BenchProbe minimal(fam::benchMinimalObject(), "bench_minimal");
  minimal.watch(fam::simpleHash(w.watched));

  const char* kinds[] = {"bare", "empty probe", "minimal probe", "monitor"};
  // per kind, per path (0 unwatched, 1 watched): ns per call, and ratio to bare
  std::map<std::string, std::vector<double>> ns[2], ratio[2];
  for (int r = 0; r < rounds; ++r) {
    double bare[2] = {0, 0};
    // The order rotates so that no kind always follows the same one.
    for (int k = 0; k < 4; ++k) {
      const std::string kind = kinds[(k + r) % 4];
      std::optional<Monitor> m;
      if (kind == "empty probe") empty.attach();
      if (kind == "minimal probe") minimal.attach();
      if (kind == "monitor") {
        m.emplace(w, w.dir + "/openat-monitor.log");
        m->waitStarted();
      }
      double got[2];
      for (int p = 0; p < 2; ++p) {
        const std::string& path = p == 0 ? w.unwatched : w.watched;
        openCloseNs(path, kCalls / 10);  // warm-up
        got[p] = openCloseNs(path, kCalls);
      }
      if (kind == "empty probe") empty.detach();
      if (kind == "minimal probe") minimal.detach();
      if (kind == "monitor") m->stop();
      for (int p = 0; p < 2; ++p) {
        ns[p][kind].push_back(got[p]);
        if (kind == "bare") bare[p] = got[p];
      }
    }
    for (int p = 0; p < 2; ++p) {
      for (const char* kind : kinds) ratio[p][kind].push_back(ns[p][kind].back() / bare[p]);
    }
  }
  std::printf("%-14s %-24s %-24s %-22s %-22s\n", "", "unwatched ns", "watched ns",
              "unwatched / bare", "watched / bare");
  for (const char* kind : kinds) {
    std::printf("%-14s %-24s %-24s %-22s %-22s\n", kind, show(ns[0][kind]).c_str(),
                show(ns[1][kind]).c_str(), show(ratio[0][kind], "{:.2f}").c_str(),
                show(ratio[1][kind], "{:.2f}").c_str());
  }
  std::vector<double> vsMinimal[2];
  for (int p = 0; p < 2; ++p) {
    for (int r = 0; r < rounds; ++r) {
      vsMinimal[p].push_back(ns[p]["monitor"][r] / ns[p]["minimal probe"][r]);
    }
  }
  std::printf("unwatched, monitor / minimal probe: %s\n", show(vsMinimal[0], "{:.3f}").c_str());
  std::printf("watched, monitor / minimal probe:   %s\n", show(vsMinimal[1], "{:.3f}").c_str());
  std::puts("(every probed openat also writes one line to the kernel trace buffer)");
  headlines.emplace_back("unwatched openat, monitor / bare", show(ratio[0]["monitor"], "{:.2f}"));
  headlines.emplace_back("unwatched openat, monitor / minimal probe", show(vsMinimal[0], "{:.3f}"));
  headlines.emplace_back("watched openat, monitor / bare", show(ratio[1]["monitor"], "{:.2f}"));
  headlines.emplace_back("watched openat, monitor / minimal probe", show(vsMinimal[1], "{:.3f}"));
}

double getppidNs(int calls) {
  const std::uint64_t t0 = nowNs();
  for (int i = 0; i < calls; ++i) syscall(SYS_getppid);
  return static_cast<double>(nowNs() - t0) / calls;
}

// A fresh file made and renamed over the watched one, per call: with
// any_name the monitor's directory watch follows each replacement.
double replaceNs(const Workdir& w, int calls) {
  const std::string fresh = w.dir + "/fresh.txt";
  const std::uint64_t t0 = nowNs();
  for (int i = 0; i < calls; ++i) {
    const int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) close(fd);
    rename(fresh.c_str(), w.watched.c_str());
  }
  return static_cast<double>(nowNs() - t0) / calls;
}

// any_name off and on side by side with the minimal probe and bare: an
// unwatched openat, a getppid (no open at all), the watched open, and a
// replacement of the watched file with the monitor's own CPU time for it.
void benchIdentity(const Workdir& w, int rounds, Headlines& headlines) {
  constexpr int kCalls = 20000;
  constexpr int kRenames = 2000;
  std::puts("== any_name: per call (ns), median [min..max] over rounds ==");
  BenchProbe minimal(fam::benchMinimalObject(), "bench_minimal");
  minimal.watch(fam::simpleHash(w.watched));
  // With FAM_BENCH_MONITOR set, its any_name rows run beside this build's.
  std::vector<std::string> kinds{"bare", "minimal probe", "any_name off", "any_name on"};
  std::map<std::string, std::string> executable;
  for (const Build& b : builds()) {
    if (b.label == "this build") continue;
    for (const char* k : {"any_name off", "any_name on"}) {
      kinds.push_back(fmt::format("{}, {}", k, b.label));
      executable[kinds.back()] = b.executable;
    }
  }
  enum { kUnwatched, kGetppid, kWatched, kReplace, kMonitorCpu, kMeasures };
  std::map<std::string, std::vector<double>> ns[kMeasures];
  std::vector<double> onVsOff[2], offVsMinimal[2];
  const double tickNs = 1e9 / static_cast<double>(sysconf(_SC_CLK_TCK));
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t k = 0; k < kinds.size(); ++k) {
      const std::string kind = kinds[(k + static_cast<std::size_t>(r)) % kinds.size()];
      std::optional<Monitor> m;
      if (kind == "minimal probe") minimal.attach();
      if (kind.starts_with("any_name")) {
        // This build's rows name it: a bare Monitor would run FAM_BENCH_MONITOR's.
        const auto other = executable.find(kind);
        m.emplace(w, w.dir + "/identity-monitor.log",
                  other == executable.end() ? FAM_BENCH_THIS_MONITOR : other->second.c_str(),
                  kind.starts_with("any_name on") ? "any_name: true\n" : "");
        m->waitStarted();
      }
      openCloseNs(w.unwatched, kCalls / 10);
      ns[kUnwatched][kind].push_back(openCloseNs(w.unwatched, kCalls));
      getppidNs(kCalls / 10);
      ns[kGetppid][kind].push_back(getppidNs(kCalls * 5));
      ns[kWatched][kind].push_back(openCloseNs(w.watched, kCalls / 4));
      const std::uint64_t before = m ? cpuTicks(m->pid()) : 0;
      ns[kReplace][kind].push_back(replaceNs(w, kRenames));
      if (m) {
        // The monitor catches up with the last changes before it is read.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ns[kMonitorCpu][kind].push_back(static_cast<double>(cpuTicks(m->pid()) - before) * tickNs /
                                        kRenames);
      }
      if (kind == "minimal probe") minimal.detach();
      if (m) m->stop();
    }
    for (int p = 0; p < 2; ++p) {
      const int measure = p == 0 ? kUnwatched : kGetppid;
      onVsOff[p].push_back(ns[measure]["any_name on"].back() / ns[measure]["any_name off"].back());
      offVsMinimal[p].push_back(ns[measure]["any_name off"].back() /
                                ns[measure]["minimal probe"].back());
    }
  }
  std::printf("%-14s %-22s %-22s %-22s %-22s %-22s\n", "", "unwatched openat", "getppid",
              "watched openat", "replace by rename", "monitor CPU/rename");
  for (const std::string& name : kinds) {
    const char* kind = name.c_str();
    std::printf("%-14s %-22s %-22s %-22s %-22s %-22s\n", kind, show(ns[kUnwatched][kind]).c_str(),
                show(ns[kGetppid][kind], "{:.1f}").c_str(), show(ns[kWatched][kind]).c_str(),
                show(ns[kReplace][kind]).c_str(),
                ns[kMonitorCpu][kind].empty() ? "-" : show(ns[kMonitorCpu][kind]).c_str());
  }
  headlines.emplace_back("unwatched openat, any_name on / off", show(onVsOff[0], "{:.3f}"));
  headlines.emplace_back("getppid, any_name on / off", show(onVsOff[1], "{:.3f}"));
  headlines.emplace_back("unwatched openat, any_name off / minimal probe",
                         show(offVsMinimal[0], "{:.3f}"));
  headlines.emplace_back("getppid, any_name off / minimal probe", show(offVsMinimal[1], "{:.3f}"));
  // A watched path opened over and over by one process: after its first,
  // every open repeats it, which a build that folds repeats only counts.
  for (const std::string& kind : kinds) {
    if (!kind.starts_with("any_name on")) continue;
    std::vector<double> ratio;
    for (std::size_t r = 0; r < ns[kWatched][kind].size(); ++r) {
      ratio.push_back(ns[kWatched][kind][r] / ns[kUnwatched][kind][r]);
    }
    headlines.emplace_back(fmt::format("repeated watched openat / unwatched, {}",
                                       kind == "any_name on" ? kind + ", this build" : kind),
                           show(ratio, "{:.2f}"));
  }
  for (const auto& [kind, exe] : executable) {
    const std::string ours = kind.substr(0, kind.find(','));
    std::vector<double> ratio;
    for (std::size_t r = 0; r < ns[kWatched][kind].size(); ++r) {
      ratio.push_back(ns[kWatched][ours][r] / ns[kWatched][kind][r]);
    }
    headlines.emplace_back(
        fmt::format("watched openat, {}: this build / {}", ours, kind.substr(kind.find(", ") + 2)),
        show(ratio, "{:.3f}"));
  }
}

// Changes of an unwatched file beside the watched one: what the probe's
// change programs cost the calls they hook, with any_name on against no
// monitor at all. Each call is timed in a loop of its own: a rename there
// and back, a chmod to one mode and back, and an unlink of a link made
// just before (the pair is timed: the link is hooked as well).
void benchChanges(const Workdir& w, int rounds, Headlines& headlines) {
  constexpr int kCalls = 20000;
  std::puts("== changes of an unwatched file: per call (ns), median [min..max] over rounds ==");
  const std::string moved = w.unwatched + ".moved";
  const std::string linked = w.unwatched + ".link";
  const auto timed = [](int calls, const std::function<void(int)>& call) {
    const std::uint64_t t0 = nowNs();
    for (int i = 0; i < calls; ++i) call(i);
    return static_cast<double>(nowNs() - t0) / calls;
  };
  const auto renames = [&](int i) {
    if (i % 2 == 0) {
      rename(w.unwatched.c_str(), moved.c_str());
    } else {
      rename(moved.c_str(), w.unwatched.c_str());
    }
  };
  const auto chmods = [&](int i) { chmod(w.unwatched.c_str(), i % 2 == 0 ? 0600 : 0644); };
  const auto linkUnlink = [&](int) {
    if (link(w.unwatched.c_str(), linked.c_str()) != 0) return;
    unlink(linked.c_str());
  };
  // With FAM_BENCH_MONITOR set (the build before changes were told), its
  // any_name run beside: what the change programs add over what every
  // system call pays already once any system call's exit is traced.
  std::vector<std::string> kinds{"bare", "any_name on"};
  std::map<std::string, std::string> executable{{"any_name on", FAM_BENCH_THIS_MONITOR}};
  for (const Build& b : builds()) {
    if (b.label == "this build") continue;
    kinds.push_back("any_name on, " + b.label);
    executable[kinds.back()] = b.executable;
  }
  enum { kRename, kChmod, kLinkUnlink, kMeasures };
  std::map<std::string, std::vector<double>> ns[kMeasures];
  std::vector<double> ratio[kMeasures], before[kMeasures];
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t k = 0; k < kinds.size(); ++k) {
      const std::string kind = kinds[(k + static_cast<std::size_t>(r)) % kinds.size()];
      std::optional<Monitor> m;
      if (kind != "bare") {
        m.emplace(w, w.dir + "/changes-monitor.log", executable[kind].c_str(), "any_name: true\n");
        m->waitStarted();
      }
      timed(kCalls / 10, renames);
      ns[kRename][kind].push_back(timed(kCalls, renames));
      ns[kChmod][kind].push_back(timed(kCalls, chmods));
      ns[kLinkUnlink][kind].push_back(timed(kCalls / 2, linkUnlink));
      chmod(w.unwatched.c_str(), 0644);
      if (m) m->stop();
    }
    for (int c = 0; c < kMeasures; ++c) {
      ratio[c].push_back(ns[c]["any_name on"].back() / ns[c]["bare"].back());
      if (kinds.size() > 2)
        before[c].push_back(ns[c]["any_name on"].back() / ns[c][kinds[2]].back());
    }
  }
  std::printf("%-30s %-22s %-22s %-22s\n", "", "unwatched rename", "unwatched chmod",
              "unwatched link+unlink");
  for (const std::string& kind : kinds) {
    std::printf("%-30s %-22s %-22s %-22s\n", kind.c_str(), show(ns[kRename][kind]).c_str(),
                show(ns[kChmod][kind]).c_str(), show(ns[kLinkUnlink][kind]).c_str());
  }
  headlines.emplace_back("unwatched rename, any_name on / no monitor",
                         show(ratio[kRename], "{:.3f}"));
  headlines.emplace_back("unwatched chmod, any_name on / no monitor",
                         show(ratio[kChmod], "{:.3f}"));
  headlines.emplace_back("unwatched link+unlink, any_name on / no monitor",
                         show(ratio[kLinkUnlink], "{:.3f}"));
  if (kinds.size() > 2) {
    headlines.emplace_back("unwatched rename, any_name on: this build / FAM_BENCH_MONITOR",
                           show(before[kRename], "{:.3f}"));
    headlines.emplace_back("unwatched chmod, any_name on: this build / FAM_BENCH_MONITOR",
                           show(before[kChmod], "{:.3f}"));
    headlines.emplace_back("unwatched link+unlink, any_name on: this build / FAM_BENCH_MONITOR",
                           show(before[kLinkUnlink], "{:.3f}"));
  }
}

// This process's cgroup v2 directory, within the hierarchy: "/..." .
std::string ownCgroup() {
  std::istringstream in(readFile("/proc/self/cgroup"));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("0::")) return line.substr(3);
  }
  return "/";
}

// A watched path's policy left out in the kernel: a read of a path that
// reports only writes, or by an excepted executable, cgroup or user, beside
// an unwatched openat and the same path with no policy (its reads then
// repeats, folded), interleaved round by round. The path is read by its
// watched name, for which the text probe writes its debug line too, and by
// a hard link's, which only the identity probe knows: what the two differ
// by is the text probe's, what the link's read costs over an unwatched one
// the identity probe's. With FAM_BENCH_MONITOR set, that build's rows run
// beside, interleaved with this build's.
void benchPolicy(const Workdir& w, int rounds, Headlines& headlines) {
  constexpr int kCalls = 20000;
  std::puts("== policies: per call (ns), any_name on, median [min..max] over rounds ==");
  const std::string policed = w.dir + "/policed.txt";
  const std::string linked = w.dir + "/policed-link";
  fam::test::writeFile(policed, "x\n");
  unlink(linked.c_str());
  if (link(policed.c_str(), linked.c_str()) != 0) std::perror("link");
  std::array<char, 4096> self{};
  const ssize_t n = readlink("/proc/self/exe", self.data(), self.size() - 1);
  const std::string exe(self.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
  const std::vector<std::pair<std::string, std::string>> policies{
      {"no policy", ""},
      {"report: [write]", "    report: [write]\n"},
      {"except executable", "    except:\n      - executable: \"" + exe + "\"\n"},
      {"except cgroup", "    except:\n      - cgroup: \"" + ownCgroup() + "\"\n"},
      {"except user", "    except:\n      - user: root\n"},
  };
  struct Kind {
    std::string label, policy, executable;
    bool thisBuild;
  };
  std::vector<Kind> kinds;
  for (const Build& b : builds()) {
    for (const auto& [name, policy] : policies) {
      const bool thisBuild = b.label == "this build";
      kinds.push_back({thisBuild ? name : name + ", " + b.label, policy, b.executable, thisBuild});
    }
  }
  enum { kUnwatched, kPoliced, kLinked, kMeasures };
  std::map<std::string, std::vector<double>> ns[kMeasures], byName, byLink, unwatchedRatio;
  // The probes' own run time per open, as the kernel counts it (the system
  // call exits form's programs; none in another form): what the figures
  // above hold of each probe, without the machine's noise.
  const char* const programs[] = {"identity_openat", "trace_openat"};
  std::map<std::string, std::vector<double>> runNs[2][kMeasures];
  const auto runTimes = [&](const Monitor& m, const Kind& kind) {
    const int statsFd = bpf_enable_stats(BPF_STATS_RUN_TIME);
    if (statsFd < 0) return;
    int fds[2];
    for (int p = 0; p < 2; ++p) fds[p] = monitorProgFdNamed(m.pid(), programs[p]);
    const std::string* paths[kMeasures] = {&w.unwatched, &policed, &linked};
    for (int c = 0; c < kMeasures; ++c) {
      bpf_prog_info before[2], after[2];
      for (int p = 0; p < 2; ++p) before[p] = fds[p] >= 0 ? progInfo(fds[p]) : bpf_prog_info{};
      openCloseNs(*paths[c], kCalls / 4);
      for (int p = 0; p < 2; ++p) {
        if (fds[p] < 0) continue;
        after[p] = progInfo(fds[p]);
        const double runs = static_cast<double>(after[p].run_cnt - before[p].run_cnt);
        if (runs > 0) {
          runNs[p][c][kind.label].push_back(
              static_cast<double>(after[p].run_time_ns - before[p].run_time_ns) / runs);
        }
      }
    }
    for (int fd : fds) {
      if (fd >= 0) close(fd);
    }
    close(statsFd);
  };
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t k = 0; k < kinds.size(); ++k) {
      const Kind& kind = kinds[(k + static_cast<std::size_t>(r)) % kinds.size()];
      std::string extra = "  - path: \"" + policed + "\"\n";
      extra += kind.policy;
      extra += "any_name: true\n";
      Monitor m(w, w.dir + "/policy-monitor.log", kind.executable.c_str(), extra);
      m.waitStarted();
      openCloseNs(w.unwatched, kCalls / 10);
      ns[kUnwatched][kind.label].push_back(openCloseNs(w.unwatched, kCalls));
      openCloseNs(policed, kCalls / 10);
      ns[kPoliced][kind.label].push_back(openCloseNs(policed, kCalls));
      openCloseNs(linked, kCalls / 10);
      ns[kLinked][kind.label].push_back(openCloseNs(linked, kCalls));
      runTimes(m, kind);
      m.stop();
    }
    for (const Kind& kind : kinds) {
      const double unwatched = ns[kUnwatched][kind.label].back();
      byName[kind.label].push_back(ns[kPoliced][kind.label].back() / unwatched);
      byLink[kind.label].push_back(ns[kLinked][kind.label].back() / unwatched);
      if (kind.thisBuild) {
        unwatchedRatio[kind.label].push_back(unwatched / ns[kUnwatched]["no policy"].back());
      }
    }
  }
  std::printf("%-30s %-20s %-20s %-20s %-20s %-20s\n", "per call (ns)", "unwatched openat",
              "policed read openat", "by a link's name", "policed / unwatched",
              "link's / unwatched");
  for (const Kind& kind : kinds) {
    std::printf("%-30s %-20s %-20s %-20s %-20s %-20s\n", kind.label.c_str(),
                show(ns[kUnwatched][kind.label]).c_str(), show(ns[kPoliced][kind.label]).c_str(),
                show(ns[kLinked][kind.label]).c_str(), show(byName[kind.label], "{:.3f}").c_str(),
                show(byLink[kind.label], "{:.3f}").c_str());
  }
  if (!runNs[0][kUnwatched].empty()) {
    std::printf("%-30s %-20s %-20s %-20s %-20s %-20s\n", "probes' run time ns/open",
                "identity, unwatched", "identity, policed", "identity, by a link",
                "text, unwatched", "text, policed");
    for (const Kind& kind : kinds) {
      std::printf("%-30s %-20s %-20s %-20s %-20s %-20s\n", kind.label.c_str(),
                  show(runNs[0][kUnwatched][kind.label]).c_str(),
                  show(runNs[0][kPoliced][kind.label]).c_str(),
                  show(runNs[0][kLinked][kind.label]).c_str(),
                  show(runNs[1][kUnwatched][kind.label]).c_str(),
                  show(runNs[1][kPoliced][kind.label]).c_str());
    }
  }
  for (const Kind& kind : kinds) {
    headlines.emplace_back(fmt::format("watched read left out ({}) / unwatched", kind.label),
                           show(byName[kind.label], "{:.3f}"));
  }
  for (const Kind& kind : kinds) {
    headlines.emplace_back(
        fmt::format("watched read by a link's name left out ({}) / unwatched", kind.label),
        show(byLink[kind.label], "{:.3f}"));
  }
  for (const Kind& kind : kinds) {
    const auto& at = runNs[0][kPoliced][kind.label];
    const auto& unwatched = runNs[0][kUnwatched][kind.label];
    if (at.empty() || at.size() != unwatched.size()) continue;
    std::vector<double> more;
    for (std::size_t r = 0; r < at.size(); ++r) more.push_back(at[r] - unwatched[r]);
    headlines.emplace_back(
        fmt::format("identity probe's run time, watched read left out ({}) - unwatched (ns)",
                    kind.label),
        show(more));
  }
  for (const auto& [name, ratios] : unwatchedRatio) {
    if (name == "no policy") continue;
    headlines.emplace_back(fmt::format("unwatched openat, {} / no policy", name),
                           show(ratios, "{:.3f}"));
  }
}

// Watched trees: an unwatched openat on a file system that holds no tree,
// on the tree's file system outside it (ten directories below the scratch
// directory), and a watched one inside it, with any_name on and a tree
// configured or not, interleaved round by round.
void benchTrees(const Workdir& w, int rounds, Headlines& headlines) {
  constexpr int kCalls = 20000;
  std::puts("== watched trees: per call (ns), any_name on, median [min..max] over rounds ==");
  const std::string tree = w.dir + "/tree";
  // The file outside has ten directories above it, up to its file system's
  // root.
  std::string outside = w.dir + "/outside";
  mkdir(tree.c_str(), 0755);
  mkdir(outside.c_str(), 0755);
  for (int above = fam::bench::directoriesUp(outside); above < 10; ++above) {
    outside += "/d";
    mkdir(outside.c_str(), 0755);
  }
  outside += "/f";
  const std::string inside = tree + "/f";
  // Another file system than the scratch directory's: /dev/shm's tmpfs,
  // or /proc where there is none.
  std::string elsewhere = "/dev/shm/fam-bench-tree";
  for (const std::string& f : {outside, inside, elsewhere}) {
    const int fd = open(f.c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd >= 0) close(fd);
  }
  if (access(elsewhere.c_str(), R_OK) != 0) elsewhere = "/proc/self/stat";
  const char* kinds[] = {"no tree", "a tree"};
  enum { kElsewhere, kOutside, kInside, kMeasures };
  std::map<std::string, std::vector<double>> ns[kMeasures];
  std::vector<double> elsewhereRatio, outsideDiff;
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < 2; ++k) {
      const std::string kind = kinds[(k + r) % 2];
      // The workdir's list goes on with the tree.
      const std::string extra =
          (kind == "a tree" ? "  - " + tree + "/\n" : std::string()) + "any_name: true\n";
      Monitor m(w, w.dir + "/trees-monitor.log", FAM_BENCH_THIS_MONITOR, extra);
      m.waitStarted();
      openCloseNs(elsewhere, kCalls / 10);
      ns[kElsewhere][kind].push_back(openCloseNs(elsewhere, kCalls));
      openCloseNs(outside, kCalls / 10);
      ns[kOutside][kind].push_back(openCloseNs(outside, kCalls));
      ns[kInside][kind].push_back(openCloseNs(inside, kCalls / 4));
      m.stop();
    }
    elsewhereRatio.push_back(ns[kElsewhere]["a tree"].back() / ns[kElsewhere]["no tree"].back());
    outsideDiff.push_back(ns[kOutside]["a tree"].back() - ns[kOutside]["no tree"].back());
  }
  std::printf("%-10s %-26s %-26s %-26s\n", "", "another file system", "outside, 10 deep",
              "inside (watched)");
  for (const char* kind : kinds) {
    std::printf("%-10s %-26s %-26s %-26s\n", kind, show(ns[kElsewhere][kind]).c_str(),
                show(ns[kOutside][kind]).c_str(), show(ns[kInside][kind]).c_str());
  }
  headlines.emplace_back("unwatched openat elsewhere, a tree / no tree",
                         show(elsewhereRatio, "{:.3f}"));
  headlines.emplace_back("unwatched openat outside a tree, 10 deep, a tree - no tree (ns)",
                         show(outsideDiff));
  unlink("/dev/shm/fam-bench-tree");
}

// One process, pinned to cpu, makes n opens of the watched path back to back
// under a leader whose login uid is loginuid (nullptr: this process's).
// Returns the opener's pid, or -1 when the login uid could not be set.
pid_t runBurst(const Workdir& w, int n, const char* loginuid, int cpu) {
  int p[2];
  if (pipe(p) != 0) std::exit(1);
  const pid_t leader = fork();
  if (leader == 0) {
    close(p[0]);
    pid_t opener = -1;
    const int fd = loginuid != nullptr ? open("/proc/self/loginuid", O_WRONLY) : -1;
    if (loginuid == nullptr || (fd >= 0 && write(fd, loginuid, std::strlen(loginuid)) > 0)) {
      opener = fork();
      if (opener == 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(1);
        for (int i = 0; i < n; ++i) {
          const int f = openat(AT_FDCWD, w.watched.c_str(), O_RDONLY);
          if (f >= 0) close(f);
        }
        _exit(0);
      }
      waitpid(opener, nullptr, 0);
    }
    if (write(p[1], &opener, sizeof opener) != sizeof opener) _exit(1);
    _exit(0);
  }
  gChildren.push_back(leader);
  close(p[1]);
  pid_t opener = -1;
  if (read(p[0], &opener, sizeof opener) != sizeof opener) opener = -1;
  close(p[0]);
  waitpid(leader, nullptr, 0);
  forget(leader);
  return opener;
}

// The monitor's log from offset on, once the line of a last open from cpu
// is in it: the kernel notes a loss only in front of the ring's next record,
// and that record is read after everything before it on the same CPU.
std::string logAfterFlush(const Workdir& w, const std::string& log, std::size_t offset, int cpu) {
  for (int attempt = 0; attempt < 30; ++attempt) {
    const pid_t marker = runBurst(w, 1, nullptr, cpu);
    const std::string want = fmt::format("Event: PID={} ", marker);
    for (int i = 0; i < 400; ++i) {
      std::string text = readFile(log, offset);
      if (text.find(want) != std::string::npos) return text;
      usleep(5000);
    }
  }
  std::fprintf(stderr, "the monitor shows no line of a last open from CPU %d\n", cpu);
  killChildren();
  std::exit(1);
}

void benchBurst(const Workdir& w, int rounds, Headlines& headlines) {
  constexpr int kCap = 1 << 17;
  const int cpu = static_cast<int>(std::thread::hardware_concurrency()) - 1;
  std::printf(
      "== burst absorption: the largest burst of back-to-back opens from one process on\n"
      "   one CPU that gives every line and no loss, uid 0; up to %d ==\n",
      kCap);
  struct Variant {
    std::string name;
    const char* loginuid;
    std::string executable;
    std::vector<double> largest;
    bool failed = false;
  };
  std::vector<Variant> variants;
  for (const auto& [name, loginuid] : {std::pair{"login uid 1000: two names a line", "1000"},
                                       {"login uid unset: two names a line", "4294967295"},
                                       {"login uid 0: root alone, no lookup", "0"}}) {
    for (const Build& b : builds()) {
      variants.push_back({b.label + ", " + name, loginuid, b.executable, {}});
    }
  }
  const std::string log = w.dir + "/burst-monitor.log";
  for (int r = 0; r < rounds; ++r) {
    for (Variant& v : variants) {
      if (v.failed) continue;
      if (runBurst(w, 1, v.loginuid, cpu) < 0) {
        v.failed = true;
        continue;
      }
      Monitor m(w, log, v.executable.c_str());
      m.waitStarted();
      (void)logAfterFlush(w, log, 0, cpu);  // the user database's modules are loaded
      auto fits = [&](int n) {
        const std::size_t offset = fileSize(log);
        const pid_t opener = runBurst(w, n, v.loginuid, cpu);
        if (opener < 0) return false;
        const std::string text = logAfterFlush(w, log, offset, cpu);
        if (text.find("Decoding event: ") != std::string::npos) return false;
        const std::string mine = fmt::format("Event: PID={} ", opener);
        int lines = 0;
        for (std::size_t at = text.find(mine); at != std::string::npos;
             at = text.find(mine, at + 1)) {
          ++lines;
        }
        return lines == n;
      };
      // Doubling up to the first loss, then halving the gap to within 2%.
      int good = 0;
      int bad = 0;
      for (int n = 256; n <= kCap; n *= 2) {
        if (!fits(n)) {
          bad = n;
          break;
        }
        good = n;
      }
      while (bad != 0 && bad - good > std::max(1, bad / 50)) {
        const int mid = good + (bad - good) / 2;
        (fits(mid) ? good : bad) = mid;
      }
      m.stop();
      v.largest.push_back(good);
    }
  }
  for (const Variant& v : variants) {
    if (v.failed) {
      std::printf("%-56s the login uid could not be set; skipped\n", v.name.c_str());
      continue;
    }
    const Summary s = summarize(v.largest);
    const std::string text =
        s.min >= kCap ? fmt::format("no loss up to {}", kCap) : show(v.largest);
    std::printf("%-56s %s opens\n", v.name.c_str(), text.c_str());
    headlines.emplace_back(std::string("largest burst without loss, ") + v.name, text);
  }
}

// The run time of every thread of a process so far, in nanoseconds.
std::uint64_t runNs(pid_t pid) {
  std::uint64_t total = 0;
  const std::string dir = fmt::format("/proc/{}/task", pid);
  for (const auto& task : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(task.path() / "schedstat");
    std::uint64_t ns = 0;
    in >> ns;
    total += ns;
  }
  return total;
}

// Starts kOpeners processes that open the watched path for the given time
// under a leader whose login uid is loginuid: the probe reads the login uid of
// the opener's real parent, and the monitor looks that uid up for every line
// unless it is 0. Returns the opens made, or -1 when the login uid could not
// be set.
// Openers of the watched path, each for seconds, with that login uid; gives
// the opens made in all, -1 when the login uid could not be set. distinct:
// each open from a process of its own, forked for it, which nothing folds.
double runOpeners(const Workdir& w, int openers, double seconds, const char* loginuid,
                  bool distinct = false) {
  int p[2];
  if (pipe(p) != 0) std::exit(1);
  const pid_t leader = fork();
  if (leader == 0) {
    close(p[0]);
    std::int64_t total = -1;
    const int fd = open("/proc/self/loginuid", O_WRONLY);
    if (fd >= 0 && write(fd, loginuid, std::strlen(loginuid)) > 0) {
      total = 0;
      int q[2];
      if (pipe(q) != 0) _exit(1);
      for (int i = 0; i < openers; ++i) {
        if (fork() == 0) {
          close(q[0]);
          std::int64_t n = 0;
          const std::uint64_t end = nowNs() + static_cast<std::uint64_t>(seconds * 1e9);
          while (distinct && nowNs() < end) {
            const pid_t child = fork();
            if (child == 0) {
              const int f = openat(AT_FDCWD, w.watched.c_str(), O_RDONLY);
              _exit(f >= 0 ? 0 : 1);
            }
            if (child > 0 && waitpid(child, nullptr, 0) == child) ++n;
          }
          while (!distinct && nowNs() < end) {
            for (int j = 0; j < 64; ++j) {
              const int f = openat(AT_FDCWD, w.watched.c_str(), O_RDONLY);
              if (f >= 0) close(f);
            }
            n += 64;
          }
          if (write(q[1], &n, sizeof n) != sizeof n) _exit(1);
          _exit(0);
        }
      }
      close(q[1]);
      for (std::int64_t n = 0; read(q[0], &n, sizeof n) == sizeof n;) total += n;
      while (wait(nullptr) > 0) {
      }
    }
    if (write(p[1], &total, sizeof total) != sizeof total) _exit(1);
    _exit(0);
  }
  gChildren.push_back(leader);
  close(p[1]);
  std::int64_t total = -1;
  if (read(p[0], &total, sizeof total) != sizeof total) total = -1;
  close(p[0]);
  waitpid(leader, nullptr, 0);
  forget(leader);
  return static_cast<double>(total);
}

// Lets the monitor drain what is left in its rings: until its log stops
// growing.
void waitForDrain(const std::string& log) {
  for (off_t last = -1;;) {
    usleep(200000);
    struct stat st {};
    stat(log.c_str(), &st);
    if (st.st_size == last) break;
    last = st.st_size;
  }
}

void benchAlerts(const Workdir& w, int rounds, Headlines& headlines) {
  // An opener makes some 70,000 opens of a watched path a second here (the
  // probe, its trace line and the ring's wake-up for every record), so it
  // takes one on every CPU but the reader's to come near what one reader
  // can take; the reader's cost a line falls as the rate rises, since more
  // records wait at each look.
  const int kOpeners = std::max(2, static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)) - 1);
  constexpr double kSeconds = 3.0;
  std::printf("== alert throughput: %d openers of the watched path for %.0f s, uid 0 ==\n",
              kOpeners, kSeconds);
  struct Variant {
    std::string name;
    const char* loginuid = "";
    std::string executable;
    std::vector<double> opens, alerts, lost, notices, perSec, share, cpuUs, cpuShare, rss, rings;
    bool failed = false;
  };
  std::vector<Variant> variants;
  for (const auto& [name, loginuid] : {std::pair{"login uid unset: two names a line", "4294967295"},
                                       {"login uid 1000: two names a line", "1000"},
                                       {"login uid 0: root alone, no lookup", "0"}}) {
    for (const Build& b : builds()) {
      Variant v;
      v.name = b.label + ", " + name;
      v.loginuid = loginuid;
      v.executable = b.executable;
      variants.push_back(std::move(v));
    }
  }
  const long tick = sysconf(_SC_CLK_TCK);
  for (int r = 0; r < rounds; ++r) {
    for (Variant& v : variants) {
      if (v.failed) continue;
      const std::string log = w.dir + "/alerts-monitor.log";
      Monitor m(w, log, v.executable.c_str());
      m.waitStarted();
      const std::uint64_t cpu0 = cpuTicks(m.pid());
      const double total = runOpeners(w, kOpeners, kSeconds, v.loginuid);
      waitForDrain(log);
      const std::uint64_t cpu = cpuTicks(m.pid()) - cpu0;
      // Every ring has been filled by now, so all of its pages are resident.
      const long rss = statusKb(m.pid(), "VmRSS:");
      const long rings = perfRingKb(m.pid());
      m.stop();
      if (total < 0) {
        v.failed = true;
        continue;
      }
      const fam::test::RecordTally tally = fam::test::tallyRecords(m.messages());
      const std::uint64_t lines = tally.alerts, eof = tally.lossLines, lost = tally.lost;
      const double cpuSec = static_cast<double>(cpu) / static_cast<double>(tick);
      v.opens.push_back(total);
      v.alerts.push_back(static_cast<double>(lines));
      v.lost.push_back(static_cast<double>(lost));
      v.notices.push_back(static_cast<double>(eof));
      v.rss.push_back(static_cast<double>(rss));
      v.rings.push_back(static_cast<double>(rings));
      v.perSec.push_back(static_cast<double>(lines) / kSeconds);
      v.share.push_back(total > 0 ? 100.0 * static_cast<double>(lines) / total : 0);
      v.cpuUs.push_back(lines ? cpuSec * 1e6 / static_cast<double>(lines) : 0);
      v.cpuShare.push_back(100.0 * cpuSec / kSeconds);
    }
  }
  for (const Variant& v : variants) {
    if (v.failed) {
      std::printf("%s: the login uid could not be set; skipped\n", v.name.c_str());
      continue;
    }
    std::printf("-- %s\n", v.name.c_str());
    std::printf("opens made              %s\n", show(v.opens).c_str());
    std::printf("alert lines             %s\n", show(v.alerts).c_str());
    std::printf("records lost (counted)  %s\n", show(v.lost).c_str());
    std::printf("loss lines              %s\n", show(v.notices).c_str());
    std::printf("alert lines / s         %s\n", show(v.perSec).c_str());
    std::printf("opens that got a line   %s %%\n", show(v.share, "{:.1f}").c_str());
    std::printf("monitor CPU us / line   %s\n", show(v.cpuUs, "{:.2f}").c_str());
    std::printf("monitor CPU %% of a core %s\n", show(v.cpuShare).c_str());
    std::printf("monitor RSS, rings full %s kB, and rings %s kB\n", show(v.rss).c_str(),
                show(v.rings).c_str());
    headlines.emplace_back(std::string("sustained alert lines / s, ") + v.name, show(v.perSec));
    headlines.emplace_back(std::string("  storm: % of opens that got a line"),
                           show(v.share, "{:.1f}"));
  }
  if (!variants[0].failed) {
    headlines.emplace_back("resident memory after a storm, every ring full (kB)",
                           show(variants[0].rss));
    headlines.emplace_back("  and the rings, outside VmRSS (kB)", show(variants[0].rings));
  }
}

// Lines per second of the monitor's own CPU time with any_name on (Event,
// Opened, Repeated and Lost lines, user names, and who opened), at 1, 4 and
// every CPU's worth of openers: a reader that wakes for nearly every record
// costs far more a line at a moderate rate than one that takes many records
// at each look. distinct: each open from a process of its own, so that
// every open is a line of its own in a build that folds repeats too.
// FAM_BENCH_MONITOR, when set, runs the same beside this build, so that the
// cost of a line with and without what a build adds is read side by side.
void benchRates(const Workdir& w, int rounds, Headlines& headlines, bool distinct = false) {
  constexpr double kSeconds = 2.0;
  const int all = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("== lines per monitor CPU-second: any_name on, login uid 1000, %.0f s a round%s ==\n",
              kSeconds, distinct ? ", a process an open" : "");
  struct Variant {
    std::string name;
    int openers;
    std::string executable;
    // A build that gives an open both an Event and an Opened line writes
    // two lines where one that gives it one line writes one: the opens
    // per CPU-second compare the two.
    std::vector<double> perCpuSec, opensPerCpuSec, cpuUs, perSec, lost, share;
  };
  std::vector<Variant> variants;
  for (int openers : {1, 4, all}) {
    for (const Build& b : builds()) {
      Variant v;
      v.name = fmt::format("{}, {} opener{}", b.label, openers, openers == 1 ? "" : "s");
      v.openers = openers;
      v.executable = b.executable;
      variants.push_back(std::move(v));
    }
  }
  const std::string log = w.dir + "/rates-monitor.log";
  for (int r = 0; r < rounds; ++r) {
    for (Variant& v : variants) {
      Monitor m(w, log, v.executable.c_str(), "any_name: true\n");
      m.waitStarted();
      // In nanoseconds: a round at one opener costs the monitor some tens of
      // milliseconds, a few clock ticks, which a count in ticks would round
      // by half of it either way. Its threads live as long as it does.
      const std::uint64_t cpu0 = runNs(m.pid());
      const double opens = runOpeners(w, v.openers, kSeconds, "1000", distinct);
      waitForDrain(log);
      const double cpuSec = static_cast<double>(runNs(m.pid()) - cpu0) / 1e9;
      m.stop();
      const auto messages = m.messages();
      const fam::test::RecordTally tally = fam::test::tallyRecords(messages);
      const auto lines = static_cast<double>(
          std::count_if(messages.begin(), messages.end(), [](const std::string& msg) {
            return msg.starts_with("Event: ") || msg.starts_with("Opened: ") ||
                   msg.starts_with("Repeated: ") || msg.starts_with("Lost: ");
          }));
      v.perCpuSec.push_back(cpuSec > 0 ? lines / cpuSec : 0);
      v.opensPerCpuSec.push_back(cpuSec > 0 ? opens / cpuSec : 0);
      v.cpuUs.push_back(lines > 0 ? cpuSec * 1e6 / lines : 0);
      v.perSec.push_back(lines / kSeconds);
      v.lost.push_back(static_cast<double>(tally.lost));
      v.share.push_back(opens > 0 ? 100.0 * static_cast<double>(tally.opened) / opens : 0);
    }
  }
  std::printf("%-34s %-26s %-26s %-20s %-24s %-18s %-18s\n", "", "lines / monitor CPU-s",
              "opens / monitor CPU-s", "monitor CPU us/line", "lines / s", "records lost",
              "opens Opened %");
  for (const Variant& v : variants) {
    std::printf("%-34s %-26s %-26s %-20s %-24s %-18s %-18s\n", v.name.c_str(),
                show(v.perCpuSec).c_str(), show(v.opensPerCpuSec).c_str(),
                show(v.cpuUs, "{:.2f}").c_str(), show(v.perSec).c_str(), show(v.lost).c_str(),
                show(v.share, "{:.1f}").c_str());
    headlines.emplace_back(fmt::format("lines / monitor CPU-second{}, {}",
                                       distinct ? " (a process an open)" : "", v.name),
                           show(v.perCpuSec));
    if (distinct) headlines.emplace_back("  opens / monitor CPU-second", show(v.opensPerCpuSec));
  }
}

// The monitor stopped while each online CPU fills its ring, then let go: it
// reads a backlog without ever waiting, so its run time per line is the
// whole cost of a line (read, decode, format, write) at full speed.
void benchDrain(const Workdir& w, int rounds, Headlines& headlines) {
  constexpr int kPerCpu = 1000;  // more than a ring holds
  std::printf("== backlog drain: %d opens on each CPU while the monitor is stopped, uid 0 ==\n",
              kPerCpu);
  struct Variant {
    std::string name;
    const char* loginuid;
    std::string executable;
    std::vector<double> lines, nsPerLine, perSec;
  };
  std::vector<Variant> variants;
  for (const auto& [name, loginuid] : {std::pair{"login uid 0: root alone, no lookup", "0"},
                                       {"login uid 1000: two names a line", "1000"},
                                       {"login uid unset: two names a line", "4294967295"}}) {
    for (const Build& b : builds()) {
      variants.push_back({b.label + ", " + name, loginuid, b.executable, {}, {}, {}});
    }
  }
  for (int r = 0; r < rounds; ++r) {
    for (Variant& v : variants) {
      const std::string log = w.dir + "/drain-monitor.log";
      Monitor m(w, log, v.executable.c_str());
      m.waitStarted();
      // The names are known before the drain, as on a monitor that has run
      // a while.
      runBurst(w, 1, v.loginuid, 0);
      usleep(100000);
      kill(m.pid(), SIGSTOP);
      for (const int cpu : fam::test::onlineCpus()) runBurst(w, kPerCpu, v.loginuid, cpu);
      const std::size_t from = fileSize(log);
      const std::uint64_t before = runNs(m.pid());
      kill(m.pid(), SIGCONT);
      for (std::size_t last = from;;) {
        usleep(200000);
        const std::size_t size = fileSize(log);
        if (size == last) break;
        last = size;
      }
      const auto ns = static_cast<double>(runNs(m.pid()) - before);
      const std::string text = readFile(log, from);
      std::size_t n = 0;
      for (std::size_t at = 0; (at = text.find("Event: ", at)) != std::string::npos; ++at) ++n;
      m.stop();
      v.lines.push_back(static_cast<double>(n));
      v.nsPerLine.push_back(n != 0 ? ns / static_cast<double>(n) : 0);
      v.perSec.push_back(ns > 0 ? static_cast<double>(n) * 1e9 / ns : 0);
    }
  }
  for (const Variant& v : variants) {
    std::printf("-- %s\n", v.name.c_str());
    std::printf("lines drained           %s\n", show(v.lines).c_str());
    std::printf("monitor run time / line %s ns\n", show(v.nsPerLine).c_str());
    std::printf("lines / s of run time   %s\n", show(v.perSec).c_str());
    headlines.emplace_back("backlog drain, lines / s of monitor run time, " + v.name,
                           show(v.perSec));
  }
}

// SIGTERM while one opener a CPU opens the watched path in a loop: the time
// to "Shutting down..." (seen at the end of standard error's file) and to
// the exit, where detaching the programs waits in the kernel for grace
// periods that take longest under such a load.
void benchShutdown(const Workdir& w, int rounds, Headlines& headlines) {
  const int openers = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("== SIGTERM under load: %d openers of the watched path, %d rounds (ms) ==\n", openers,
              rounds);
  struct Variant {
    std::string name;
    std::string executable;
    bool anyName;
    std::vector<double> toLine, toExit;
  };
  std::vector<Variant> variants;
  for (const bool anyName : {false, true}) {
    for (const Build& b : builds()) {
      variants.push_back({b.label + (anyName ? ", any_name on" : ", any_name off"),
                          b.executable,
                          anyName,
                          {},
                          {}});
    }
  }
  const std::string log = w.dir + "/shutdown-monitor.log";
  constexpr std::string_view kLast = "Shutting down...\n";
  const auto endsWithLast = [&] {
    const std::size_t size = fileSize(log);
    return size >= kLast.size() && readFile(log, size - kLast.size()) == kLast;
  };
  for (int r = 0; r < rounds; ++r) {
    for (Variant& v : variants) {
      Monitor m(w, log, v.executable.c_str(), v.anyName ? "any_name: true\n" : "");
      m.waitStarted();
      fam::test::OpenLoad load(w.watched, openers, O_WRONLY);
      usleep(1000000);
      const std::uint64_t t0 = nowNs();
      kill(m.pid(), SIGTERM);
      double toLine = -1;
      while (m.running()) {
        if (toLine < 0 && endsWithLast()) toLine = static_cast<double>(nowNs() - t0) / 1e6;
        usleep(500);
      }
      v.toExit.push_back(static_cast<double>(nowNs() - t0) / 1e6);
      if (toLine < 0 && endsWithLast()) toLine = v.toExit.back();
      v.toLine.push_back(toLine);
      (void)load.stop();
      forget(m.pid());
    }
  }
  for (const Variant& v : variants) {
    std::printf("-- %s\n", v.name.c_str());
    std::printf("SIGTERM to \"Shutting down...\"  %s\n", show(v.toLine, "{:.0f}").c_str());
    std::printf("SIGTERM to exit               %s\n", show(v.toExit, "{:.0f}").c_str());
    headlines.emplace_back("SIGTERM to exit under load (ms), " + v.name, show(v.toExit, "{:.0f}"));
  }
}

void benchStartup(const Workdir& w, int runs, Headlines& headlines) {
  std::printf("== start-up and shutdown over %d runs (ms, kB) ==\n", runs);
  std::vector<double> start, loader, ratio, stop, hwm, rss, faults, loaderFaults;
  const std::vector<Build> all = builds();
  std::vector<std::vector<double>> otherStart(all.size()), otherRatio(all.size());
  for (int i = 0; i < runs; ++i) {
    // Side by side: the comparison loader of the same probe with one-page
    // rings, then each build of the monitor, each from exec to attached and
    // reading.
    {
      Monitor l(w, "", FAM_BENCH_LOADER);
      loader.push_back(l.waitStarted());
      loaderFaults.push_back(static_cast<double>(minorFaults(l.pid())));
      l.stop();
    }
    for (std::size_t b = 1; b < all.size(); ++b) {
      Monitor o(w, "", all[b].executable.c_str());
      otherStart[b].push_back(o.waitStarted());
      otherRatio[b].push_back(otherStart[b].back() / loader.back());
      o.stop();
    }
    Monitor m(w, "", all[0].executable.c_str());
    start.push_back(m.waitStarted());
    ratio.push_back(start.back() / loader.back());
    faults.push_back(static_cast<double>(minorFaults(m.pid())));
    usleep(100000);
    hwm.push_back(static_cast<double>(statusKb(m.pid(), "VmHWM:")));
    rss.push_back(static_cast<double>(statusKb(m.pid(), "VmRSS:")));
    stop.push_back(m.stop());
  }
  std::printf("exec to \"Monitoring started\"  %s ms\n", show(start, "{:.1f}").c_str());
  std::printf("  comparison loader          %s ms (libbpf, same probe, one-page rings)\n",
              show(loader, "{:.1f}").c_str());
  std::printf("  monitor / loader           %s\n", show(ratio, "{:.2f}").c_str());
  // First touches of fresh pages are most of a load's cost on a virtual
  // machine; the count shows whether the heap's huge pages took them.
  std::printf("  page faults until started  %s (loader %s)\n", show(faults).c_str(),
              show(loaderFaults).c_str());
  headlines.emplace_back("exec to \"Monitoring started\" (ms)", show(start, "{:.1f}"));
  headlines.emplace_back("  comparison loader, one-page rings (ms)", show(loader, "{:.1f}"));
  headlines.emplace_back("  monitor / loader", show(ratio, "{:.2f}"));
  for (std::size_t b = 1; b < all.size(); ++b) {
    std::printf("  %s: %s ms, / loader %s\n", all[b].label.c_str(),
                show(otherStart[b], "{:.1f}").c_str(), show(otherRatio[b], "{:.2f}").c_str());
    headlines.emplace_back("  " + all[b].label + ": exec to started (ms)",
                           show(otherStart[b], "{:.1f}"));
    headlines.emplace_back("  " + all[b].label + ": / loader", show(otherRatio[b], "{:.2f}"));
  }
  std::printf("SIGTERM to exit               %s ms\n", show(stop, "{:.1f}").c_str());
  std::printf("peak RSS (VmHWM)              %s kB\n", show(hwm).c_str());
  std::printf("steady RSS (VmRSS)            %s kB\n", show(rss).c_str());
  headlines.emplace_back("resident memory, idle monitor (kB)", show(rss));

  // The in-process load alone: parse, BTF relocation, map creation,
  // verifier; beside it libbpf's plain load of the same object, as the
  // comparison loader does it, interleaved.
  std::vector<double> load, plain;
  for (int i = 0; i < runs; ++i) {
    fam::tracepointObjects objs;
    const std::uint64_t t0 = nowNs();
    if (fam::Status st = fam::loadTracepointObjects(objs, nullptr); !st.ok()) {
      std::fprintf(stderr, "load: %s\n", st.error().text().c_str());
      return;
    }
    load.push_back(static_cast<double>(nowNs() - t0) / 1e6);
    (void)objs.Close();
    const std::uint64_t t1 = nowNs();
    bpf_object* obj =
        bpf_object__open_mem(fam::_TracepointBytes.data(), fam::_TracepointBytes.size(), nullptr);
    if (obj != nullptr && bpf_object__load(obj) == 0) {
      plain.push_back(static_cast<double>(nowNs() - t1) / 1e6);
    }
    bpf_object__close(obj);
  }
  std::printf("loadTracepointObjects alone   %s ms\n", show(load, "{:.1f}").c_str());
  std::printf("  libbpf's plain load of it   %s ms\n", show(plain, "{:.1f}").c_str());

  // Its largest part: reading and indexing the kernel's BTF, which the
  // loader does once per load for the two field-offset relocations.
  std::vector<double> btf;
  for (int i = 0; i < runs; ++i) {
    const std::uint64_t t0 = nowNs();
    struct btf* b = btf__load_vmlinux_btf();
    btf.push_back(static_cast<double>(nowNs() - t0) / 1e6);
    btf__free(b);
  }
  std::printf("  of which kernel BTF parse   %s ms\n", show(btf, "{:.1f}").c_str());
}

// The verifier's statistics line of one load at log level 4 (BPF_LOG_STATS).
void verifierStats(std::span<const std::uint8_t> bytes, const char* name) {
  static int quiet =
      (libbpf_set_print([](libbpf_print_level, const char*, va_list) { return 0; }), 0);
  (void)quiet;
  LIBBPF_OPTS(bpf_object_open_opts, opts, .object_name = name);
  bpf_object* obj = bpf_object__open_mem(bytes.data(), bytes.size(), &opts);
  if (obj == nullptr) return;
  bpf_program* prog = bpf_object__next_program(obj, nullptr);
  std::vector<char> log(1 << 16);
  bpf_program__set_log_buf(prog, log.data(), log.size());
  bpf_program__set_log_level(prog, 4);
  if (bpf_object__load(obj) == 0) {
    const bpf_prog_info info = progInfo(bpf_program__fd(prog));
    std::string text(log.data());
    std::string verifTime = "?";
    if (auto at = text.find("verification time "); at != std::string::npos) {
      verifTime = text.substr(at + 18, text.find(' ', at + 18) - at - 18);
    }
    std::printf("%-15s verified_insns %-6u  xlated insns %-5u  verification time %s us\n", name,
                info.verified_insns, info.xlated_prog_len / 8, verifTime.c_str());
  }
  bpf_object__close(obj);
}

void benchProbe(const Workdir& w, int rounds) {
  std::puts("== the probes as the kernel counts them ==");
  verifierStats(fam::_TracepointBytes, "trace_openat");
  verifierStats(fam::benchMinimalObject(), "minimal_openat");

  // Run time per call, from the kernel's own counters; they count only while
  // the stats descriptor is open, and the kernel switches them off when it
  // closes, however this process ends.
  const int statsFd = bpf_enable_stats(BPF_STATS_RUN_TIME);
  if (statsFd < 0) {
    std::printf("bpf_enable_stats: %s\n", std::strerror(errno));
    return;
  }
  BenchProbe minimal(fam::benchMinimalObject(), "bench_minimal");
  minimal.watch(fam::simpleHash(w.watched));
  BenchProbe empty(fam::benchEmptyObject(), "bench_empty");
  constexpr int kCalls = 20000;
  std::map<std::string, std::vector<double>> perCall[2];
  auto measure = [&](const std::string& kind, int fd, int path) {
    const bpf_prog_info a = progInfo(fd);
    openCloseNs(path == 0 ? w.unwatched : w.watched, kCalls);
    const bpf_prog_info b = progInfo(fd);
    const double cnt = static_cast<double>(b.run_cnt - a.run_cnt);
    if (std::getenv("FAM_BENCH_DEBUG")) {
      std::fprintf(stderr, "%s fd %d id %u cnt %llu..%llu\n", kind.c_str(), fd, b.id,
                   (unsigned long long)a.run_cnt, (unsigned long long)b.run_cnt);
    }
    perCall[path][kind].push_back(cnt > 0 ? static_cast<double>(b.run_time_ns - a.run_time_ns) / cnt
                                          : 0);
  };
  for (int r = 0; r < rounds; ++r) {
    Monitor m(w, w.dir + "/probe-monitor.log");
    m.waitStarted();
    const int fd = monitorProgFd(m.pid());
    if (r == 0) {
      std::printf("monitor's probe: verified_insns %u\n", progInfo(fd).verified_insns);
    }
    for (int p = 0; p < 2; ++p) measure("monitor's probe", fd, p);
    close(fd);
    m.stop();
    minimal.attach();
    for (int p = 0; p < 2; ++p) measure("minimal probe", minimal.fd(), p);
    minimal.detach();
    empty.attach();
    for (int p = 0; p < 2; ++p) measure("empty probe", empty.fd(), p);
    empty.detach();
  }
  close(statsFd);
  std::printf("%-16s %-22s %-22s\n", "run time ns/call", "unwatched", "watched");
  for (const char* kind : {"monitor's probe", "minimal probe", "empty probe"}) {
    std::printf("%-16s %-22s %-22s\n", kind, show(perCall[0][kind]).c_str(),
                show(perCall[1][kind]).c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "all";
  // One section, several separated by commas, or all but distinct, whose
  // fork a line costs the run more than it tells beside rates.
  const auto wants = [&](const std::string& section) {
    return (what == "all" && section != "distinct") ||
           ("," + what + ",").find("," + section + ",") != std::string::npos;
  };
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 9;
  if (geteuid() != 0) {
    std::puts("fam-bench-system: needs root (it loads eBPF programs); skipped");
    return 0;
  }
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGSEGV, SIGABRT}) signal(s, onFatalSignal);
  std::atexit(killChildren);
  libbpf_set_print([](libbpf_print_level, const char*, va_list) { return 0; });
  Workdir w;
  Headlines headlines;
  // The per-call figures are taken on one CPU, the rest on the CPUs given.
  const auto onOneCpu = [&](void (*section)(const Workdir&, int, Headlines&)) {
    cpu_set_t given;
    sched_getaffinity(0, sizeof given, &given);
    pinToOneCpu();
    gPinned = true;
    section(w, rounds, headlines);
    gPinned = false;
    sched_setaffinity(0, sizeof given, &given);
  };
  if (wants("openat")) onOneCpu(benchOpenat);
  if (wants("identity")) onOneCpu(benchIdentity);
  if (wants("trees")) onOneCpu(benchTrees);
  if (wants("changes")) onOneCpu(benchChanges);
  if (wants("policy")) onOneCpu(benchPolicy);
  if (wants("burst")) benchBurst(w, std::max(3, rounds / 3), headlines);
  if (wants("alerts")) benchAlerts(w, std::max(3, rounds / 3), headlines);
  if (wants("drain")) benchDrain(w, std::max(3, rounds / 3), headlines);
  if (wants("rates")) benchRates(w, std::max(3, rounds / 3), headlines);
  if (wants("distinct")) benchRates(w, std::max(3, rounds / 3), headlines, true);
  if (wants("startup")) benchStartup(w, std::max(20, rounds), headlines);
  if (wants("shutdown")) benchShutdown(w, std::max(3, rounds / 3), headlines);
  if (wants("probe")) benchProbe(w, std::max(3, rounds / 2));
  if (!headlines.empty()) {
    std::puts("== side by side: median [min..max] over rounds ==");
    for (const auto& [name, value] : headlines) {
      std::printf("%-62s %s\n", name.c_str(), value.c_str());
    }
  }
  return 0;
}
