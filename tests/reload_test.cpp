// A reload through the real executable: SIGHUP reads config.yaml again and
// the probes' maps change in place. Each setting takes effect at once, no
// open of a path watched before and after goes unseen meanwhile, a broken
// file leaves the running configuration as it was, and no signal that would
// end the monitor without a word does so.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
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

std::string inQuotes(const std::string& path) { return "\"" + path + "\""; }

// Makes the file at path hold text, made afresh.
bool makeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

std::size_t countWith(const std::vector<std::string>& messages, const std::string& text) {
  std::size_t n = 0;
  for (const auto& m : messages) n += m.find(text) != std::string::npos ? 1 : 0;
  return n;
}

// The number of reloads the monitor has told of, well or not.
std::size_t reloadsTold(MonitorProcess& m) {
  const auto messages = m.messages();
  return countWith(messages, "Configuration reloaded.") +
         countWith(messages, "Reload failed, the running configuration stays: ");
}

class ReloadTest : public MonitorFixture {
 protected:
  void SetUp() override {
    MonitorFixture::SetUp();
    if (IsSkipped()) return;
    other_ = scratch_ + "/other";
    ASSERT_TRUE(makeFile(other_, "y"));
    chmod(other_.c_str(), 0666);
  }

  // Puts text in place of config.yaml whole, sends SIGHUP and waits until
  // the monitor has told how the reload went; true when it did.
  static bool reloadWith(MonitorProcess& m, const std::string& text) {
    const std::string path = m.workdir() + "/config.yaml";
    if (!makeFile(path + ".new", text) || rename((path + ".new").c_str(), path.c_str()) != 0) {
      return false;
    }
    const std::size_t before = reloadsTold(m);
    m.signal(SIGHUP);
    for (int i = 0; i < 400; ++i) {
      if (reloadsTold(m) > before) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }

  std::string other_;
};

// The lines of comm's opens: first lines, and the opens that its Repeated
// and Lost lines count.
std::uint64_t toldFor(const std::vector<std::string>& messages, const std::string& comm) {
  const std::string who = " CMD=" + comm + " ";
  std::uint64_t n = 0;
  for (const auto& m : messages) {
    if (m.find(who) == std::string::npos) continue;
    if (m.starts_with("Opened: ") || m.starts_with("Event: ")) ++n;
    if (m.starts_with("Repeated: ") || m.starts_with("Lost: "))
      n += std::stoull(lineField(m, "COUNT"));
  }
  return n;
}

// Each setting a reload changes, one after the other on one monitor: what
// each step's open gives once its configuration is loaded. The open is
// followed by one of the second file from the same CPU, whose line comes
// after any line of the first.
TEST_F(ReloadTest, EachSettingChangesAtAReload) {
  const std::string both =
      "monitored_files: [" + inQuotes(watched_) + ", " + inQuotes(other_) + "]\n";
  const std::string link = scratch_ + "/link";
  ASSERT_EQ(symlink(other_.c_str(), link.c_str()), 0);
  const struct Step {
    const char* name;
    std::string config;
    Opener open;
    std::uint64_t told;  // the open's lines, its repeats' counts included
    std::size_t firsts;  // its Opened lines
    const char* line;    // a line the reload gives, if any
  } steps[] = {
      {"a path added",
       "any_name: true\n" + both,
       {.path = watched_, .comm = "fam-added"},
       1,
       1,
       ""},
      {"a path removed",
       "any_name: true\nmonitored_files: [" + inQuotes(other_) + "]\n",
       {.path = watched_, .comm = "fam-removed"},
       0,
       0,
       ""},
      {"a user ignored",
       "any_name: true\nignore_users: [nobody]\n" + both,
       {.path = watched_, .uid = 65534, .gid = 65534, .comm = "fam-ignored"},
       0,
       0,
       ""},
      {"the user no longer ignored",
       "any_name: true\n" + both,
       {.path = watched_, .uid = 65534, .gid = 65534, .comm = "fam-unignored"},
       1,
       1,
       ""},
      {"reads ignored",
       "any_name: true\nignore_actions: [read]\n" + both,
       {.path = watched_, .comm = "fam-read"},
       0,
       0,
       ""},
      {"every open its own line",
       "any_name: true\nevery_open: true\n" + both,
       {.path = watched_, .comm = "fam-every", .count = 3},
       3,
       3,
       ""},
      {"repeats folded again",
       "any_name: true\n" + both,
       {.path = watched_, .comm = "fam-folded", .count = 3},
       3,
       1,
       ""},
      {"any_name stays until a restart",
       "any_name: false\n" + both,
       {.path = link, .comm = "fam-link"},
       1,
       1,
       "Reload: any_name takes a restart; it stays true until then"},
  };
  MonitorProcess m({.config = "any_name: true\nmonitored_files: [" + inQuotes(other_) + "]\n",
                    .passwd = kPasswd});
  ASSERT_TRUE(m.waitStarted());
  const int cpu = sched_getcpu();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_TRUE(reloadWith(m, step.config));
    EXPECT_EQ(countWith(m.messages(), "Reload failed"), 0u);
    if (*step.line != '\0') {
      EXPECT_EQ(countWith(m.messages(), step.line), 1u);
    }
    Opener open = step.open;
    open.cpu = cpu;
    const pid_t opener = runOpener(open);
    const std::string sync = "fam-sync-" + std::to_string(opener % 10000);
    runOpener({.path = other_, .flags = O_WRONLY, .comm = sync, .cpu = cpu});
    ASSERT_TRUE(m.waitForLine(" CMD=" + sync + " "));
    // The opener has ended: its last counts come with its end, within a
    // second.
    std::uint64_t told = 0;
    for (int i = 0; i < 60; ++i) {
      told = toldFor(m.messages(), open.comm);
      if (told >= step.told) break;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(told, step.told);
    EXPECT_EQ(countWith(m.messages(), "Opened: PID=" + std::to_string(opener) + " "), step.firsts);
  }
  m.signal(SIGTERM);
  EXPECT_TRUE(exitedWith(m.wait(), 0));
  for (const auto& line : m.rawLines()) {
    EXPECT_TRUE(std::regex_match(line, monitorLineShape()) ||
                line.find("Reload: any_name takes a restart") != std::string::npos)
        << line;
  }
}

// 10,000 opens of a file that stays watched, made while the configuration
// is reloaded again and again: each is a line or in a count. A path the
// reloads add gives its line at once.
TEST_F(ReloadTest, OpensDuringReloadsAreAllTold) {
  const struct {
    const char* name;
    std::string head;
  } rows[] = {
      {"any name, repeats folded", "any_name: true\n"},
      {"any name, every open", "any_name: true\nevery_open: true\n"},
      {"exact text", ""},
  };
  constexpr int kOpens = 10000;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string one = row.head + "monitored_files: [" + inQuotes(watched_) + "]\n";
    MonitorProcess m({.config = one, .passwd = kPasswd});
    ASSERT_TRUE(m.waitStarted());
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    const pid_t child = fork();
    if (child == 0) {
      close(go[1]);
      prctl(PR_SET_NAME, "fam-during");
      char c;
      (void)!read(go[0], &c, 1);
      for (int i = 0; i < kOpens; ++i) {
        const int fd = open(watched_.c_str(), O_RDONLY);
        if (fd >= 0) close(fd);
        if (i % 100 == 99) usleep(2000);
      }
      _exit(0);
    }
    close(go[0]);
    close(go[1]);
    // Reloads, each with another set of paths around the one watched
    // throughout, until the opener is done.
    int reloads = 0;
    int during = 0;
    for (int status = 0; waitpid(child, &status, WNOHANG) == 0; ++reloads) {
      const std::string paths = reloads % 2 == 0 ? "monitored_files: [" + inQuotes(other_) + ", " +
                                                       inQuotes(watched_) + "]\n"
                                                 : one.substr(row.head.size());
      ASSERT_TRUE(reloadWith(m, row.head + paths + "ignore_users: [nobody]\n"));
      during += waitpid(child, &status, WNOHANG) == 0 ? 1 : 0;
    }
    EXPECT_GT(during, 0) << "no reload was done while the opens went on";
    const std::string third = scratch_ + "/third";
    ASSERT_TRUE(makeFile(third, "z"));
    ASSERT_TRUE(reloadWith(
        m, row.head + "monitored_files: [" + inQuotes(watched_) + ", " + inQuotes(third) + "]\n"));
    runOpener({.path = third, .comm = "fam-third"});
    EXPECT_TRUE(m.waitForLine(" CMD=fam-third ", 5s)) << "the path added gives no line";
    m.signal(SIGTERM);
    ASSERT_TRUE(exitedWith(m.wait(), 0));
    const auto messages = m.messages();
    EXPECT_EQ(countWith(messages, "Reload failed"), 0u);
    // The text probe's ring losses name no process; only the opener opens
    // the watched file.
    EXPECT_EQ(toldFor(messages, "fam-during") + tallyRecords(messages).lost,
              static_cast<std::uint64_t>(kOpens))
        << reloads << " reloads";
  }
}

