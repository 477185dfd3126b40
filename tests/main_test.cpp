// Start-up and shutdown of the real executable, as an administrator sees
// them on standard error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "alias_bombs.h"
#include "event.h"
#include "kernel_util.h"
#include "memlock.h"
#include "monitor_process.h"
#include "trace_reader.h"

namespace fam::test {
namespace {

std::string yamlList(const std::string& key, const std::vector<std::string>& items) {
  std::string out = key + ":\n";
  for (const auto& i : items) out += "  - \"" + i + "\"\n";
  return out;
}

class MonitorTest : public MonitorFixture {
 protected:
  // No probe object of the run is left in the kernel.
  void expectNothingLeft() {
    const auto left = leftovers();
    EXPECT_TRUE(left.empty()) << left.size() << " probe objects left in the kernel";
  }
};

class SignalTest : public MonitorTest, public ::testing::WithParamInterface<int> {};

TEST_P(SignalTest, StartsAndShutsDownWithStatusZero) {
  MonitorProcess m({.config = "monitored_files: [/etc/hostname]\n"});
  ASSERT_TRUE(m.waitStarted());
  m.signal(GetParam());
  const int status = m.wait();
  EXPECT_TRUE(exitedWith(status, 0)) << status;
  const auto lines = m.rawLines();
  ASSERT_GE(lines.size(), 2u);
  const std::regex prefixed(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*)");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, prefixed)) << l;
  const auto msgs = m.messages();
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "Monitoring started. Ctrl+C to exit."), 1);
  EXPECT_EQ(msgs.back(), "Shutting down...");
  expectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(BothSignals, SignalTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) {
                           return info.param == SIGINT ? "SIGINT" : "SIGTERM";
                         });

TEST_F(MonitorTest, SecondSignalDuringShutdownChangesNothing) {
  for (int round = 0; round < 5; ++round) {
    MonitorProcess m;
    ASSERT_TRUE(m.waitStarted());
    m.signal(SIGINT);
    m.signal(SIGINT);
    m.signal(SIGTERM);
    const int status = m.wait();
    EXPECT_TRUE(exitedWith(status, 0)) << status;
    EXPECT_EQ(m.messagesWith("Shutting down...").size(), 1u);
  }
  expectNothingLeft();
}

TEST_F(MonitorTest, SignalBeforeSignalHandlingEndsTheProcessBySignal) {
  // A config that parks start-up in the user lookups is not needed: the
  // signal is sent before the process can have reached signal handling, so
  // it either ends it by the signal or, if start-up was quicker, cleanly.
  MonitorProcess m;
  m.signal(SIGTERM);
  const int status = m.wait();
  const bool bySignal = WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM;
  EXPECT_TRUE(bySignal || exitedWith(status, 0)) << status;
  if (bySignal) {
    EXPECT_TRUE(m.messagesWith("Shutting down...").empty());
  }
  expectNothingLeft();
}

std::vector<std::string> distinctHashPaths(std::size_t n) {
  std::vector<std::string> paths;
  std::set<std::uint32_t> hashes;
  for (int i = 0; paths.size() < n; ++i) {
    std::string p = "/fam-test/watched-" + std::to_string(i);
    if (hashes.insert(simpleHash(p)).second) paths.push_back(p);
  }
  return paths;
}

// 200,000 items inside 9,990 nested flow lists, some 420 KB.
std::string deepItems() {
  std::string s = "monitored_files: " + std::string(9990, '[');
  for (int i = 0; i < 200000; ++i) s += "a,";
  return s + "a" + std::string(9990, ']') + "\n";
}

