/*
 * Forks and execs a monitor program, collects what it writes on standard error, makes file opens
 * for it to report, and looks for kernel objects left behind. Standard error arrives by one of
 * three routes: a pipe that a reader thread turns into lines_ under mu_, a file that is read again
 * on request, or a caller's descriptor from which nothing is collected. The line queries pick
 * their source by whether stderrFile_ is set. reaped_ records that the child's status has been
 * taken, after which its pid is neither signalled nor waited for. In pipe mode the lines are
 * complete once wait() has joined the reader.
 */
#include "monitor_process.h"

#include <bpf/bpf.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <regex>
#include <set>
#include <sstream>

namespace fam::test {
namespace {

// Ten characters of date, a space, eight of time and a space make 20.
constexpr std::size_t kPrefix = 20;  // "YYYY/MM/DD HH:MM:SS "

// Whether a line's message, the part after the prefix, contains text.
bool saysInMessage(const std::string& line, const std::string& text) {
  // A line of 5 characters is searched from position 5, where only an empty text can match.
  return line.find(text, std::min(kPrefix, line.size())) != std::string::npos;
}

// For a forked child only: _exit skips the exit handlers and buffers copied from the runner. Until
// the dup2 in the constructor the text goes to the runner's standard error, and after it to the
// monitor's.
[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "test harness: %s: %s\n", what, std::strerror(errno));
  _exit(127);
}

}  // namespace

// An early return or a failed fork leaves pid_ at -1; then signal() does nothing, wait() returns
// -1 and running() is false.
MonitorProcess::MonitorProcess(MonitorOptions options) {
  workdir_ = makeTempDir();
  chmod(workdir_.c_str(), 0755);  // readable by an unprivileged monitor too
  if (options.config) writeFile(workdir_ + "/config.yaml", *options.config);
  // Comes after config.yaml is written, so setup can replace or remove that file.
  if (options.setup) options.setup(workdir_);
  std::string passwdPath;
  if (options.passwd) {
    passwdPath = workdir_ + "/passwd";
    writeFile(passwdPath, *options.passwd);
  }
  const bool ownNamespace = options.passwd.has_value() || options.prepare != nullptr;

  // The wrapper comes first and is what execvp starts; it receives the executable and its
  // arguments as its own arguments.
  std::vector<std::string> argv = options.wrapper;
  argv.push_back(options.executable.empty() ? FAM_EXECUTABLE : options.executable);
  argv.insert(argv.end(), options.args.begin(), options.args.end());

  int p[2] = {-1, -1};
  int errFd = -1;
  const bool collect = !options.stderrFd;
  if (options.stderrFd) {
    // The duplicate lets the close after the fork leave the caller's descriptor open.
    errFd = fcntl(*options.stderrFd, F_DUPFD_CLOEXEC, 0);
    if (errFd < 0) return;
  } else if (options.stderrFile) {
    stderrFile_ = *options.stderrFile;
    errFd = open(stderrFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (errFd < 0) return;
  } else {
    if (pipe2(p, O_CLOEXEC) != 0) return;
    // O_NONBLOCK belongs to the write end's open file description, so it survives the fork, the
    // dup2 and the exec, while the reader's end still blocks.
    if (options.slowNonBlockingStderr &&
        (fcntl(p[1], F_SETPIPE_SZ, 4096) < 0 || fcntl(p[1], F_SETFL, O_NONBLOCK) != 0)) {
      close(p[0]);
      close(p[1]);
      return;
    }
    errFd = p[1];
  }
  // Every signal blocked across the fork, so that one sent at once waits in
  // the child until the child has the default signal state below; an
  // ignored one would be lost while it still had the runner's.
  sigset_t all;
  sigset_t runner;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &runner);
  forkedAt_ = std::chrono::steady_clock::now();
  pid_ = fork();
  if (pid_ == 0) {
    // A runner started in the background by a shell ignores SIGINT and
    // SIGQUIT, and an exec keeps that: the monitor starts with none ignored.
    for (int sig = 1; sig < NSIG; ++sig) {
      // The dispositions of SIGKILL and SIGSTOP cannot be changed. The :: is needed because the
      // member signal(int) hides the library function.
      if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
    }
    if (ownNamespace) {
      if (unshare(CLONE_NEWNS) != 0) die("unshare");
      // A new mount namespace keeps the propagation of the old one. Where / is shared, the bind
      // over /etc/passwd would otherwise reach the whole machine.
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die("make private");
      if (!passwdPath.empty() &&
          mount(passwdPath.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) {
        die("bind passwd");
      }
      if (options.prepare && !options.prepare()) die("prepare");
    }
    if (options.anyCpu) {
      cpu_set_t all;
      CPU_ZERO(&all);
      for (unsigned i = 0; i < std::thread::hardware_concurrency(); ++i) CPU_SET(i, &all);
      // The mask survives the exec. A failure is ignored, and the monitor then keeps the mask it
      // inherited.
      sched_setaffinity(0, sizeof all, &all);
    }
    if (chdir(workdir_.c_str()) != 0) die("chdir");
    // The copy on descriptor 2 does not carry close-on-exec, so it outlives the exec while both
    // original pipe ends close there.
    dup2(errFd, STDERR_FILENO);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // Start with no signal blocked, whatever the test runner has; one sent
    // since the fork arrives now.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execvp(args[0], args.data());
    die("exec");
  }
  pthread_sigmask(SIG_SETMASK, &runner, nullptr);
  // While the runner held a write end, the reader would never see end of file and joining it would
  // hang.
  close(errFd);
  if (!collect) {
    // Nothing will ever be collected, so waitForLine() can give up at once instead of sitting out
    // its timeout.
    eof_ = true;
  } else if (stderrFile_.empty()) {
    // The descriptor is captured by value because p ends with the constructor; readLoop() owns it
    // from here and closes it.
    reader_ = std::thread(
        [this, fd = p[0], pause = options.slowNonBlockingStderr] { readLoop(fd, pause); });
  }
}

// The process must be gone before its working directory is removed. The second join matters when
// running() has already reaped the process, since wait() is then skipped and destroying a joinable
// thread would end the runner.
MonitorProcess::~MonitorProcess() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    wait();
  }
  if (reader_.joinable()) reader_.join();
  removeTree(workdir_);
}

