// No open is hidden by a flood, through the real executable with any_name
// on: tight loops of opens of one watched file on every CPU but one, with
// short-lived processes of another user opening a second one meanwhile,
// and a flood of processes that each open a watched file once. Every open
// that fam-flood counted is in the monitor's lines: an Opened line, the
// COUNT of a Repeated line, or the COUNT of a Lost line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kernel_util.h"
#include "monitor_process.h"

namespace fam::test {
namespace {

const char* const kPasswd =
    "root:x:0:0:root:/root:/bin/sh\n"
    "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n";

// How long the flooders open; an emulated guest sets less.
constexpr double kFloodSeconds = 10;
// At most this many flooders, one a CPU.
constexpr int kMaxFlooders = 14;
// The other user's processes that open the second file during the flood.
constexpr int kOtherOpeners = 300;
// The processes of the fork flood; an emulated guest sets fewer.
constexpr long kForks = 100000;

double floodSeconds() {
  const char* s = std::getenv("FAM_TEST_FLOOD_SECONDS");
  return s != nullptr ? std::strtod(s, nullptr) : kFloodSeconds;
}

long forkCount() {
  const char* s = std::getenv("FAM_TEST_FORKS");
  return s != nullptr ? std::strtol(s, nullptr, 10) : kForks;
}

// fam-flood running with its standard output on a pipe.
class Tool {
 public:
  explicit Tool(std::vector<std::string> args) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(p[1], STDOUT_FILENO);
      std::vector<char*> argv;
      static std::string tool = FAM_FLOOD_TOOL;
      argv.push_back(tool.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(p[1]);
    out_ = p[0];
  }
  Tool(const Tool&) = delete;
  Tool& operator=(const Tool&) = delete;
  ~Tool() { (void)finish(); }

  // Waits for the tool to end and gives what it printed; empty when it
  // failed.
  std::string finish() {
    if (out_ >= 0) {
      output_ = readToEnd(out_);
      close(out_);
      out_ = -1;
      int status = 0;
      waitpid(pid_, &status, 0);
      if (!exitedWith(status, 0)) {
        ADD_FAILURE() << "fam-flood ended with status " << status << ": " << output_;
        output_.clear();
      }
    }
    return output_;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
};

// The value after "word " in a line of fam-flood's output.
std::uint64_t toolField(const std::string& line, const std::string& word) {
  const auto at = line.find(word + " ");
  return at == std::string::npos ? 0 : std::stoull(line.substr(at + word.size() + 1));
}

// What the monitor's lines say about the opens of one file: per pid, its
// Opened lines, the COUNTs of its Repeated lines and of the Lost lines
// that name it; the Lost COUNTs that name no process.
struct FileTally {
  std::map<pid_t, std::uint64_t> opened, repeated, lost;
  std::uint64_t lostWithoutPid = 0;
  std::uint64_t repeatedLines = 0, lostLines = 0, events = 0;

  std::uint64_t of(pid_t pid) const {
    std::uint64_t n = 0;
    for (const auto* m : {&opened, &repeated, &lost}) {
      if (const auto it = m->find(pid); it != m->end()) n += it->second;
    }
    return n;
  }
  std::uint64_t total() const {
    std::uint64_t n = lostWithoutPid;
    for (const auto* m : {&opened, &repeated, &lost}) {
      for (const auto& [pid, count] : *m) n += count;
    }
    return n;
  }
};

struct Tally {
  std::map<std::string, FileTally> files;
  // "Lost: COUNT=<n>": neither the process nor the file known.
  std::uint64_t lostUnknown = 0;
  // Records the rings lost, as the per-CPU lines count them.
  std::uint64_t ringLost = 0;
};

Tally tally(const std::vector<std::string>& messages) {
  Tally t;
  for (const auto& msg : messages) {
    const bool opened = msg.starts_with("Opened: ");
    const bool repeated = msg.starts_with("Repeated: ");
    const bool lost = msg.starts_with("Lost: ");
    if (msg.starts_with("Event: ")) ++t.files[lineField(msg, "FILE")].events;
    if (msg.starts_with("Decoding event: ")) t.ringLost += tallyRecords({msg}).lost;
    if (!opened && !repeated && !lost) continue;
    const std::string pidText = lineField(msg, "PID");
    const std::string file = lineField(msg, "FILE");
    const pid_t pid = pidText.empty() ? 0 : std::stoi(pidText);
    const std::string countText = lineField(msg, "COUNT");
    const std::uint64_t count = countText.empty() ? 0 : std::stoull(countText);
    if (lost && file.empty()) {
      t.lostUnknown += count;
      continue;
    }
    FileTally& f = t.files[file];
    if (opened) {
      ++f.opened[pid];
    } else if (repeated) {
      f.repeated[pid] += count;
      ++f.repeatedLines;
    } else {
      ++f.lostLines;
      if (pid == 0) {
        f.lostWithoutPid += count;
      } else {
        f.lost[pid] += count;
      }
    }
  }
  return t;
}

// Polls the monitor's lines until those of file account for expected opens,
// or they stop growing for a while: the repeats of a process are told once
// more at its exit, and the losses within a second.
Tally settle(MonitorProcess& m, const std::string& file, std::uint64_t expected) {
  Tally t;
  std::uint64_t last = 0;
  auto still = std::chrono::steady_clock::now();
  for (;;) {
    t = tally(m.messages());
    const std::uint64_t got = t.files[file].total() + t.lostUnknown;
    if (got >= expected) return t;
    const auto now = std::chrono::steady_clock::now();
    if (got != last) {
      last = got;
      still = now;
    } else if (now - still > 5s) {
      return t;
    }
    std::this_thread::sleep_for(200ms);
  }
}

// Every line the monitor wrote is of a known shape.
void expectKnownShapes(MonitorProcess& m) {
  std::size_t bad = 0;
  for (const auto& l : m.rawLines()) {
    if (!std::regex_match(l, monitorLineShape()) && ++bad <= 5) {
      ADD_FAILURE() << "line of no known shape: " << l;
    }
  }
  EXPECT_EQ(bad, 0u);
}

class FloodTest : public MonitorFixture {
 protected:
  void SetUp() override {
    MonitorFixture::SetUp();
    if (IsSkipped()) return;
    a_ = scratch_ + "/a";
    b_ = scratch_ + "/b";
    for (const auto& p : {a_, b_}) {
      std::ofstream(p) << "x";
      chmod(p.c_str(), 0644);
    }
  }