TEST_F(MonitorTest, FatalStartUpErrors) {
  auto paths33 = distinctHashPaths(33);
  // Repeats of already listed paths take no room of their own.
  std::vector<std::string> withRepeats(paths33.begin(), paths33.begin() + 32);
  // The refused path is quoted in the fatal line, escaped as in an alert
  // line: here with a control, a noncharacter and a line separator, which
  // YAML's double quotes spell \x01, \uFFFE and \u2028.
  std::vector<std::string> oddLast(paths33.begin(), paths33.begin() + 32);
  std::string oddEscaped;
  for (int i = 0; oddEscaped.empty(); ++i) {
    const std::string bytes = "/fam-test/\x01\xef\xbf\xbe\xe2\x80\xa8-" + std::to_string(i);
    std::set<std::uint32_t> hashes;
    for (const auto& p : oddLast) hashes.insert(simpleHash(p));
    if (hashes.contains(simpleHash(bytes))) continue;
    oddLast.push_back("/fam-test/\\x01\\uFFFE\\u2028-" + std::to_string(i));
    oddEscaped = "/fam-test/\\x01\\xef\\xbf\\xbe\\xe2\\x80\\xa8-" + std::to_string(i);
  }
  for (int i = 0; i < 5; ++i) withRepeats.push_back(paths33[i]);
  const auto hideTracing = [] {
    for (const char* dir : {"/sys/kernel/tracing", "/sys/kernel/debug"}) {
      struct stat st;
      if (stat(dir, &st) == 0 && mount("none", dir, "tmpfs", 0, nullptr) != 0) return false;
    }
    return true;
  };
  struct {
    const char* name;
    MonitorOptions options;
    std::string want;  // the whole message, or its start when it ends in "..."
  } cases[] = {
      {"no config",
       {.config = std::nullopt},
       "Failed to load config: reading config file: open config.yaml: no such file or directory"},
      {"bad config",
       {.config = "monitored_files: /etc/passwd\n"},
       "Failed to load config: parsing config: yaml: unmarshal errors:\n..."},
      {"boolean word",
       {.config = "monitored_files: yes\n"},
       "Failed to load config: parsing config: yaml: unmarshal errors:\n  line 1: cannot "
       "unmarshal !!str `yes` into []string"},
      {"a million levels",
       {.config = "monitored_files: " + std::string(1000000, '[')},
       "Failed to load config: parsing config: yaml: exceeded max depth of 10000"},
      {"named pipe",
       {.config = std::nullopt,
        .setup =
            [](const std::string& dir) {
              ASSERT_EQ(mkfifo((dir + "/config.yaml").c_str(), 0600), 0);
            }},
       "Failed to load config: reading config file: read config.yaml: not a regular file (a named "
       "pipe)"},
      {"link to /dev/zero",
       {.config = std::nullopt,
        .setup =
            [](const std::string& dir) {
              ASSERT_EQ(symlink("/dev/zero", (dir + "/config.yaml").c_str()), 0);
            }},
       "Failed to load config: reading config file: read config.yaml: not a regular file (a "
       "character device)"},
      {"33 hashes",
       {.config = yamlList("monitored_files", paths33)},
       "Failed to add hash for " + paths33[32] +
           ": update: key too big for map: argument list too long"},
      {"33 hashes, the last with bytes to escape",
       {.config = yamlList("monitored_files", oddLast)},
       "Failed to add hash for " + oddEscaped +
           ": update: key too big for map: argument list too long"},
      {"more than 1 MiB",
       {.config = "#" + std::string(std::size_t{1} << 20, 'x') + "\n"},
       "Failed to load config: reading config file: read config.yaml: larger than 1 MiB"},
      {"link to /proc/self/pagemap, a file of size 0 that reads without end",
       {.config = std::nullopt,
        .setup =
            [](const std::string& dir) {
              ASSERT_EQ(symlink("/proc/self/pagemap", (dir + "/config.yaml").c_str()), 0);
            }},
       "Failed to load config: reading config file: read config.yaml: larger than 1 MiB"},
      // 420 KB that libyaml alone would take seconds over; refused on the way.
      {"200,000 items inside 9,990 levels",
       {.config = deepItems()},
       "Failed to load config: parsing config: yaml: line 1: too much inside deep flow "
       "collections: reading it would take more than 350000000 steps"},
      // Under 1 MiB written, 19 GB expanded: refused before it is.
      {"320,000 aliases of a 60 KB path",
       {.config = longAliasedPath()},
       "Failed to load config: parsing config: yaml: line 2: too large with aliases expanded: "
       "more than 1572864 bytes of text"},
      {"a billion items through nested aliases",
       {.config = nestedAliases()},
       "Failed to load config: parsing config: yaml: line 7: too large with aliases expanded: "
       "more than 1572864 nodes"},
      {"no tracing file system",
       {.config = "", .prepare = hideTracing},
       "neither debugfs nor tracefs are mounted"},
  };
  for (auto& c : cases) {
    MonitorProcess m(std::move(c.options));
    const int status = m.wait();
    EXPECT_TRUE(exitedWith(status, 1)) << c.name << " status " << status;
    // A message of several lines reads back as several lines; join them.
    std::string all;
    for (const auto& l : m.rawLines()) all += (all.empty() ? "" : "\n") + l;
    ASSERT_GE(all.size(), 20u) << c.name;
    const std::string msg = all.substr(20);
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(msg.starts_with(c.want.substr(0, c.want.size() - 3))) << c.name << ": " << msg;
    } else {
      EXPECT_EQ(msg, c.want) << c.name;
    }
    EXPECT_TRUE(m.messagesWith("Monitoring started").empty()) << c.name;
  }
  {
    // And 50,000 more through aliases, each a repeat for the monitor to set
    // aside at once.
    std::string config = yamlList("monitored_files", withRepeats);
    config.insert(config.find('"'), "&p ");
    for (int i = 0; i < 50000; ++i) config += "  - *p\n";
    MonitorProcess m({.config = config});
    EXPECT_TRUE(m.waitStarted()) << "32 distinct hashes with repeats must fit";
    m.signal(SIGTERM);
    EXPECT_TRUE(exitedWith(m.wait(), 0));
  }
  expectNothingLeft();
}

