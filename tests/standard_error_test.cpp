// The monitor's standard error at its worst, through the real executable: a
// pipe that nobody reads, one whose reader is gone, a file system out of
// space. A signal still ends the monitor with status 0, no line is left
// half-written before another, and every open either has its line or is
// counted lost.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fd.h"
#include "monitor_process.h"

namespace fam::test {
namespace {

// The write calls a process has made, failed ones included; 0 once it has
// ended.
std::uint64_t writeCalls(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  for (std::string key; in >> key;) {
    std::uint64_t value = 0;
    in >> value;
    if (key == "syscw:") return value;
  }
  return 0;
}

// Whether the main thread of pid has SIGINT and SIGTERM blocked: the
// monitor then takes them itself, and from then on must end with status 0.
// Before its exec the child still runs this test's program, with every
// signal blocked across the fork: that is not the monitor's doing. Nor is
// the C library's own block of every signal while pthread_create() makes a
// thread (the monitor maps its rings on one early in start-up): that mask
// holds the library's reserved real-time signals, which no mask a program
// sets can hold, and a signal sent in it ends the monitor once it is lifted.
bool signalsBlocked(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  std::error_code error;
  if (std::filesystem::read_symlink(dir + "/exe", error) ==
      std::filesystem::read_symlink("/proc/self/exe", error)) {
    return false;
  }
  std::ifstream in(dir + "/status");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("SigBlk:")) continue;
    const std::uint64_t mask = std::stoull(line.substr(7), nullptr, 16);
    const std::uint64_t both = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
    // glibc's SIGCANCEL (32) and SIGSETXID (33), below SIGRTMIN.
    const std::uint64_t reserved = (1ull << 31) | (1ull << 32);
    return (mask & both) == both && (mask & reserved) == 0;
  }
  return false;
}

// Reads fd until what was read contains text; false on timeout or end.
bool readUntil(int fd, const std::string& text, std::chrono::milliseconds timeout = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string seen;
  char buf[4096];
  while (seen.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) return false;
    if (n > 0) seen.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// Waits, within a generous bound, until cond holds.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds bound = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class StandardErrorTest : public MonitorFixture {
 protected:
  std::string config() const { return "monitored_files: [\"" + watched_ + "\"]\n"; }
  void expectNothingLeft() {
    const auto left = leftovers();
    EXPECT_TRUE(left.empty()) << left.size() << " probe objects left in the kernel";
  }
};

// Standard error a FIFO that nobody reads, and a signal while a line waits
// on it: in the event loop, with thousands of alerts behind the one being
// written, or on the main thread, whose start line does not fit.
struct FullPipeCase {
  const char* name;
  int signo;
  bool atStart;
  friend void PrintTo(const FullPipeCase& c, std::ostream* os) { *os << c.name; }
};

class FullPipeTest : public StandardErrorTest,
                     public ::testing::WithParamInterface<FullPipeCase> {};