// Splits the byte stream into lines and carries an unfinished one over to the next read: "ab\ncd"
// yields "ab" and keeps "cd" pending. The lock is taken only to hand over whole lines, not while
// reading.
void MonitorProcess::readLoop(int fd, std::optional<std::chrono::milliseconds> pause) {
  std::string pending;
  char buf[65536];
  for (;;) {
    if (pause) std::this_thread::sleep_for(*pause);
    // With a pause, a full 4096-byte pipe takes 16 reads of 256 bytes to empty, so the writer
    // keeps meeting a full pipe.
    const ssize_t n = read(fd, buf, pause ? 256 : sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of file comes when the last copy of the write end closes, including copies held by
    // processes the monitor started.
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    std::vector<std::string> whole;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      whole.push_back(pending.substr(start, nl - start));
    }
    pending.erase(0, start);
    if (!whole.empty()) {
      std::lock_guard lock(mu_);
      for (auto& l : whole) lines_.push_back(std::move(l));
      cv_.notify_all();
    }
  }
  close(fd);
  std::lock_guard lock(mu_);
  // The mark keeps an unfinished last line from passing for a whole one.
  if (!pending.empty()) lines_.push_back(pending + "[no newline]");
  eof_ = true;
  cv_.notify_all();
}

// Opens the file anew on each call. With "ab\ncd" and offset 0 it returns "ab" and moves offset to
// 3; the next call starts at "cd" and returns it once its newline is there.
std::vector<std::string> MonitorProcess::fileLinesFrom(std::size_t& offset) const {
  std::vector<std::string> out;
  std::ifstream in(stderrFile_, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  for (std::string line; std::getline(in, line);) {
    if (in.eof()) break;  // no newline yet: still being written
    offset += line.size() + 1;
    out.push_back(std::move(line));
  }
  return out;
}

// Collects the exit status without blocking and keeps it in status_ for wait(), because the kernel
// hands it out only once. A monitor that never started counts as reaped.
bool MonitorProcess::reapedNow() {
  if (pid_ <= 0) return true;
  if (!reaped_ && waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
  return reaped_;
}

// Each call searches from the first line, so a line that came before the call matches too.
bool MonitorProcess::waitForLine(const std::string& text, std::chrono::milliseconds timeout) {
  if (!stderrFile_.empty()) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t offset = 0;
    for (;;) {
      // Checked before the file is read: lines written just before the end are then still seen in
      // this last pass. The other way round they could be missed.
      const bool ended = reapedNow();
      for (const auto& l : fileLinesFrom(offset)) {
        if (saysInMessage(l, text)) return true;
      }
      if (ended || std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(500us);
    }
  }
  std::unique_lock lock(mu_);
  // Kept across wake-ups so that each line is tested once. On a match it stays on that line's
  // index; at end of file without a match it equals the line count, which makes the result false.
  std::size_t seen = 0;
  return cv_.wait_for(lock, timeout, [&] {
    for (; seen < lines_.size(); ++seen) {
      if (saysInMessage(lines_[seen], text)) return true;
    }
    return eof_;
  }) && seen < lines_.size();
}

std::vector<std::string> MonitorProcess::rawLines() {
  if (!stderrFile_.empty()) {
    std::size_t offset = 0;
    std::vector<std::string> lines = fileLinesFrom(offset);
    // Only after the process is reaped is an unfinished last line reported; before that it may
    // still be growing.
    if (reaped_) {
      std::ifstream in(stderrFile_, std::ios::binary);
      in.seekg(static_cast<std::streamoff>(offset));
      if (std::string rest; std::getline(in, rest) && !rest.empty()) {
        lines.push_back(rest + "[no newline]");
      }
    }
    return lines;
  }
  std::lock_guard lock(mu_);
  return lines_;
}

// A line shorter than the prefix is kept whole; from a longer one the first 20 characters are cut
// without checking that they are a date and time.
std::vector<std::string> MonitorProcess::messages() {
  std::vector<std::string> out;
  for (const auto& l : rawLines()) out.push_back(l.size() >= kPrefix ? l.substr(kPrefix) : l);
  return out;
}

std::vector<std::string> MonitorProcess::messagesWith(const std::string& text) {
  std::vector<std::string> out;
  for (auto& m : messages()) {
    if (m.find(text) != std::string::npos) out.push_back(std::move(m));
  }
  return out;
}

void MonitorProcess::signal(int signo) {
  // The kernel may give a reaped pid to another process, which must not get the signal.
  if (pid_ > 0 && !reaped_) kill(pid_, signo);
}

// May be called again: the stored status is returned once the process is reaped.
int MonitorProcess::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  if (!reaped_) {
    // A pidfd says at once when the process ends; without one (before Linux
    // 5.3) the wait polls.
    if (const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)); pidfd >= 0) {
      pollfd ended{.fd = pidfd, .events = POLLIN, .revents = 0};
      const auto deadline = std::chrono::steady_clock::now() + timeout;
      int ready = 0;
      do {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The time left is worked out anew after each interruption, so signals do not stretch the
        // timeout. It is held at 0 or more because poll takes a negative value as no limit.
        ready = poll(&ended, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
      } while (ready < 0 && errno == EINTR);
      close(pidfd);
      // On a timeout or a poll error the kill comes first, so that the blocking waitpid can
      // return.
      if (ready <= 0) kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
      reaped_ = true;
    }
  }
  if (!reaped_) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const pid_t r = waitpid(pid_, &status_, WNOHANG);
      if (r == pid_) break;
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    reaped_ = true;
  }
  if (reader_.joinable()) reader_.join();
  return status_;
}