TEST_F(MonitorTest, UnprivilegedStartFailsAtMemlockOrLoad) {
  MonitorProcess m({.config = "",
                    .wrapper = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                "--inh-caps=-all", "--bounding-set=-all"}});
  const int status = m.wait();
  EXPECT_TRUE(exitedWith(status, 1)) << status;
  const auto msgs = m.messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_TRUE(msgs[0].starts_with("failed to set memlock rlimit: ") ||
              msgs[0].starts_with("Loading objects: "))
      << msgs[0];
}

// A new pids cgroup below this process's own that admits at most max tasks,
// removed again at the end (the processes in it have ended by then). With
// cgroup v2, the pids controller is enabled for the children of this
// process's cgroup where it is not yet, and disabled again afterwards.
class PidsCgroup {
 public:
  explicit PidsCgroup(int max) {
    const std::string parent = ownPidsCgroup();
    if (parent.empty()) return;
    dir_ = parent + "/fam-test-" + std::to_string(getpid());
    if (mkdir(dir_.c_str(), 0755) != 0) {
      why_ = dir_ + ": " + std::strerror(errno);
      dir_.clear();
      return;
    }
    std::ofstream out(dir_ + "/pids.max");
    out << max;
    out.flush();
    if (!out.good()) why_ = dir_ + "/pids.max cannot be written";
  }
  ~PidsCgroup() {
    if (!dir_.empty()) {
      for (int i = 0; i < 200 && rmdir(dir_.c_str()) != 0 && errno == EBUSY; ++i) {
        std::this_thread::sleep_for(10ms);
      }
    }
    if (!enabledIn_.empty()) std::ofstream(enabledIn_ + "/cgroup.subtree_control") << "-pids";
  }
  PidsCgroup(const PidsCgroup&) = delete;
  PidsCgroup& operator=(const PidsCgroup&) = delete;

  // Empty when the cgroup is in place; otherwise why it is not.
  const std::string& why() const { return why_; }
  // Moves the calling process into the cgroup.
  bool enter() const {
    std::ofstream out(dir_ + "/cgroup.procs");
    out << getpid();
    out.flush();
    return out.good();
  }

 private:
  std::string ownPidsCgroup() {
    std::string v1, v2;
    std::ifstream self("/proc/self/cgroup");
    for (std::string line; std::getline(self, line);) {
      const auto first = line.find(':');
      const auto second = line.find(':', first + 1);
      if (first == std::string::npos || second == std::string::npos) continue;
      const std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
      const std::string path = line.substr(second + 1);
      if (controllers.find(",pids,") != std::string::npos) v1 = path;
      if (line.starts_with("0::")) v2 = path;
    }
    std::string v1Mount, v2Mount;
    std::ifstream mounts("/proc/self/mounts");
    for (std::string dev, dir, type, opts, rest; mounts >> dev >> dir >> type >> opts;) {
      std::getline(mounts, rest);
      if (type == "cgroup" && ("," + opts + ",").find(",pids,") != std::string::npos) v1Mount = dir;
      if (type == "cgroup2") v2Mount = dir;
    }
    if (!v1.empty() && !v1Mount.empty()) return v1Mount + (v1 == "/" ? "" : v1);
    if (v2Mount.empty()) {
      why_ = "no pids cgroup controller is mounted";
      return {};
    }
    const std::string dir = v2Mount + (v2 == "/" ? "" : v2);
    auto has = [&dir](const char* file) {
      std::ifstream in(dir + "/" + file);
      for (std::string c; in >> c;) {
        if (c == "pids") return true;
      }
      return false;
    };
    if (has("cgroup.subtree_control")) return dir;
    if (!has("cgroup.controllers")) {
      why_ = "the pids controller is not available in " + dir;
      return {};
    }
    std::ofstream enable(dir + "/cgroup.subtree_control");
    enable << "+pids";
    enable.flush();
    if (!enable.good()) {
      why_ = "the pids controller cannot be enabled below " + dir;
      return {};
    }
    enabledIn_ = dir;
    return dir;
  }

