// Repeats of an open folded in the kernel, through the real executable
// (any_name: true): a group's first open gives its line, its repeats only
// counts, and the two together are exactly the opens made.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kernel_util.h"
#include "monitor_process.h"

namespace fam::test {
namespace {

// What the lines say of one process: its first lines (Opened or Refused)
// and the opens its Repeated lines count.
struct Told {
  std::size_t first = 0;
  std::uint64_t repeated = 0;
  std::size_t repeatedLines = 0;
  std::size_t events = 0;
};

Told toldOf(const std::vector<std::string>& messages, pid_t pid) {
  const std::string who = "PID=" + std::to_string(pid) + " ";
  Told t;
  for (const auto& m : messages) {
    if (m.starts_with("Opened: " + who) || m.starts_with("Refused: " + who)) ++t.first;
    if (m.starts_with("Event: " + who)) ++t.events;
    if (m.starts_with("Repeated: " + who)) {
      ++t.repeatedLines;
      t.repeated += std::stoull(lineField(m, "COUNT"));
    }
  }
  return t;
}

int openTimes(const std::string& path, int flags, int times) {
  for (int i = 0; i < times; ++i) {
    const int fd = open(path.c_str(), flags, 0644);
    if (fd < 0) return -1;
    close(fd);
  }
  return times;
}

// A child that makes the opens and exits; its pid, and how many it made.
struct Child {
  pid_t pid = -1;
  int opens = -1;
};

Child runChild(const std::function<int()>& opens) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const int n = opens();
    (void)!write(fds[1], &n, sizeof n);
    _exit(0);
  }
  close(fds[1]);
  Child c{pid, -1};
  if (read(fds[0], &c.opens, sizeof c.opens) != sizeof c.opens) c.opens = -1;
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return c;
}

struct FoldRow {
  const char* name;
  bool everyOpen;
  // The opens, given the watched file and the scratch directory.
  std::function<int(const std::string& watched, const std::string& scratch)> opens;
  int groups;  // first lines expected: with every_open, the opens
};

class RepeatsTest : public MonitorFixture {};