// Forks twice so that a login uid is set in a process between the runner and the opener, and the
// runner's own stays as it was. The opener is a grandchild, so its pid comes back through the
// pipe. Failed opens do not change the result; -1 means that no pid arrived.
pid_t runOpener(const Opener& o) {
  int p[2];
  if (pipe(p) != 0) return -1;
  const pid_t parent = fork();
  if (parent == 0) {
    close(p[0]);
    if (o.parentLoginuid) {
      std::ofstream("/proc/self/loginuid") << *o.parentLoginuid;
    }
    const pid_t child = fork();
    if (child == 0) {
      // Groups go first and the uid last: once root is given up, the process may no longer change
      // its groups.
      if (setgroups(0, nullptr) != 0 || setresgid(o.gid, o.gid, o.gid) != 0 ||
          setresuid(o.uid, o.uid, o.uid) != 0) {
        _exit(2);
      }
      if (o.cpu) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(*o.cpu, &set);
        if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(5);
      }
      // The kernel keeps at most 15 bytes of the name.
      prctl(PR_SET_NAME, o.comm.c_str(), 0, 0, 0);
      const pid_t self = getpid();
      for (int i = 0; i < o.count; ++i) {
        const int fd = openat(AT_FDCWD, o.path.c_str(), o.flags, 0644);
        if (fd >= 0) close(fd);
      }
      if (write(p[1], &self, sizeof self) != sizeof self) _exit(3);
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 4);
  }
  // With its own write end closed, the runner reads end of file, not a hang, when the opener exits
  // before writing.
  close(p[1]);
  pid_t opener = -1;
  if (read(p[0], &opener, sizeof opener) != sizeof opener) opener = -1;
  close(p[0]);
  int status = 0;
  // The process in between waits for the opener, so all opens are over when this returns.
  waitpid(parent, &status, 0);
  return opener;
}