  std::string dir_;
  std::string enabledIn_;
  std::string why_;
};

// A cgroup whose pids.max the monitor's one task already fills: the event
// loop's thread is refused, and start-up ends like any fatal error.
TEST_F(MonitorTest, ThreadRefusedAtStartUpIsFatalWithOneLine) {
  PidsCgroup cgroup(1);
  if (!cgroup.why().empty()) GTEST_SKIP() << cgroup.why();
  MonitorProcess m({.config = "monitored_files: [/etc/hostname]\n", .prepare = [&cgroup] {
                      // LeakSanitizer's check at exit needs a task of its
                      // own, which this cgroup refuses as well.
                      if (const char* asan = getenv("ASAN_OPTIONS")) {
                        setenv("ASAN_OPTIONS", (std::string(asan) + ":detect_leaks=0").c_str(), 1);
                      }
                      return cgroup.enter();
                    }});
  const int status = m.wait();
  EXPECT_TRUE(exitedWith(status, 1)) << status;
  // The ring size, told once the rings are open, and the watched path,
  // then the one fatal line.
  const auto lines = m.messages();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("Perf ring: ")) << lines[0];
  EXPECT_EQ(lines[1], "Watching /etc/hostname: file");
  EXPECT_EQ(lines[2], "Starting event loop: resource temporarily unavailable");
  expectNothingLeft();
}

TEST_F(MonitorTest, IgnoredUsersThatCannotBeUsedAreSkipped) {
  std::string passwd = "root:x:0:0:root:/root:/bin/sh\n";
  std::vector<std::string> names;
  for (int i = 1; i <= 17; ++i) {
    names.push_back("famuser" + std::to_string(i));
    passwd += names.back() + ":x:" + std::to_string(20000 + i) + ":20000::/:/bin/false\n";
  }
  names.insert(names.begin() + 3, "nosuchuser");
  MonitorProcess m({.config = yamlList("ignore_users", names), .passwd = passwd});
  ASSERT_TRUE(m.waitStarted());
  EXPECT_EQ(m.messagesWith("Warning: user nosuchuser not found").size(), 1u);
  EXPECT_EQ(m.messagesWith("Failed to ignore UID").size(), 1u);
  EXPECT_EQ(m.messagesWith("Failed to ignore UID 20017: update: key too big for map: argument "
                           "list too long")
                .size(),
            1u);
  m.signal(SIGTERM);
  EXPECT_TRUE(exitedWith(m.wait(), 0));
}

// The probe's programs loaded now, by kernel id.
std::set<std::uint32_t> probePrograms() {
  std::set<std::uint32_t> out;
  for (std::uint32_t id : probeObjectIds()) {
    if ((id & 0x80000000u) == 0) out.insert(id);
  }
  return out;
}

TEST_F(MonitorTest, ProbeWritesTraceLines) {
  const std::string watched = scratch_ + "/watched";
  const std::string unwatched = scratch_ + "/unwatched";
  const std::string last = scratch_ + "/last";
  // 255 bytes: the longest path the probe captures whole.
  std::string longPath = scratch_ + "/";
  longPath += std::string(255 - longPath.size(), 'L');
  ASSERT_EQ(longPath.size(), 255u);
  MonitorProcess m({.config = yamlList("monitored_files", {watched, longPath})});
  ASSERT_TRUE(m.waitStarted());

  // Read from before the opens: other processes' opens on the same CPUs
  // would overwrite these lines in a buffer read afterwards.
  TraceReader trace;
  ASSERT_EQ(trace.why(), "");
  const auto before = probePrograms();
  const pid_t unwatchedPid = runOpener({.path = unwatched});
  const pid_t watchedPid = runOpener({.path = watched, .uid = 65534, .gid = 65533});
  const pid_t longPid = runOpener({.path = longPath});
  // The openers run one after another: once the last one's line is read,
  // every line of the others is, so the counts below are whole.
  runOpener({.path = last});
  ASSERT_TRUE(trace.waitFor("file accessed: " + last));
  ASSERT_TRUE(m.waitForLine("FILE=" + longPath + " "));
  ASSERT_TRUE(m.waitForLine("FILE=" + watched + " "));

  // Every attached probe writes a "file accessed" line for every open on
  // the machine, so one that somebody else's monitor runs meanwhile adds its
  // own: one line per open from each probe there was, which is exactly one
  // where ours is the only one.
  auto probes = probePrograms();
  probes.insert(before.begin(), before.end());
  for (const auto& path : {unwatched, watched, longPath}) {
    const auto n = trace.linesWith("file accessed: " + path).size();
    EXPECT_GE(n, 1u) << path;
    EXPECT_LE(n, probes.size()) << path;
  }
  // Only a probe that watches the path writes the second line.
  EXPECT_TRUE(trace.linesWith("BPF DEBUG: pid=" + std::to_string(unwatchedPid) + " ").empty());
  const auto debug = trace.linesWith("BPF DEBUG: pid=" + std::to_string(watchedPid) + " ");
  ASSERT_EQ(debug.size(), 1u);
  const std::int32_t loginuid = static_cast<std::int32_t>(ownLoginuid());
  EXPECT_NE(debug[0].find("BPF DEBUG: pid=" + std::to_string(watchedPid) +
                          " uid=65534 euid=65533 loginuid=" + std::to_string(loginuid)),
            std::string::npos)
      << debug[0];
  EXPECT_EQ(trace.linesWith("BPF DEBUG: pid=" + std::to_string(longPid) + " ").size(), 1u);
  m.signal(SIGTERM);
  EXPECT_TRUE(exitedWith(m.wait(), 0));
}