TEST_F(RepeatsTest, FirstLinesAndCountsAreExactlyTheOpens) {
  const std::string link = scratch_ + "/linked";
  ASSERT_EQ(::link(watched_.c_str(), link.c_str()), 0);
  const FoldRow rows[] = {
      {"one way, many times", false,
       [](const std::string& w, const std::string&) { return openTimes(w, O_RDONLY, 3000); }, 1},
      // Each kind of access is a group of its own.
      {"reads and writes", false,
       [](const std::string& w, const std::string&) {
         int n = 0;
         for (int i = 0; i < 500; ++i) {
           if (openTimes(w, O_RDONLY, 1) < 0 || openTimes(w, O_WRONLY, 1) < 0) return -1;
           n += 2;
         }
         return n;
       },
       2},
      // Each path the file is opened by is a group of its own.
      {"two names", false,
       [](const std::string& w, const std::string& s) {
         const int a = openTimes(w, O_RDONLY, 400);
         const int b = openTimes(s + "/linked", O_RDONLY, 400);
         return a < 0 || b < 0 ? -1 : a + b;
       },
       2},
      // A thread of the same process opens the same way: the same group.
      {"two threads", false,
       [](const std::string& w, const std::string&) {
         std::atomic<int> other{0};
         std::thread t([&] { other = openTimes(w, O_RDONLY, 1000); });
         const int mine = openTimes(w, O_RDONLY, 1000);
         t.join();
         return mine < 0 || other < 0 ? -1 : mine + other.load();
       },
       -1},
      {"every open its own line", true,
       [](const std::string& w, const std::string&) { return openTimes(w, O_RDONLY, 300); }, 300},
  };
  for (const FoldRow& row : rows) {
    SCOPED_TRACE(row.name);
    MonitorProcess m({.config = std::string("any_name: true\n") +
                                (row.everyOpen ? "every_open: true\n" : "") +
                                "monitored_files: [\"" + watched_ + "\"]\n"});
    ASSERT_TRUE(m.waitStarted());
    const Child c = runChild([&] { return row.opens(watched_, scratch_); });
    ASSERT_GT(c.opens, 0);
    // The process has ended: its last counts come with its end.
    const std::string who = "PID=" + std::to_string(c.pid) + " ";
    Told t;
    for (int i = 0; i < 100; ++i) {
      t = toldOf(m.messages(), c.pid);
      if (t.first + t.repeated >= static_cast<std::uint64_t>(c.opens)) break;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(t.first + t.repeated, static_cast<std::uint64_t>(c.opens));
    if (row.groups >= 0) {
      EXPECT_EQ(t.first, static_cast<std::size_t>(row.groups));
    } else {
      EXPECT_LE(t.first, 2u) << "two threads' first opens may race";
    }
    if (row.everyOpen) {
      EXPECT_EQ(t.repeatedLines, 0u);
    }
    EXPECT_EQ(t.events, 0u) << "an open told twice";
    m.signal(SIGTERM);
    ASSERT_TRUE(exitedWith(m.wait(), 0));
    // Nothing more at shutdown: the counts were all told.
    EXPECT_EQ(toldOf(m.messages(), c.pid).repeated, t.repeated);
  }
  EXPECT_TRUE(leftovers().empty());
}

// A process that keeps opening has its count told while it goes on, not
// only at its end; an exec starts a new group under the same pid, and at
// shutdown the counts still running are told.
TEST_F(RepeatsTest, CountsAreToldWhileOpensGoOnAndAtShutdown) {
  MonitorProcess m({.config = "any_name: true\nmonitored_files: [\"" + watched_ + "\"]\n"});
  ASSERT_TRUE(m.waitStarted());
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(go[1]);
    // Reads until the test closes the pipe, then execs a shell that opens
    // the file 50 times (same pid, new executable) and waits to be killed.
    fcntl(go[0], F_SETFL, O_NONBLOCK);
    char c;
    while (read(go[0], &c, 1) != 0) {
      const int fd = open(watched_.c_str(), O_RDONLY);
      if (fd >= 0) close(fd);
      usleep(200);
    }
    const std::string script =
        "i=0; while [ $i -lt 50 ]; do : < '" + watched_ + "'; i=$((i+1)); done; exec sleep 60";
    execl("/bin/sh", "sh", "-c", script.c_str(), nullptr);
    _exit(127);
  }
  close(go[0]);
  const std::string who = "Repeated: PID=" + std::to_string(pid) + " ";
  EXPECT_TRUE(m.waitForLine(who, 5s)) << "no count while the opens went on";
  close(go[1]);
  // The shell's first open has its own line: a new group.
  EXPECT_TRUE(m.waitForLine("Opened: PID=" + std::to_string(pid) + " UID=0 (0 (root)", 5s));
  std::this_thread::sleep_for(300ms);
  m.signal(SIGTERM);
  ASSERT_TRUE(exitedWith(m.wait(), 0));
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  const auto lines = m.messages();
  std::uint64_t shellRepeats = 0;
  for (const auto& l : lines) {
    if (l.starts_with(who) && lineField(l, "CMD") == "sh") {
      shellRepeats += std::stoull(lineField(l, "COUNT"));
    }
  }
  // 50 opens: the first with its line, 49 counted, the last of them at
  // shutdown at the latest.
  EXPECT_EQ(shellRepeats, 49u);
  EXPECT_EQ(lines.back(), "Shutting down...");
}

