// The real executable under stress: a storm of opens from more processes
// than there are CPUs, a signal in the middle of one, many start-ups cut
// short by a signal at varied moments, and a configuration file that is far
// larger than any sane one.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "config.h"
#include "kernel_util.h"
#include "monitor_process.h"

namespace fam::test {
namespace {

// Accounts that only the monitor sees, so that every alert line costs it a
// name lookup, as on a real machine.
const char* const kPasswd =
    "root:x:0:0:root:/root:/bin/sh\n"
    "famuser:x:20002:20002::/:/bin/false\n";

// Resident memory of a process in KiB, 0 when it cannot be read.
long residentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

// flushRing for the identity probe's rings: opens of path, spelled so that
// only that probe sees them, until one gives its Opened line.
int flushIdentityRing(MonitorProcess& m, const std::string& path, int cpu) {
  for (int opens = 1; opens < 1000; ++opens) {
    const pid_t pid = runOpener({.path = path, .flags = O_WRONLY, .comm = "fam-flush", .cpu = cpu});
    if (pid <= 0) return 0;
    if (m.waitForLine("Opened: PID=" + std::to_string(pid) + " ", 2s)) return opens;
  }
  return 0;
}

class ReliabilityTest : public MonitorFixture {
 protected:
  void stormOfOpens(bool anyName);
};

TEST_F(ReliabilityTest, StormOfOpensFromMoreProcessesThanCpus) { stormOfOpens(false); }

// With the identity probe beside the text probe (every open its own
// record), each open gives one record, the identity probe's, and each has
// its line or is counted as lost, by CPU and by who and what.
TEST_F(ReliabilityTest, StormOfOpensWithBothProbes) { stormOfOpens(true); }

void ReliabilityTest::stormOfOpens(bool anyName) {
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  ASSERT_GT(cpus, 0);
  // The resident size is measured, in 4 KiB pages: where transparent huge
  // pages are always on, the heap's first touch of a fresh 2 MiB range
  // brings all of it at once, which says nothing about growth.
  MonitorProcess m({.config = std::string(anyName ? "any_name: true\nevery_open: true\n" : "") +
                              "monitored_files: [\"" + watched_ + "\"]\n",
                    .passwd = kPasswd,
                    .prepare = [] { return prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0) == 0; },
                    .wrapper = leanSanitizerWrapper()});
  ASSERT_TRUE(m.waitStarted());
  const auto probe = probeObjectIds();
  std::set<std::uint32_t> own = heldBy(std::to_string(m.pid()));
  std::erase_if(own, [&](std::uint32_t id) {
    return std::find(probe.begin(), probe.end(), id) == probe.end();
  });
  // Otherwise the check for leftovers below would prove nothing.
  EXPECT_FALSE(own.empty()) << "the running monitor holds no probe object";

  long early = 0;
  long late = 0;
  std::uint64_t opens = 0;
  {
    OpenLoad load(watched_, static_cast<int>(cpus) + 2, O_WRONLY, 20002);
    // The first second fills the rings, the buffers and the allocator's
    // arenas; from then on nothing should keep growing.
    std::this_thread::sleep_for(1s);
    early = residentKiB(m.pid());
    // A monitor that keeps up on a fast machine still meets full rings:
    // stopped for a moment, it reads none while the opens go on.
    kill(m.pid(), SIGSTOP);
    std::this_thread::sleep_for(500ms);
    kill(m.pid(), SIGCONT);
    std::this_thread::sleep_for(3500ms);
    late = residentKiB(m.pid());
    opens = load.stop();
  }
  // Losses at the end of the storm are noted only in front of each ring's
  // next record: one more from every CPU, once the monitor has caught up.
  for (int cpu : onlineCpus()) {
    const int flushed =
        anyName ? flushIdentityRing(m, scratch_ + "//watched", cpu) : flushRing(m, watched_, cpu);
    ASSERT_GT(flushed, 0) << "no line from CPU " << cpu;
    opens += static_cast<std::uint64_t>(flushed);
  }
  // The counts by who and what come within a second or so.
  if (anyName) std::this_thread::sleep_for(1500ms);
  ASSERT_GT(early, 0);
  RecordProperty("resident_kib_early", static_cast<int>(early));
  RecordProperty("resident_kib_late", static_cast<int>(late));
#if !defined(__SANITIZE_THREAD__)
  // Under the thread sanitizer its own shadow and history grow with every
  // record the threads pass on (on 15 CPUs by some 14 MiB in these four
  // seconds); the plain and address-sanitizer builds hold the bound.
  EXPECT_LE(late, early + 2048) << "resident memory grew from " << early << " KiB to " << late
                                << " KiB under a steady load";
#endif