// The capability sets of every thread of a process, by their /proc names.
std::vector<std::map<std::string, std::uint64_t>> threadCapabilities(pid_t pid) {
  std::vector<std::map<std::string, std::uint64_t>> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(dir)) {
    std::ifstream status(task.path() / "status");
    std::map<std::string, std::uint64_t> sets;
    for (std::string line; std::getline(status, line);) {
      // A task's own status calls its thread id "Pid".
      if (line.starts_with("Pid:")) sets["Tid"] = std::stoull(line.substr(4));
      if (line.starts_with("Cap")) {
        const auto colon = line.find(':');
        sets[line.substr(0, colon)] = std::stoull(line.substr(colon + 1), nullptr, 16);
      }
    }
    out.push_back(sets);
  }
  return out;
}

constexpr std::uint64_t capBit(int cap) { return std::uint64_t{1} << cap; }

// Once running, the thread that reads the rings holds CAP_PERFMON and
// CAP_BPF and nothing else; the main thread, which reads config.yaml again
// at a reload, CAP_DAC_READ_SEARCH as well where it had it. The bounding
// set shrinks too where the start had CAP_SETPCAP. Name lookups, alerts, a
// reload of a configuration only root may read, and the releases at
// shutdown still work without the rest.
TEST_F(MonitorTest, OnlyPerfmonAndBpfStayOnceRunning) {
  constexpr std::uint64_t kept = capBit(CAP_PERFMON) | capBit(CAP_BPF);
  constexpr std::uint64_t mainKept = kept | capBit(CAP_DAC_READ_SEARCH);
  constexpr std::uint64_t unitCaps = mainKept | capBit(CAP_SYS_ADMIN);
  const struct {
    const char* name;
    std::vector<std::string> wrapper;
    std::uint64_t bounding;
  } cases[] = {
      {"root", {}, mainKept},
      {"nobody with the unit's capabilities",
       {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
        "--inh-caps=-all,+bpf,+perfmon,+dac_read_search,+sys_admin",
        "--ambient-caps=-all,+bpf,+perfmon,+dac_read_search,+sys_admin",
        "--bounding-set=-all,+bpf,+perfmon,+dac_read_search,+sys_admin"},
       unitCaps},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MonitorProcess m({.config = yamlList("monitored_files", {watched_}), .wrapper = c.wrapper});
    ASSERT_TRUE(m.waitStarted());
    const auto threads = threadCapabilities(m.pid());
    EXPECT_EQ(threads.size(), 2u) << "the main thread and the event loop";
    for (const auto& sets : threads) {
      const bool mainThread = sets.at("Tid") == static_cast<std::uint64_t>(m.pid());
      EXPECT_EQ(sets.at("CapEff"), mainThread ? mainKept : kept);
      EXPECT_EQ(sets.at("CapPrm"), mainThread ? mainKept : kept);
      EXPECT_EQ(sets.at("CapInh"), 0u);
      EXPECT_EQ(sets.at("CapAmb"), 0u);
      EXPECT_EQ(sets.at("CapBnd"), c.bounding);
    }
    // The opener's name is looked up for the line.
    const pid_t opener =
        runOpener({.path = watched_, .uid = 65534, .gid = 65534, .parentLoginuid = 0});
    EXPECT_TRUE(m.waitForLine("Event: PID=" + std::to_string(opener) +
                              " UID=65534 (65534 (nobody)) CMD=fam-opener FILE=" + watched_ + " "));
    // The configuration as the package installs it: root's alone.
    const std::string config = m.workdir() + "/config.yaml";
    ASSERT_EQ(chown(config.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(config.c_str(), 0600), 0);
    m.signal(SIGHUP);
    EXPECT_TRUE(m.waitForLine("Configuration reloaded.", 5s));
    m.signal(SIGTERM);
    EXPECT_TRUE(exitedWith(m.wait(), 0));
    EXPECT_EQ(m.messages().back(), "Shutting down...");
    expectNothingLeft();
  }
}

// Opens from one CPU until one gives a line: a CPU just brought online has
// no ring for up to about a second, and its records go nowhere until then.
bool alertsFromCpu(MonitorProcess& m, const std::string& path, int cpu) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    const pid_t pid = runOpener({.path = path, .cpu = cpu});
    if (pid > 0 && m.waitForLine("Event: PID=" + std::to_string(pid) + " ", 500ms)) return true;
  }
  return false;
}