// Lives in a shared anonymous mapping made before the forks, so the runner and every load process
// see the same flag and counters.
struct OpenLoad::Shared {
  std::atomic<bool> stop{false};
  // One counter per process, written only by that process.
  std::atomic<std::uint64_t> opens[kMaxProcesses];
};

OpenLoad::OpenLoad(const std::string& path, int processes, int flags, std::uint32_t uid) {
  processes = std::min(processes, kMaxProcesses);
  sharedSize_ = sizeof(Shared);
  void* mem = mmap(nullptr, sharedSize_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  // shared_ stays null and no process is started; stop() then returns 0.
  if (mem == MAP_FAILED) return;
  shared_ = new (mem) Shared;
  for (int i = 0; i < processes; ++i) {
    // Set before the fork, so it cannot overwrite a count the child has begun.
    shared_->opens[i].store(0);
    const pid_t pid = fork();
    if (pid == 0) {
      // The uid serves as the gid too, and 0 keeps the runner's ids.
      if (uid != 0 && (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)) _exit(2);
      // Must follow the change of ids, because the kernel clears this setting when a process's
      // credentials change.
      prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
      prctl(PR_SET_NAME, "fam-load", 0, 0, 0);
      std::uint64_t n = 0;
      while (!shared_->stop.load(std::memory_order_relaxed)) {
        const int fd = openat(AT_FDCWD, path.c_str(), flags, 0644);
        if (fd >= 0) close(fd);
        // Counts calls that failed as well. Relaxed order is enough: the runner adds up the
        // counters only after the processes have ended.
        shared_->opens[i].store(++n, std::memory_order_relaxed);
      }
      _exit(0);
    }
    if (pid > 0) pids_.push_back(pid);
  }
}

OpenLoad::~OpenLoad() {
  stop();
  if (shared_ != nullptr) munmap(shared_, sharedSize_);
}

// All processes share one deadline of 10 seconds. The pid list is cleared at the end, so a second
// call, such as the destructor's, waits for nothing and returns 0.
std::uint64_t OpenLoad::stop() {
  if (shared_ == nullptr) return 0;
  shared_->stop.store(true);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (pid_t pid : pids_) {
    while (waitpid(pid, nullptr, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(1ms);
    }
  }
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < pids_.size(); ++i) total += shared_->opens[i].load();
  pids_.clear();
  return total;
}

// The timeout is checked only between rounds, so a call can outlast it by a round, whose wait for
// the line takes up to 2 seconds.
int flushRing(MonitorProcess& m, const std::string& path, int cpu,
              std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int opens = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    const pid_t pid = runOpener({.path = path, .flags = O_WRONLY, .comm = "fam-flush", .cpu = cpu});
    if (pid <= 0) return 0;
    ++opens;
    // Only the last open's line says that the ring has been read up to it:
    // an earlier open's record, if it fitted, comes before it.
    if (m.waitForLine("Event: PID=" + std::to_string(pid) + " ", 2s)) return opens;
  }
  return 0;
}

std::vector<std::string> leanSanitizerWrapper() {
#if defined(__SANITIZE_ADDRESS__)
  const char* inherited = std::getenv("ASAN_OPTIONS");
  // Added after the inherited options, so that these two settings win over earlier ones of the
  // same name.
  return {"env", std::string("ASAN_OPTIONS=") + (inherited ? inherited : "") +
                     ":quarantine_size_mb=0:detect_stack_use_after_return=0"};
#else
  return {};
#endif
}