  std::unique_ptr<MonitorProcess> start(const std::string& files) {
    auto m = std::make_unique<MonitorProcess>(
        MonitorOptions{.config = "any_name: true\nmonitored_files: [" + files + "]\n",
                       .passwd = kPasswd,
                       .wrapper = leanSanitizerWrapper(),
                       .stderrFile = scratch_ + "/monitor.stderr"});
    EXPECT_TRUE(m->waitStarted());
    // The form the identity probe took: the system call exits here, the
    // file layer in the kernel matrix's guests.
    for (const auto& msg : m->messagesWith("Identity probe: ")) {
      RecordProperty("identity_probe", msg.substr(msg.find(": ") + 2));
    }
    return m;
  }

  std::string a_, b_;
};

// Flooders on every CPU but one (at most kMaxFlooders, at least one) open A
// in tight loops; meanwhile kOtherOpeners processes of uid 65534, in ten
// batches spread over the flood, open B once each. Every B opener has its
// Opened line and nothing of B is lost; each flooder's opens are its Opened
// lines, its Repeated COUNTs and the Lost COUNTs that name it. Lost lines
// that name no process cannot be given to one flooder: then each flooder's
// sum is at most its opens, and over all flooders the lines, the COUNTs and
// those Lost COUNTs together make the opens made, exactly.
TEST_F(FloodTest, EveryOpenOfAFloodAndBesideItIsInTheLines) {
  // The CPUs this test may use, so that under taskset the flood stays on
  // them as a smaller machine's would.
  std::vector<int> cpus;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  for (const int cpu : onlineCpus()) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  }
  ASSERT_FALSE(cpus.empty());
  const double seconds = floodSeconds();
  auto m = start(a_ + ", " + b_);
  ASSERT_TRUE(m->running());