TEST_F(MonitorTest, EveryOnlineCpuDeliversAndOneBroughtOnlineLaterToo) {
  // CPU 1, never CPU 0, which some machines cannot take offline.
  if (sysconf(_SC_NPROCESSORS_CONF) < 2) GTEST_SKIP() << "needs a second CPU to take offline";
  const std::string watched = scratch_ + "/watched";
  const PerfEventsForPerfmon perfmon;
  CpuOffline offline(1);
  if (!offline.offline()) GTEST_SKIP() << "CPU 1 cannot be taken offline on this machine";
  MonitorProcess m({.config = yamlList("monitored_files", {watched})});
  ASSERT_TRUE(m.waitStarted());
  for (int cpu : onlineCpus()) {
    const pid_t pid = runOpener({.path = watched, .cpu = cpu});
    EXPECT_TRUE(m.waitForLine("Event: PID=" + std::to_string(pid) + " ", 5s)) << "cpu " << cpu;
  }
  ASSERT_TRUE(offline.restore()) << "CPU 1 stays offline";
  EXPECT_TRUE(alertsFromCpu(m, watched, 1)) << "no line from CPU 1 once online";
  // Offline and back while the monitor runs: the kernel writes into the old
  // ring no more, and the CPU needs a new one.
  {
    CpuOffline again(1);
    ASSERT_TRUE(again.offline());
    ASSERT_TRUE(again.restore());
  }
  EXPECT_TRUE(alertsFromCpu(m, watched, 1)) << "no line from CPU 1 once back";
  EXPECT_TRUE(m.messagesWith("Reading event: ").empty());
  m.signal(SIGTERM);
  EXPECT_TRUE(exitedWith(m.wait(), 0));
  expectNothingLeft();
}

// A CPU online and able to go offline, never CPU 0: one that others on
// this machine leave alone (not 0 or 1) where there is one, else CPU 1, the
// only one a two-CPU machine can take offline; -1 when there is none.
int hotPluggableCpu() {
  const auto online = onlineCpus();
  for (int cpu = 13; cpu >= 1; --cpu) {
    const std::string control = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/online";
    if (std::find(online.begin(), online.end(), cpu) != online.end() &&
        access(control.c_str(), W_OK) == 0) {
      return cpu;
    }
  }
  return -1;
}

// Stops a process for the life of the guard, and always lets it go on.
class Stopped {
 public:
  explicit Stopped(pid_t pid) : pid_(pid) { kill(pid_, SIGSTOP); }
  Stopped(const Stopped&) = delete;
  Stopped& operator=(const Stopped&) = delete;
  ~Stopped() { kill(pid_, SIGCONT); }

 private:
  pid_t pid_;
};

// Waits until the monitor has told as many records as wanted, in lines
// (Event and Opened) and loss counts, or until it has told nothing new for
// quiet; returns the tally.
RecordTally tallyWhenTold(MonitorProcess& m, std::uint64_t wanted,
                          std::chrono::milliseconds quiet) {
  const auto told = [](const RecordTally& t) { return t.alerts + t.opened + t.lost; };
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  RecordTally t = tallyRecords(m.messages());
  auto quietSince = std::chrono::steady_clock::now();
  while (told(t) < wanted && std::chrono::steady_clock::now() < deadline &&
         std::chrono::steady_clock::now() - quietSince < quiet) {
    std::this_thread::sleep_for(50ms);
    const RecordTally now = tallyRecords(m.messages());
    if (told(now) != told(t)) quietSince = std::chrono::steady_clock::now();
    t = now;
  }
  return t;
}