// Processes one after another, in one monitor, each have their own first
// lines and counts: what one group told, or the line it kept, never shows
// in a later one's, nor does a read the configuration ignores give any
// line, whatever group came before it.
TEST_F(RepeatsTest, ProcessesOneAfterAnotherHaveEachTheirOwnLinesAndCounts) {
  struct Row {
    const char* name;
    int reads;
    int writes;
    std::size_t first;  // with reads ignored
  };
  const Row rows[] = {
      {"writes, repeated", 0, 4, 1}, {"reads alone, ignored", 3, 0, 0}, {"one write", 0, 1, 1},
      {"reads and writes", 2, 3, 1}, {"one read, ignored", 1, 0, 0},
  };
  MonitorProcess m({.config = "any_name: true\nignore_actions: [read]\nmonitored_files: [\"" +
                              watched_ + "\"]\n"});
  ASSERT_TRUE(m.waitStarted());
  std::vector<std::pair<const Row*, pid_t>> ran;
  for (int round = 0; round < 3; ++round) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      const Child c = runChild([&] {
        const int r = openTimes(watched_, O_RDONLY, row.reads);
        const int w = openTimes(watched_, O_WRONLY, row.writes);
        return r < 0 || w < 0 ? -1 : r + w;
      });
      ASSERT_EQ(c.opens, row.reads + row.writes);
      ran.emplace_back(&row, c.pid);
      // Its end tells its last count: waited for, so that the next process
      // starts once its groups are gone.
      const std::uint64_t shown = row.first == 0 ? 0 : static_cast<std::uint64_t>(row.writes);
      Told t;
      for (int i = 0; i < 100 && t.first + t.repeated < shown; ++i) {
        t = toldOf(m.messages(), c.pid);
        if (t.first + t.repeated < shown) std::this_thread::sleep_for(20ms);
      }
      std::this_thread::sleep_for(50ms);
    }
  }
  m.signal(SIGTERM);
  ASSERT_TRUE(exitedWith(m.wait(), 0));
  const auto lines = m.messages();
  for (const auto& [row, pid] : ran) {
    SCOPED_TRACE(row->name);
    const Told t = toldOf(lines, pid);
    EXPECT_EQ(t.first, row->first) << "PID=" << pid;
    // The writes are all told; the ignored reads give nothing.
    EXPECT_EQ(t.repeated, row->first == 0 ? 0u : static_cast<std::uint64_t>(row->writes) - 1)
        << "PID=" << pid;
    EXPECT_EQ(t.events, 0u);
  }
}

// An openat of a watched name that opens no watched file is the one
// access the identity probe has no file for: one Event line, with the
// call's error, and its repeats counted as an open's are.
TEST_F(RepeatsTest, AnAttemptOfAWatchedNameGivesOneEventLineWithItsError) {
  const std::string missing = scratch_ + "/missing";
  MonitorProcess m(
      {.config = "any_name: true\nmonitored_files: [\"" + watched_ + "\", \"" + missing + "\"]\n"});
  ASSERT_TRUE(m.waitStarted());
  constexpr int kAttempts = 200;
  const Child c = runChild([&] {
    for (int i = 0; i < kAttempts; ++i) {
      if (open(missing.c_str(), O_RDONLY) >= 0 || errno != ENOENT) return -1;
    }
    return openTimes(watched_, O_RDONLY, 1);
  });
  ASSERT_EQ(c.opens, 1);
  ASSERT_TRUE(m.waitForLine("Opened: PID=" + std::to_string(c.pid) + " ", 5s));
  Told t;
  for (int i = 0; i < 100 && t.repeated < kAttempts - 1; ++i) {
    std::this_thread::sleep_for(50ms);
    t = toldOf(m.messages(), c.pid);
  }
  EXPECT_EQ(t.first, 1u);
  EXPECT_EQ(t.events, 1u);
  EXPECT_EQ(t.repeated, kAttempts - 1u);
  for (const auto& l : m.messagesWith("Repeated: PID=" + std::to_string(c.pid) + " ")) {
    EXPECT_NE(l.find(" FILE=" + missing + " FLAGS=00000000 ERROR=ENOENT COUNT="), std::string::npos)
        << l;
  }
  const auto events = m.messagesWith("Event: PID=" + std::to_string(c.pid) + " ");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(lineField(events[0], "FILE"), missing);
  EXPECT_EQ(lineField(events[0], "ERROR"), "ENOENT");
  m.signal(SIGTERM);
  ASSERT_TRUE(exitedWith(m.wait(), 0));
}

}  // namespace
}  // namespace fam::test
