// Runs the real monitor executable in a temporary working directory and
// collects what it writes on standard error; starts processes that open
// files with chosen ids.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <unistd.h>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "temp_dir.h"

namespace fam::test {

using namespace std::chrono_literals;

struct MonitorOptions {
  // Contents of config.yaml; nullopt writes no file.
  std::optional<std::string> config = "";
  // When set, the monitor runs in a mount namespace of its own in which this
  // text is /etc/passwd, so that user names are the test's own.
  std::optional<std::string> passwd;
  // Run in the child (in its own mount namespace) before exec.
  std::function<bool()> prepare;
  // Run on the working directory before the monitor starts, to put there
  // what config cannot describe (a named pipe, a link).
  std::function<void(const std::string& workdir)> setup;
  // Put before the executable, as in {"setpriv", "--reuid=65534", ...}.
  std::vector<std::string> wrapper;
  // Standard error as a one-page pipe whose write end is non-blocking, the
  // way a monitor can inherit it, read a little at a time with this pause
  // before each read: the monitor's writes meet a full pipe.
  std::optional<std::chrono::milliseconds> slowNonBlockingStderr;
  // Standard error into this file, made afresh, instead of a pipe that a
  // thread reads as the lines come: for long runs whose many lines nothing
  // should compete with. The lines are read from the file when asked for.
  std::optional<std::string> stderrFile;
  // Standard error onto a duplicate of this descriptor, which the test keeps
  // and reads itself, or leaves unread: no lines are collected.
  std::optional<int> stderrFd;
  // The monitor executable to run; empty for this build's.
  std::string executable;
  // Its arguments, after its name.
  std::vector<std::string> args;
  // Lets the monitor run on every CPU even where the caller is pinned to one.
  bool anyCpu = false;
};

class MonitorProcess {
 public:
  explicit MonitorProcess(MonitorOptions options = {});
  ~MonitorProcess();
  MonitorProcess(const MonitorProcess&) = delete;
  MonitorProcess& operator=(const MonitorProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::string& workdir() const { return workdir_; }
  // When the monitor's process was forked.
  std::chrono::steady_clock::time_point forkedAt() const { return forkedAt_; }

  // Waits until a line's message (the part after the date-time prefix)
  // contains text; false on timeout or when the monitor ended first.
  bool waitForLine(const std::string& text, std::chrono::milliseconds timeout = 15s);
  // Waits until the monitor says it is monitoring.
  bool waitStarted() { return waitForLine("Monitoring started. Ctrl+C to exit."); }

  // Every whole line so far, prefix included.
  std::vector<std::string> rawLines();
  // The message part of every line so far.
  std::vector<std::string> messages();
  // Messages that contain text.
  std::vector<std::string> messagesWith(const std::string& text);

  void signal(int signo);
  // Whether the process has not ended yet.
  bool running() { return !reapedNow(); }
  // Waits for the process to end (killing it after the timeout) and returns
  // its wait status; waits for standard error to be drained as well.
  int wait(std::chrono::milliseconds timeout = 20s);

 private:
  void readLoop(int fd, std::optional<std::chrono::milliseconds> pause);
  // The whole lines of the standard error file from offset on; offset moves
  // past them.
  std::vector<std::string> fileLinesFrom(std::size_t& offset) const;
  bool reapedNow();

  std::string workdir_;
  std::string stderrFile_;
  std::chrono::steady_clock::time_point forkedAt_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool eof_ = false;
};

// One open made from a child process with chosen ids.
struct Opener {
  std::string path;
  int flags = 0;  // O_RDONLY
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  // The login uid of the opener's parent, if it should be set.
  std::optional<std::uint32_t> parentLoginuid;
  // The opening thread's command name.
  std::string comm = "fam-opener";
  int count = 1;
  // The CPU to open from; any when unset.
  std::optional<int> cpu;
};

// Makes the opens and waits for them; returns the opening process's pid.
pid_t runOpener(const Opener& opener);

// Processes that open a path in a tight loop until stopped, each counting
// the openat calls it made.
class OpenLoad {
 public:
  static constexpr int kMaxProcesses = 1024;
  OpenLoad(const std::string& path, int processes, int flags = 0, std::uint32_t uid = 0);
  ~OpenLoad();
  OpenLoad(const OpenLoad&) = delete;
  OpenLoad& operator=(const OpenLoad&) = delete;
  // Asks every process to stop before its next open, waits for them, and
  // returns the openat calls they made in all. A process that does not stop
  // within seconds is killed, and then the count may be one off.
  std::uint64_t stop();