  std::vector<std::unique_ptr<Tool>> flooders;
  const std::size_t n = std::clamp<std::size_t>(cpus.size() - 1, 1, kMaxFlooders);
  for (std::size_t i = 0; i < n; ++i) {
    const int cpu = cpus[cpus.size() == 1 ? 0 : i + 1];
    flooders.push_back(std::make_unique<Tool>(
        std::vector<std::string>{"flood", a_, std::to_string(seconds), std::to_string(cpu)}));
  }
  constexpr int kBatches = 10;
  std::vector<pid_t> others;
  for (int batch = 0; batch < kBatches; ++batch) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds / (kBatches + 1)));
    Tool t({"forks", b_, std::to_string(kOtherOpeners / kBatches), "--uid", "65534", "--pids"});
    std::istringstream out(t.finish());
    for (std::string line; std::getline(out, line);) {
      if (line.starts_with("pid ")) others.push_back(static_cast<pid_t>(toolField(line, "pid")));
    }
  }
  ASSERT_EQ(others.size(), static_cast<std::size_t>(kOtherOpeners));

  std::map<pid_t, std::uint64_t> opens;
  std::uint64_t totalOpens = 0;
  for (auto& f : flooders) {
    const std::string out = f->finish();
    ASSERT_TRUE(out.starts_with("pid ")) << out;
    const auto pid = static_cast<pid_t>(toolField(out, "pid"));
    opens[pid] = toolField(out, "opens");
    totalOpens += opens[pid];
  }
  ASSERT_EQ(opens.size(), n);

  (void)settle(*m, a_, totalOpens);
  m->signal(SIGTERM);
  EXPECT_TRUE(exitedWith(m->wait(60s), 0));
  Tally t = tally(m->messages());
  const FileTally& a = t.files[a_];
  const FileTally& b = t.files[b_];

  std::vector<pid_t> unseen;
  for (const pid_t pid : others) {
    const auto it = b.opened.find(pid);
    if (it == b.opened.end() || it->second != 1) unseen.push_back(pid);
  }
  const std::size_t unseenCount = unseen.size();
  unseen.resize(std::min<std::size_t>(unseenCount, 10));
  EXPECT_EQ(unseenCount, 0u) << "of " << others.size()
                             << " B openers, these have not one Opened line (the first ten): "
                             << testing::PrintToString(unseen);
  EXPECT_EQ(b.opened.size(), others.size());
  // One line an access: an open that has its Opened line has no Event line.
  EXPECT_EQ(a.events + b.events, 0u);
  expectKnownShapes(*m);
  EXPECT_EQ(b.lostLines, 0u) << "opens of B lost";
  EXPECT_EQ(b.repeatedLines, 0u);

  const std::uint64_t withoutPid = a.lostWithoutPid + t.lostUnknown;
  for (const auto& [pid, made] : opens) {
    SCOPED_TRACE("flooder " + std::to_string(pid));
    const auto opened = a.opened.contains(pid) ? a.opened.at(pid) : 0;
    EXPECT_EQ(opened, 1u) << "the first open is its Opened line, the rest repeat it";
    if (withoutPid == 0) {
      EXPECT_EQ(a.of(pid), made);
    } else {
      EXPECT_LE(a.of(pid), made);
    }
  }
  // A group's repeats are told at most once a second while it repeats, and
  // once more at its process's exit or at shutdown: a bound on the lines
  // that folding leaves, with a second's slack at each end.
  EXPECT_LE(a.repeatedLines, static_cast<std::uint64_t>(static_cast<double>(n) * (seconds + 3)));
  // Nobody else opened A.
  EXPECT_EQ(a.total() + t.lostUnknown, totalOpens);

  RecordProperty("flooders", static_cast<int>(n));
  RecordProperty("flood_seconds", std::to_string(seconds));
  RecordProperty("opens_of_a", std::to_string(totalOpens));
  RecordProperty("repeated_lines", std::to_string(a.repeatedLines));
  RecordProperty("lost_lines", std::to_string(a.lostLines));
  RecordProperty("lost_without_pid", std::to_string(withoutPid));
  RecordProperty("ring_lost", std::to_string(t.ringLost));
  RecordProperty("event_lines_of_a", std::to_string(a.events));
  RecordProperty("lines", std::to_string(m->rawLines().size()));
}

// kForks processes, forked from every CPU, each open A once and exit: each
// is a process of its own, so nothing folds, and each open is an Opened
// line or in the COUNT of a Lost line. Pids come round again within so many
// processes, so the sum is over all of them, not per pid. Once with the
// monitor reading, once with it stopped (SIGSTOP) for the whole fork flood,
// so that the rings overflow and the losses are told in Lost lines.
TEST_F(FloodTest, EveryOpenOfAForkFloodIsInTheLines) {
  const long forks = forkCount();
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "monitor stopped meanwhile" : "monitor reading");
    auto m = start(a_);
    ASSERT_TRUE(m->running());
    if (stopped) m->signal(SIGSTOP);
    const auto t0 = std::chrono::steady_clock::now();
    Tool tool({"forks", a_, std::to_string(forks)});
    const std::string out = tool.finish();
    const auto forked = std::chrono::steady_clock::now() - t0;
    if (stopped) m->signal(SIGCONT);
    ASSERT_EQ(toolField(out, "opens"), static_cast<std::uint64_t>(forks)) << out;

    (void)settle(*m, a_, static_cast<std::uint64_t>(forks));
    m->signal(SIGTERM);
    EXPECT_TRUE(exitedWith(m->wait(60s), 0));
    Tally t = tally(m->messages());
    const FileTally& a = t.files[a_];
    std::uint64_t opened = 0;
    std::uint64_t lost = a.lostWithoutPid + t.lostUnknown;
    for (const auto& [pid, count] : a.opened) opened += count;
    for (const auto& [pid, count] : a.lost) lost += count;
    EXPECT_EQ(a.total() + t.lostUnknown, static_cast<std::uint64_t>(forks))
        << opened << " Opened lines, " << a.lostLines << " Lost lines counting " << lost;
    EXPECT_EQ(a.repeatedLines, 0u);
    EXPECT_EQ(a.events, 0u);
    expectKnownShapes(*m);
    if (stopped) {
      EXPECT_GT(a.lostLines, 0u) << "the rings did not overflow";
    }

    const std::string key = stopped ? "stopped_" : "";
    RecordProperty(key + "forks", std::to_string(forks));
    RecordProperty(
        key + "forked_ms",
        std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(forked).count()));
    RecordProperty(key + "opened_lines", std::to_string(opened));
    RecordProperty(key + "lost_lines", std::to_string(a.lostLines));
    RecordProperty(key + "lost_counted", std::to_string(lost));
    RecordProperty(key + "lost_without_pid", std::to_string(a.lostWithoutPid + t.lostUnknown));
    RecordProperty(key + "ring_lost", std::to_string(t.ringLost));
    RecordProperty(key + "event_lines", std::to_string(a.events));
  }
}

}  // namespace
}  // namespace fam::test