// The date and time stand before the outer group and so apply to every alternative; a new kind of
// line belongs inside that group. The pattern has no anchors, so checking a whole line takes
// regex_match. The user part accepts "UID=5 (5 (name))" and "UID=0 (0 (root) [Login: 5 (name)])".
const std::regex& monitorLineShape() {
  static const std::regex shape(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"
      R"((Event: PID=\d+ UID=\d+ \(\d+ \([^)]*\)( \[Login: \d+ \([^)]*\)\])?\) CMD=\S* FILE=\S+ )"
      R"(FLAGS=[0-9a-f]{8}( ERROR=E[A-Z0-9]+)?)"
      R"(|Opened: PID=\d+ UID=\d+ \(\d+ \([^)]*\)( \[Login: \d+ \([^)]*\)\])?\) CMD=\S* (EXE=\S+ )?FILE=\S+ )"
      R"(AS=\S+ FLAGS=[0-9a-f]{8}( FLAGS_FROM=file)?)"
      R"(|Refused: PID=\d+ UID=\d+ \(\d+ \([^)]*\)( \[Login: \d+ \([^)]*\)\])?\) CMD=\S* (EXE=\S+ )?FILE=\S+ )"
      R"(AS=\S+ FLAGS=[0-9a-f]{8} ERROR=E[A-Z0-9]+)"
      R"(|Repeated: PID=\d+ UID=\d+ \(\d+ \([^)]*\)( \[Login: \d+ \([^)]*\)\])?\) CMD=\S* (EXE=\S+ )?FILE=\S+ )"
      R"((AS=\S+ )?FLAGS=[0-9a-f]{8}( FLAGS_FROM=file| ERROR=E[A-Z0-9]+)? COUNT=\d+)"
      R"(|Lost: (PID=\d+ UID=\d+ \(\d+ \([^)]*\)\) CMD=\S* |UID=\d+ \([^)]*\) )?)"
      R"((FILE=\S* ACCESS=[a-z]+ )?COUNT=\d+)"
      R"(|Decoding event: EOF \(\d+ records lost on CPU \d+\))"
      R"(|Perf ring: \d+ pages \(\d+ KiB\) per CPU(, reduced from \d+ for lack of locked memory)?)"
      R"(|Identity probe: (file layer \(.*\)|system call exits, (typed|helper) reads)"
      R"(( \([a-z ,]+ refused: .*\))*))"
      R"(|Watching .+: (file|directory|tree \(directory\)|missing \([a-z ]+\)(, reported once created)?))"
      R"(|Health: lines=\d+ events=\d+ opened=\d+ refused=\d+ repeated=\d+ changed=\d+ losses=\d+ warnings=\d+ )"
      R"(records=\d+ lost=\d+ folded=\d+ ring_max=\d+\.\d% cpu=\d+\.\d{3}s)"
      R"(|Monitoring started\. Ctrl\+C to exit\.|Shutting down\.\.\.|Configuration reloaded\.))");
  return shape;
}

// The leading space keeps a name from matching the tail of a longer one, and means that a field at
// the very start is not found. For PID in "Event: PID=7 UID=0" the space is at 6, the value starts
// at 6 + 3 + 2 = 11 and ends before the space at 12.
std::string lineField(const std::string& line, const std::string& name) {
  const auto at = line.find(" " + name + "=");
  if (at == std::string::npos) return {};
  const auto start = at + name.size() + 2;
  // For the last field find gives npos, and the huge length makes substr run to the end of the
  // line.
  return line.substr(start, line.find(' ', start) - start);
}

// Expects messages without the date and time, since it tests how they start. A Repeated or Lost
// line must carry a numeric COUNT, or std::stoull throws.
RecordTally tallyRecords(const std::vector<std::string>& messages) {
  static const std::regex loss(R"(Decoding event: EOF \((\d+) records lost on CPU \d+\))");
  RecordTally t;
  for (const auto& msg : messages) {
    if (msg.starts_with("Event: PID=")) ++t.alerts;
    if (msg.starts_with("Opened: PID=")) ++t.opened;
    if (msg.starts_with("Repeated: PID=")) t.repeated += std::stoull(lineField(msg, "COUNT"));
    if (msg.starts_with("Lost: ")) t.named += std::stoull(lineField(msg, "COUNT"));
    if (!msg.starts_with("Decoding event: ")) continue;
    std::smatch match;
    // "Decoding event: EOF (12 records lost on CPU 3)" adds 12 to lost and 1 to lossLines.
    if (std::regex_match(msg, match, loss)) {
      ++t.lossLines;
      t.lost += std::stoull(match[1].str());
    } else {
      ++t.badLossLines;
    }
  }
  return t;
}

std::uint32_t ownLoginuid() {
  std::ifstream in("/proc/self/loginuid");
  // The kernel's value for a login uid that is not set; it also stands when the file cannot be
  // opened.
  std::uint64_t v = 4294967295u;
  in >> v;
  return static_cast<std::uint32_t>(v);
}