// A configuration that cannot be loaded leaves the running one as it was,
// and one line says why.
TEST_F(ReloadTest, AConfigurationThatDoesNotLoadKeepsTheRunningOne) {
  std::string many = "monitored_files:\n";
  for (int i = 0; i < 33; ++i) many += "  - /fam/path" + std::to_string(i) + "\n";
  const struct {
    const char* name;
    std::string config;  // empty: config.yaml removed
    const char* why;
  } rows[] = {
      {"not YAML", "monitored_files: [\n", "Failed to load config: parsing config: yaml: "},
      {"no file", "",
       "Failed to load config: reading config file: open config.yaml: "
       "no such file or directory"},
      {"more names than the probe holds", many, "distinct hashes, more than the 32"},
  };
  MonitorProcess m({.config = "any_name: true\nmonitored_files: [" + inQuotes(watched_) + "]\n"});
  ASSERT_TRUE(m.waitStarted());
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t before = countWith(m.messages(), "Reload failed");
    if (row.config.empty()) {
      ASSERT_EQ(unlink((m.workdir() + "/config.yaml").c_str()), 0);
      m.signal(SIGHUP);
      for (int i = 0; i < 200 && countWith(m.messages(), "Reload failed") == before; ++i) {
        std::this_thread::sleep_for(25ms);
      }
    } else {
      ASSERT_TRUE(reloadWith(m, row.config));
    }
    const auto failed = m.messagesWith("Reload failed, the running configuration stays: ");
    ASSERT_EQ(failed.size(), before + 1);
    EXPECT_NE(failed.back().find(row.why), std::string::npos) << failed.back();
    const std::string comm = "fam-kept" + std::to_string(n++);
    runOpener({.path = watched_, .comm = comm});
    EXPECT_TRUE(m.waitForLine(" CMD=" + comm + " ", 5s)) << "the running configuration is gone";
  }
  EXPECT_EQ(countWith(m.messages(), "Configuration reloaded."), 0u);
  m.signal(SIGTERM);
  EXPECT_TRUE(exitedWith(m.wait(), 0));
}

// SIGHUP never ends the monitor, not even while it starts; the signals
// whose default would end it without a word are ignored; SIGTERM still
// ends it as ever.
TEST_F(ReloadTest, NoSignalEndsItSilently) {
  MonitorProcess m({.config = "monitored_files: [" + inQuotes(watched_) + "]\n"});
  ASSERT_TRUE(m.waitForLine("Perf ring: "));
  m.signal(SIGHUP);
  ASSERT_TRUE(m.waitStarted());
  EXPECT_TRUE(m.waitForLine("Configuration reloaded.", 5s))
      << "a SIGHUP during start-up is a reload once it is done";
  for (const int signo :
       {SIGHUP, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGRTMIN, SIGRTMAX}) {
    SCOPED_TRACE(strsignal(signo));
    m.signal(signo);
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(m.running());
  }
  runOpener({.path = watched_, .comm = "fam-after"});
  EXPECT_TRUE(m.waitForLine(" CMD=fam-after ", 5s));
  m.signal(SIGTERM);
  EXPECT_TRUE(exitedWith(m.wait(), 0));
  EXPECT_EQ(m.messages().back(), "Shutting down...");
}

}  // namespace
}  // namespace fam::test