  m.signal(SIGTERM);
  const int status = m.wait();
  EXPECT_TRUE(exitedWith(status, 0)) << status;

  const auto lines = m.rawLines();
  std::size_t alerts = 0;
  std::size_t bad = 0;
  for (const auto& l : lines) {
    if (!std::regex_match(l, monitorLineShape()) && ++bad <= 5)
      ADD_FAILURE() << "line of no known shape: " << l;
    if (l.find(" Event: PID=") != std::string::npos) ++alerts;
  }
  EXPECT_EQ(bad, 0u);
  // One line per access: with the identity probe, no Event line beside it.
  EXPECT_EQ(alerts > 0, !anyName);
  RecordProperty("alert_lines", static_cast<int>(alerts));
  const RecordTally tally = tallyRecords(m.messages());
  EXPECT_GT(tally.lossLines, 0u) << "no ring overflowed";
  EXPECT_EQ(tally.badLossLines, 0u);
  RecordProperty("records_lost", static_cast<int>(tally.lost));
  // Every open of the watched path has its line or is counted as lost.
  if (anyName) {
    EXPECT_GT(tally.opened, 0u);
    EXPECT_EQ(tally.opened + tally.lost, opens);
    EXPECT_EQ(tally.named, tally.lost) << "lost records not counted by who and what";
  } else {
    EXPECT_EQ(tally.alerts + tally.lost, opens);
  }
  EXPECT_EQ(m.messagesWith("Monitoring started. Ctrl+C to exit.").size(), 1u);
  EXPECT_EQ(m.messagesWith("Shutting down...").size(), 1u);

  const auto left = leftovers();
  EXPECT_TRUE(left.empty()) << left.size() << " probe objects left in the kernel";
}

// SIGTERM while the storm goes on, one opener a CPU and more: the monitor
// ends with status 0, its lines whole, "Shutting down..." once and last,
// and nothing of the probes left in the kernel. Detaching each program
// waits in the kernel for a grace period, longest under such a load; how
// long the monitor takes to end is measured by fam-bench-system shutdown.
TEST_F(ReliabilityTest, SignalDuringAStormEndsTheRunCleanly) {
  const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  ASSERT_GT(cpus, 0);
  for (const bool anyName : {false, true}) {
    SCOPED_TRACE(anyName ? "both probes" : "text probe");
    MonitorProcess m({.config = std::string(anyName ? "any_name: true\n" : "") +
                                "monitored_files: [\"" + watched_ + "\"]\n",
                      .passwd = kPasswd,
                      .wrapper = leanSanitizerWrapper()});
    ASSERT_TRUE(m.waitStarted());
    int status = -1;
    std::chrono::milliseconds toExit{};
    {
      OpenLoad load(watched_, static_cast<int>(cpus) + 2, O_WRONLY, 20002);
      // Long enough for the rings to fill and overflow.
      std::this_thread::sleep_for(1s);
      const auto t0 = std::chrono::steady_clock::now();
      m.signal(SIGTERM);
      status = m.wait();
      toExit = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - t0);
      (void)load.stop();
    }
    EXPECT_TRUE(exitedWith(status, 0)) << status;
    RecordProperty(anyName ? "signal_to_exit_ms_both_probes" : "signal_to_exit_ms",
                   static_cast<int>(toExit.count()));
    std::size_t bad = 0;
    for (const auto& l : m.rawLines()) {
      if (!std::regex_match(l, monitorLineShape()) && ++bad <= 5) {
        ADD_FAILURE() << "line of no known shape: " << l;
      }
    }
    EXPECT_EQ(bad, 0u);
    const auto msgs = m.messages();
    const RecordTally tally = tallyRecords(msgs);
    EXPECT_GT(anyName ? tally.opened : tally.alerts, 0u);
    EXPECT_EQ(m.messagesWith("Monitoring started. Ctrl+C to exit.").size(), 1u);
    EXPECT_EQ(m.messagesWith("Shutting down...").size(), 1u);
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.back(), "Shutting down...");
  }
  const auto left = leftovers();
  EXPECT_TRUE(left.empty()) << left.size() << " probe objects left in the kernel";
}