TracefsMount::TracefsMount() {
  std::ifstream mounts("/proc/mounts");
  for (std::string line; std::getline(mounts, line);) {
    // The spaces on both sides make the mount point match as a whole field.
    if (line.find(" /sys/kernel/tracing tracefs ") != std::string::npos) return;
  }
  // Set only by a mount made here, so the destructor leaves one that was already there alone.
  mounted_ = mount("nodev", "/sys/kernel/tracing", "tracefs", 0, nullptr) == 0;
}

TracefsMount::~TracefsMount() {
  // The lazy unmount succeeds even while something still has a file open there.
  if (mounted_) umount2("/sys/kernel/tracing", MNT_DETACH);
}

std::vector<std::uint32_t> probeObjectIds() {
  std::vector<std::uint32_t> ids;
  // Each call stores the next higher id and fails after the last one, which ends the loop.
  for (std::uint32_t id = 0; bpf_prog_get_next_id(id, &id) == 0;) {
    const int fd = bpf_prog_get_fd_by_id(id);
    // The object can be freed between the listing and this call; it is then passed over.
    if (fd < 0) continue;
    bpf_prog_info info{};
    std::uint32_t len = sizeof info;
    if (bpf_obj_get_info_by_fd(fd, &info, &len) == 0 && std::string(info.name) == "trace_openat") {
      ids.push_back(id);
    }
    close(fd);
  }
  for (std::uint32_t id = 0; bpf_map_get_next_id(id, &id) == 0;) {
    const int fd = bpf_map_get_fd_by_id(id);
    if (fd < 0) continue;
    bpf_map_info info{};
    std::uint32_t len = sizeof info;
    if (bpf_obj_get_info_by_fd(fd, &info, &len) == 0) {
      const std::string name = info.name;
      // Programs and maps are numbered separately, so the top bit tells them apart: map 5 becomes
      // 0x80000005 and program 5 stays 5. The kernel keeps 15 characters of a name, the length of
      // both names here.
      if (name == "target_hashes_m" || name == "ignore_uids_map") ids.push_back(id | 0x80000000u);
    }
    close(fd);
  }
  return ids;
}

// The probe objects that a live process holds descriptors of, in the
// encoding of probeObjectIds().
std::set<std::uint32_t> heldBy(const std::string& pidDir) {
  std::set<std::uint32_t> ids;
  const std::string dir = "/proc/" + pidDir + "/fdinfo";
  DIR* d = opendir(dir.c_str());
  // A process that has ended has no directory any more and so holds nothing.
  if (d == nullptr) return ids;
  while (dirent* ent = readdir(d)) {
    std::ifstream in(dir + "/" + ent->d_name);
    for (std::string line; std::getline(in, line);) {
      // stoul skips the tab between the colon and the number.
      if (line.starts_with("prog_id:"))
        ids.insert(static_cast<std::uint32_t>(std::stoul(line.substr(8))));
      if (line.starts_with("map_id:")) {
        ids.insert(static_cast<std::uint32_t>(std::stoul(line.substr(7))) | 0x80000000u);
      }
    }
  }
  closedir(d);
  return ids;
}

namespace {

std::set<std::uint32_t> heldByAnyProcess() {
  std::set<std::uint32_t> ids;
  DIR* d = opendir("/proc");
  if (d == nullptr) return ids;
  while (dirent* ent = readdir(d)) {
    // Only the directories of processes have names that start with a digit.
    if (ent->d_name[0] < '0' || ent->d_name[0] > '9') continue;
    ids.merge(heldBy(ent->d_name));
  }
  closedir(d);
  return ids;
}

}  // namespace

// Looks up to 500 times, 10 ms apart, so about 5 seconds plus the time of the scans, and returns
// as soon as nothing new is left.
std::vector<std::uint32_t> probeObjectsLeftSince(const std::vector<std::uint32_t>& before) {
  const std::set<std::uint32_t> earlier(before.begin(), before.end());
  std::vector<std::uint32_t> left;
  for (int i = 0; i < 500; ++i) {
    left.clear();
    for (std::uint32_t id : probeObjectIds()) {
      if (!earlier.contains(id)) left.push_back(id);
    }
    if (left.empty()) return left;
    // Reading every process's descriptors is slow, so it is done only in rounds 49, 99 and so on.
    // The last round, 499, is one of them, so the list returned at the end has had the held
    // objects taken out.
    if (i % 50 == 49) {
      const auto held = heldByAnyProcess();
      std::erase_if(left, [&](std::uint32_t id) { return held.contains(id); });
      if (left.empty()) return left;
    }
    std::this_thread::sleep_for(10ms);
  }
  return left;
}

}  // namespace fam::test