// With the monitor stopped, a burst of opens on one CPU fills that CPU's
// rings and the kernel counts the rest as lost; its lost notice would come
// only with the ring's next record, and here none comes. Every open is a
// line or counted in a loss line of that CPU all the same, soon after the
// monitor goes on (it reads the kernel's count once a second), and nothing
// is told twice, at shutdown neither. With any_name (every open its own
// record) an open gives the identity probe's record alone, and each lost
// one is counted by who and what as well.
TEST_F(MonitorTest, LossesAtTheEndOfABurstAreToldWithoutALaterRecord) {
  const auto cpus = onlineCpus();
  ASSERT_FALSE(cpus.empty());
  const int cpu = cpus.back();
  constexpr std::uint64_t kOpens = 20000;
  const std::string lossEnd = " records lost on CPU " + std::to_string(cpu) + ")";
  for (const bool anyName : {false, true}) {
    SCOPED_TRACE(anyName ? "both probes" : "text probe");
    MonitorProcess m({.config = std::string(anyName ? "any_name: true\nevery_open: true\n" : "") +
                                yamlList("monitored_files", {watched_})});
    ASSERT_TRUE(m.waitStarted());
    pid_t opener = -1;
    {
      Stopped stopped(m.pid());
      opener = runOpener(
          {.path = watched_, .flags = O_WRONLY, .count = static_cast<int>(kOpens), .cpu = cpu});
      ASSERT_GT(opener, 0);
    }
    const RecordTally told = tallyWhenTold(m, kOpens, 10s);
    EXPECT_EQ(told.alerts + told.opened + told.lost, kOpens) << told.lost << " records told lost";
    EXPECT_GT(told.lost, 0u) << "the rings never overflowed";
    if (anyName) {
      // The same records by who and what, within a second or so.
      RecordTally named = told;
      for (int i = 0; i < 50 && named.named < told.lost; ++i) {
        std::this_thread::sleep_for(100ms);
        named = tallyRecords(m.messages());
      }
      EXPECT_EQ(named.named, told.lost);
      const auto byWho = m.messagesWith("Lost: PID=" + std::to_string(opener) + " ");
      ASSERT_FALSE(byWho.empty());
      EXPECT_NE(byWho[0].find(" FILE=" + watched_ + " ACCESS=write COUNT="), std::string::npos)
          << byWho[0];
    }
    m.signal(SIGTERM);
    ASSERT_TRUE(exitedWith(m.wait(), 0));
    const auto msgs = m.messages();
    const RecordTally all = tallyRecords(msgs);
    EXPECT_EQ(all.badLossLines, 0u);
    EXPECT_EQ(all.lost, told.lost) << "more told at shutdown";
    for (const auto& l : m.messagesWith("Decoding event: ")) EXPECT_TRUE(l.ends_with(lossEnd)) << l;
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.back(), "Shutting down...");
  }
  expectNothingLeft();
}

// The same burst on a CPU that then goes offline and back: the kernel
// writes that ring no more, and the CPU gets a new one, while every open is
// a line or counted in a loss line of that CPU.
TEST_F(MonitorTest, LossesThatNoNoticeToldAreToldWhenARingGoes) {
  const int cpu = hotPluggableCpu();
  if (cpu < 0) GTEST_SKIP() << "no CPU but CPU 0 is online and able to go offline";
  constexpr int kOpens = 20000;
  const std::string lossEnd = " records lost on CPU " + std::to_string(cpu) + ")";
  const PerfEventsForPerfmon perfmon;
  MonitorProcess m({.config = yamlList("monitored_files", {watched_})});
  ASSERT_TRUE(m.waitStarted());
  {
    Stopped stopped(m.pid());
    ASSERT_GT(runOpener({.path = watched_, .flags = O_WRONLY, .count = kOpens, .cpu = cpu}), 0);
    CpuOffline offline(cpu);
    ASSERT_TRUE(offline.offline()) << "CPU " << cpu << " cannot go offline";
    ASSERT_TRUE(offline.restore()) << "CPU " << cpu << " stays offline";
  }
  // Told once the reader finds the old ring empty.
  RecordTally told = tallyWhenTold(m, kOpens, 30s);
  EXPECT_EQ(told.alerts + told.lost, static_cast<std::uint64_t>(kOpens));
  EXPECT_GT(told.lost, 0u) << "the ring never overflowed";
  // The CPU has a ring again.
  EXPECT_TRUE(alertsFromCpu(m, watched_, cpu));
  m.signal(SIGTERM);
  ASSERT_TRUE(exitedWith(m.wait(), 0));
  const auto msgs = m.messages();
  told = tallyRecords(msgs);
  EXPECT_EQ(told.badLossLines, 0u);
  for (const auto& l : m.messagesWith("Decoding event: ")) EXPECT_TRUE(l.ends_with(lossEnd)) << l;
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.back(), "Shutting down...");
  expectNothingLeft();
}