TEST_F(ReliabilityTest, SignalAtAnyMomentOfStartUpEndsTheRunCleanly) {
  const std::string config = "monitored_files: [\"" + watched_ + "\"]\n";
  // Start-up time on this machine, to spread the signals over all of
  // start-up: the loading of the probe, the attachment, the rings, the
  // moment signal handling comes into place. Only where they land depends
  // on it; nothing asserts a duration.
  std::chrono::microseconds startUp;
  {
    const auto t0 = std::chrono::steady_clock::now();
    MonitorProcess m({.config = config});
    ASSERT_TRUE(m.waitStarted());
    startUp = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - t0);
    m.signal(SIGTERM);
    ASSERT_TRUE(exitedWith(m.wait(), 0));
  }
  struct Moment {
    const char* name;
    double fraction;  // of the start-up time
    bool afterStarted;
  };
  const Moment moments[] = {
      {"at once", 0, false},           {"at 10%", 0.1, false},  {"at 30%", 0.3, false},
      {"at 50%", 0.5, false},          {"at 70%", 0.7, false},  {"at 85%", 0.85, false},
      {"at 95%", 0.95, false},         {"at 100%", 1.0, false}, {"once started", 0, true},
      {"soon after start", 0.1, true},
  };
  OpenLoad load(watched_, 2, O_WRONLY);
  int bySignal = 0;
  int clean = 0;
  for (int round = 0; round < 40; ++round) {
    const Moment& when = moments[round % std::size(moments)];
    const int signo = round % 3 == 0 ? SIGINT : SIGTERM;
    SCOPED_TRACE(std::string("round ") + std::to_string(round) + ", " + when.name + ", " +
                 (signo == SIGINT ? "SIGINT" : "SIGTERM"));
    MonitorProcess m({.config = config});
    if (when.afterStarted) {
      ASSERT_TRUE(m.waitStarted());
    }
    std::this_thread::sleep_for(
        std::chrono::duration_cast<std::chrono::microseconds>(startUp * when.fraction));
    m.signal(signo);
    const int status = m.wait();
    const auto shuttingDown = m.messagesWith("Shutting down...");
    if (WIFSIGNALED(status)) {
      // Only before signal handling is in place, and then by that signal.
      ASSERT_EQ(WTERMSIG(status), signo) << "status " << status;
      ASSERT_FALSE(when.afterStarted);
      ASSERT_TRUE(shuttingDown.empty());
      ++bySignal;
    } else {
      ASSERT_TRUE(exitedWith(status, 0)) << "status " << status;
      ASSERT_EQ(m.messagesWith("Monitoring started. Ctrl+C to exit.").size(), 1u);
      ASSERT_EQ(shuttingDown.size(), 1u);
      ++clean;
    }
    for (const auto& l : m.rawLines()) ASSERT_TRUE(std::regex_match(l, monitorLineShape())) << l;
  }
  EXPECT_GT(clean, 0);
  RecordProperty("ended_by_signal", bySignal);
  RecordProperty("ended_cleanly", clean);
  const auto left = leftovers();
  EXPECT_TRUE(left.empty()) << left.size() << " probe objects left in the kernel";
}

TEST_F(ReliabilityTest, MonitorRefusesAnOversizedScalarWithItsMessage) {
  // Just inside the size limit on config.yaml, so that the decoder meets it.
  MonitorProcess m({.config = "monitored_files: " + std::string((1 << 20) - 64, '1') + "x\n"});
  const int status = m.wait();
  EXPECT_TRUE(exitedWith(status, 1)) << status;
  std::string all;
  for (const auto& l : m.rawLines()) all += (all.empty() ? "" : "\n") + l;
  ASSERT_GE(all.size(), 20u);
  EXPECT_EQ(all.substr(20),
            "Failed to load config: parsing config: yaml: unmarshal errors:\n"
            "  line 1: cannot unmarshal !!str `1111111...` into []string");
}

}  // namespace
}  // namespace fam::test