 private:
  struct Shared;
  std::vector<pid_t> pids_;
  Shared* shared_ = nullptr;
  std::size_t sharedSize_ = 0;
};

// Makes one more record on a CPU's ring, an open of path from that CPU, and
// waits for its line. The kernel notes a loss in front of the next record
// that fits into the ring, so afterwards every loss on that CPU has its
// line. While the ring is still too full to take the record, the open is
// made again. Returns the opens made (each gives a line or is counted as
// lost), or 0 when none gave a line in time.
int flushRing(MonitorProcess& m, const std::string& path, int cpu,
              std::chrono::milliseconds timeout = 30s);

// What a monitor's lines tell about records: alert and Opened lines, and the records
// that loss lines ("Decoding event: EOF (N records lost on CPU C)") count.
struct RecordTally {
  std::uint64_t alerts = 0;
  std::uint64_t opened = 0;    // Opened lines
  std::uint64_t repeated = 0;  // the opens that Repeated lines count
  std::uint64_t named = 0;     // the records that Lost lines count by who and what
  std::uint64_t lost = 0;
  std::uint64_t lossLines = 0;
  std::uint64_t badLossLines = 0;  // "Decoding event: " lines of any other shape
};
RecordTally tallyRecords(const std::vector<std::string>& messages);

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif

// A wrapper that, in a build for the address sanitizer, runs the monitor
// without the sanitizer's quarantine of freed memory and fake stack frames,
// which make it grow and slow it down for reasons of their own; nothing in
// other builds.
std::vector<std::string> leanSanitizerWrapper();

// Every line, prefix included, that a monitor with a good configuration may
// write while it runs.
const std::regex& monitorLineShape();

// This process's login uid, which children inherit.
std::uint32_t ownLoginuid();

// Mounts the tracing file system for a test where it is missing, and
// unmounts it again afterwards; the monitor itself never mounts anything.
class TracefsMount {
 public:
  TracefsMount();
  ~TracefsMount();
  TracefsMount(const TracefsMount&) = delete;
  TracefsMount& operator=(const TracefsMount&) = delete;

 private:
  bool mounted_ = false;
};

// Kernel ids of the probe's programs and maps that exist now, to tell a
// leftover of a run from objects that were there before it.
std::vector<std::uint32_t> probeObjectIds();

// The kernel objects (in probeObjectIds()'s encoding) that the process whose
// /proc directory name is pidDir holds descriptors of.
std::set<std::uint32_t> heldBy(const std::string& pidDir);

// The probe objects made since before was taken that outlive every monitor
// a test started. The kernel frees objects a little after their last
// descriptor closes, so this waits a while before it calls them left over.
// Objects that another live process holds are that process's own: a monitor
// that somebody else runs on the same machine.
std::vector<std::uint32_t> probeObjectsLeftSince(const std::vector<std::uint32_t>& before);

// Pins the calling process to cpu and names it comm: what a child of a
// test does first.
inline void pinAndName(int cpu, const std::string& comm) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
  prctl(PR_SET_NAME, comm.c_str());
}

// Runs fn in a child pinned to cpu under the command name comm, and gives
// back what it returned through a pipe: fallback where the child ended
// without saying.
template <class T, class Fn>
T runInChild(int cpu, const std::string& comm, Fn fn, T fallback) {
  static_assert(std::is_trivially_copyable_v<T>);
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return fallback;
  const pid_t pid = fork();
  if (pid < 0) {
    close(pipeFds[0]);
    close(pipeFds[1]);
    return fallback;
  }
  if (pid == 0) {
    close(pipeFds[0]);
    pinAndName(cpu, comm);
    const T result = fn();
    (void)!write(pipeFds[1], &result, sizeof result);
    _exit(0);
  }
  close(pipeFds[1]);
  T result = fallback;
  if (read(pipeFds[0], &result, sizeof result) != sizeof result) result = fallback;
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return result;
}

// This process's executable, as the kernel names it in /proc/self/exe: the
// EXE= of an Opened line of this process or of a child it forked.
inline std::string ownExecutable() {
  std::array<char, 4096> path{};
  const ssize_t n = readlink("/proc/self/exe", path.data(), path.size() - 1);
  return n > 0 ? std::string(path.data(), static_cast<std::size_t>(n)) : std::string();
}

// The value of the field NAME=... of an alert line, up to the next space;
// empty where the line has none.
std::string lineField(const std::string& line, const std::string& name);

// Whether a wait status says the process exited with that code.
inline bool exitedWith(int status, int code) {
  return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

// For tests that run the monitor: root, the tracing file system, a scratch
// directory that an unprivileged opener can reach with a world-writable
// file in it, and the probe objects that existed before the test.
class MonitorFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the monitor loads eBPF programs, which needs root";
    before_ = probeObjectIds();
    scratch_ = makeTempDir();
    chmod(scratch_.c_str(), 0755);
    watched_ = scratch_ + "/watched";
    std::ofstream(watched_) << "x";
    chmod(watched_.c_str(), 0666);
  }
  void TearDown() override {
    if (!scratch_.empty()) removeTree(scratch_);
  }
  // Probe objects made during the test that nothing holds any more.
  std::vector<std::uint32_t> leftovers() { return probeObjectsLeftSince(before_); }

  TracefsMount tracefs_;
  std::vector<std::uint32_t> before_;
  std::string scratch_;
  std::string watched_;
};

// MonitorFixture for a test that starts one monitor into monitor_: it is
// stopped with SIGTERM at the end and must exit with status 0.
class RunningMonitorFixture : public MonitorFixture {
 protected:
  void TearDown() override {
    if (monitor_) {
      monitor_->signal(SIGTERM);
      EXPECT_TRUE(exitedWith(monitor_->wait(), 0));
      monitor_.reset();
    }
    MonitorFixture::TearDown();
  }

  std::unique_ptr<MonitorProcess> monitor_;
};

}  // namespace fam::test