// perf_event_mlock_kb for the life of the guard, then put back.
class PerfMlockKb {
 public:
  explicit PerfMlockKb(long kb) {
    std::ifstream("/proc/sys/kernel/perf_event_mlock_kb") >> saved_;
    ok_ = saved_ > 0 && write(kb);
  }
  ~PerfMlockKb() {
    if (ok_) write(saved_);
  }
  bool ok() const { return ok_; }

 private:
  static bool write(long kb) {
    std::ofstream out("/proc/sys/kernel/perf_event_mlock_kb");
    out << kb << std::flush;
    return static_cast<bool>(out);
  }
  long saved_ = 0;
  bool ok_ = false;
};

TEST_F(MonitorTest, RingsShrinkToTheLockedMemoryThereIs) {
  long paranoid = 0;
  std::ifstream("/proc/sys/kernel/perf_event_paranoid") >> paranoid;
  if (paranoid < 0) GTEST_SKIP() << "perf_event_paranoid -1: rings are never refused";
  const auto accounting = detectMemlockAccounting();
  ASSERT_TRUE(accounting.ok());
  if (*accounting == MemlockAccounting::memlock) {
    GTEST_SKIP() << "the monitor lifts RLIMIT_MEMLOCK on this kernel: rings are never refused";
  }
  const long pageKb = sysconf(_SC_PAGESIZE) / 1024;
  // A user of its own, so that no other ring counts against its allowance,
  // with the service's capabilities and no locked memory of its own.
  const std::string caps = "-all,+bpf,+perfmon,+dac_read_search,+sys_admin";
  const std::vector<std::string> wrapper = {"prlimit",
                                            "--memlock=0:0",
                                            "--",
                                            "setpriv",
                                            "--reuid=20077",
                                            "--regid=20077",
                                            "--clear-groups",
                                            "--inh-caps=" + caps,
                                            "--ambient-caps=" + caps,
                                            "--bounding-set=" + caps};
  const std::string watched = scratch_ + "/watched";
  const std::string reduced = " for lack of locked memory";
  struct {
    const char* name;
    long allowancePages;  // perf_event_mlock_kb in pages: each CPU's share
    std::string want;     // "" for a fatal start
  } cases[] = {
      // Rings of P data pages and a metadata page fit while P + 1 is at most
      // the allowance.
      {"default", 0, "Perf ring: 64 pages (" + std::to_string(64 * pageKb) + " KiB) per CPU"},
      {"room for 8", 9,
       "Perf ring: 8 pages (" + std::to_string(8 * pageKb) + " KiB) per CPU, reduced from 64" +
           reduced},
      {"room for 1", 2,
       "Perf ring: 1 pages (" + std::to_string(pageKb) + " KiB) per CPU, reduced from 64" +
           reduced},
      {"no room", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<PerfMlockKb> allowance;
    if (c.allowancePages > 0) {
      allowance.emplace(c.allowancePages * pageKb);
      ASSERT_TRUE(allowance->ok()) << "perf_event_mlock_kb cannot be set";
    }
    MonitorProcess m({.config = yamlList("monitored_files", {watched}), .wrapper = wrapper});
    if (c.want.empty()) {
      EXPECT_TRUE(exitedWith(m.wait(), 1));
      const auto msgs = m.messages();
      ASSERT_EQ(msgs.size(), 1u);
      EXPECT_TRUE(msgs[0].starts_with("failed to create perf ring for CPU ")) << msgs[0];
      EXPECT_TRUE(msgs[0].ends_with(": can't mmap: operation not permitted")) << msgs[0];
      continue;
    }
    ASSERT_TRUE(m.waitStarted()) << (m.messages().empty() ? "" : m.messages().front());
    allowance.reset();
    EXPECT_EQ(m.messagesWith("Perf ring: "), std::vector<std::string>{c.want});
    const pid_t pid = runOpener({.path = watched});
    EXPECT_TRUE(m.waitForLine("Event: PID=" + std::to_string(pid) + " ", 5s));
    m.signal(SIGTERM);
    EXPECT_TRUE(exitedWith(m.wait(), 0));
  }
  expectNothingLeft();
}

}  // namespace
}  // namespace fam::test