TEST_P(FullPipeTest, SignalEndsTheMonitorWithStatusZero) {
  const FullPipeCase& c = GetParam();
  const std::string fifo = scratch_ + "/stderr";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const Fd reader(open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader);
  const Fd writer(open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(writer);
  if (c.atStart) {
    // One page, nearly full: the ring size line and the watched path's
    // still fit, the start line no more.
    ASSERT_EQ(fcntl(writer.get(), F_SETPIPE_SZ, 4096), 4096);
    const std::size_t watchedLine = std::string("YYYY/MM/DD HH:MM:SS Watching : file\n").size();
    const std::string fill(4096 - 80 - watchedLine - watched_.size(), 'x');
    ASSERT_EQ(write(writer.get(), fill.data(), fill.size()), static_cast<ssize_t>(fill.size()));
  }
  MonitorProcess m({.config = config(), .stderrFd = writer.get()});
  if (c.atStart) {
    ASSERT_TRUE(eventually([&] { return signalsBlocked(m.pid()) || !m.running(); }));
  } else {
    ASSERT_TRUE(readUntil(reader.get(), "Monitoring started. Ctrl+C to exit.\n"));
    // From here on nobody reads. The pipe holds some 500 alert lines.
    runOpener({.path = watched_, .flags = O_WRONLY, .count = 3000, .cpu = 0});
    ASSERT_TRUE(eventually([&] {
      pollfd pfd{writer.get(), POLLOUT, 0};
      return poll(&pfd, 1, 0) == 0;
    })) << "the pipe never filled";
  }
  ASSERT_TRUE(m.running());
  m.signal(c.signo);
  // Within two seconds; the bound here is generous, and a monitor still
  // running after it is killed and fails the test.
  const int status = m.wait(10s);
  EXPECT_TRUE(exitedWith(status, 0)) << status;
  expectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(Cases, FullPipeTest,
                         ::testing::Values(FullPipeCase{"AlertsSIGTERM", SIGTERM, false},
                                           FullPipeCase{"AlertsSIGINT", SIGINT, false},
                                           FullPipeCase{"StartLineSIGTERM", SIGTERM, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// As with `monitor 2>&1 | head -n3`: the reader exits, and the monitor's
// writes fail with EPIPE instead of ending it with SIGPIPE.
TEST_F(StandardErrorTest, ReaderGoneLosesLinesAndMonitoringGoesOn) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  Fd reader(p[0]);
  Fd writer(p[1]);
  MonitorProcess m({.config = config(), .stderrFd = writer.get()});
  writer.reset();  // the monitor holds the only write end
  ASSERT_TRUE(readUntil(reader.get(), "Monitoring started. Ctrl+C to exit.\n"));
  const pid_t first = runOpener({.path = watched_, .flags = O_WRONLY, .cpu = 0});
  ASSERT_TRUE(readUntil(reader.get(), "Event: PID=" + std::to_string(first) + " "));
  reader.reset();
  // Twice: opens until the monitor has tried to write their lines.
  for (int round = 0; round < 2; ++round) {
    const std::uint64_t before = writeCalls(m.pid());
    ASSERT_TRUE(eventually([&] {
      runOpener({.path = watched_, .flags = O_WRONLY, .count = 10, .cpu = 0});
      return writeCalls(m.pid()) > before || !m.running();
    })) << "round "
        << round;
    ASSERT_TRUE(m.running()) << "round " << round << ": status " << m.wait(0ms);
  }
  m.signal(SIGTERM);
  const int status = m.wait(10s);
  EXPECT_TRUE(exitedWith(status, 0)) << status;
  expectNothingLeft();
}

// A tmpfs of 64 KiB on dir for the life of the guard.
class SmallTmpfs {
 public:
  explicit SmallTmpfs(const std::string& dir) : dir_(dir) {
    mounted_ = mkdir(dir.c_str(), 0755) == 0 &&
               mount("fam-test", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") == 0;
  }
  ~SmallTmpfs() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// Fills the file system of path with a file there, to the last block.
void fill(const std::string& path) {
  const Fd f(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  const std::string block(4096, 'f');
  while (write(f.get(), block.data(), block.size()) > 0) {
  }
}

// Until the monitor's log stops growing and its writes are tried again and
// again: it waits for room. A bounded wait, no timing asserted.
bool waitsForRoom(MonitorProcess& m, const std::string& log) {
  off_t size = -1;
  std::uint64_t callsAtSize = 0;
  return eventually([&] {
    struct stat st {};
    stat(log.c_str(), &st);
    const std::uint64_t calls = writeCalls(m.pid());
    if (st.st_size != size) {
      size = st.st_size;
      callsAtSize = calls;
    }
    return calls >= callsAtSize + 5;
  });
}

// A monitor's log on a small file system, read by the test as it grows and
// emptied whenever the monitor waits for room. The monitor writes on at its
// own offset, and the hole before it takes no space.
class DrainedLog {
 public:
  DrainedLog(std::string path, pid_t monitor) : path_(std::move(path)), monitor_(monitor) {
    struct stat st {};
    stat(path_.c_str(), &st);
    offset_ = st.st_size;
  }

  // Reads what came since the last step; empties the file if nothing came
  // while the monitor tried to write again and again.
  void step() {
    const std::uint64_t calls = writeCalls(monitor_);
    const Fd f(open(path_.c_str(), O_RDWR | O_CLOEXEC));
    if (!f) return;
    char buf[65536];
    bool grew = false;
    for (ssize_t n; (n = pread(f.get(), buf, sizeof buf, offset_)) > 0;) {
      offset_ += n;
      rest_.append(buf, static_cast<std::size_t>(n));
      grew = true;
    }
    for (std::size_t nl; (nl = rest_.find('\n')) != std::string::npos; rest_.erase(0, nl + 1)) {
      lines_.push_back(rest_.substr(0, nl));
    }
    if (grew) {
      callsAtGrowth_ = calls;
    } else if (calls >= callsAtGrowth_ + 5 && ftruncate(f.get(), 0) == 0) {
      callsAtGrowth_ = calls;
      ++emptied_;
    }
  }
  bool saw(const std::string& text) const {
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
  const std::vector<std::string>& lines() const { return lines_; }
  int emptied() const { return emptied_; }

 private:
  std::string path_;
  pid_t monitor_;
  off_t offset_ = 0;
  std::string rest_;
  std::vector<std::string> lines_;
  std::uint64_t callsAtGrowth_ = 0;
  int emptied_ = 0;
};

TEST_F(StandardErrorTest, FullFileSystemIsWaitedOutAndEveryLineIsWhole) {
  const std::string dir = scratch_ + "/small";
  const SmallTmpfs fs(dir);
  ASSERT_TRUE(fs.mounted()) << "cannot mount a tmpfs";
  const std::string log = dir + "/monitor.log";
  const std::string filler = dir + "/filler";
  MonitorProcess m({.config = config(), .stderrFile = log});
  ASSERT_TRUE(m.waitStarted());
  // Full but for the rest of the log's last page: the lines that fit there
  // go out, the next is cut short by the lack of space.
  fill(filler);
  constexpr int kOpens = 200;
  const pid_t opener = runOpener({.path = watched_, .flags = O_WRONLY, .count = kOpens, .cpu = 0});
  ASSERT_TRUE(waitsForRoom(m, log));
  ASSERT_EQ(unlink(filler.c_str()), 0);
  const int flushed = flushRing(m, watched_, 0);
  ASSERT_GT(flushed, 0);
  const auto lines = m.rawLines();
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, monitorLineShape())) << l;
  EXPECT_EQ(m.messagesWith("Event: PID=" + std::to_string(opener) + " ").size(),
            static_cast<std::size_t>(kOpens));
  const auto tally = tallyRecords(m.messages());
  EXPECT_EQ(tally.alerts + tally.lost, static_cast<std::uint64_t>(kOpens + flushed));

  // A storm while the file system is full: the ring holds what it can and
  // the kernel counts the rest, which the loss line tells once there is room.
  DrainedLog drained(log, m.pid());
  fill(filler);
  constexpr int kStorm = 3000;
  runOpener({.path = watched_, .flags = O_WRONLY, .count = kStorm, .cpu = 0});
  ASSERT_TRUE(waitsForRoom(m, log));
  ASSERT_EQ(unlink(filler.c_str()), 0);
  int flushes = 0;
  std::string last;
  auto nextFlush = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually(
      [&] {
        drained.step();
        if (!last.empty() && drained.saw(last)) return true;
        if (std::chrono::steady_clock::now() >= nextFlush) {
          const pid_t pid =
              runOpener({.path = watched_, .flags = O_WRONLY, .comm = "fam-flush", .cpu = 0});
          last = "Event: PID=" + std::to_string(pid) + " ";
          ++flushes;
          nextFlush = std::chrono::steady_clock::now() + 2s;
        }
        return false;
      },
      60s));
  EXPECT_GT(drained.emptied(), 0) << "the log never filled the file system again";
  std::vector<std::string> messages;
  for (const auto& l : drained.lines()) {
    EXPECT_TRUE(std::regex_match(l, monitorLineShape())) << l;
    messages.push_back(l.substr(std::min<std::size_t>(20, l.size())));
  }
  const auto storm = tallyRecords(messages);
  EXPECT_GT(storm.lost, 0u) << "the ring never overflowed";
  EXPECT_EQ(storm.alerts + storm.lost, static_cast<std::uint64_t>(kStorm + flushes));

  // Full again, and a signal while the monitor waits for room.
  fill(filler);
  runOpener({.path = watched_, .flags = O_WRONLY, .count = kOpens, .cpu = 0});
  ASSERT_TRUE(waitsForRoom(m, log));
  m.signal(SIGTERM);
  const int status = m.wait(10s);
  EXPECT_TRUE(exitedWith(status, 0)) << status;
  unlink(filler.c_str());
  expectNothingLeft();
}

}  // namespace
}  // namespace fam::test
