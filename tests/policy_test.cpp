// Each watched path's policy through the real executable (any_name: true):
// the kinds of access it reports, and who it excepts, by executable, cgroup
// and user, decided in the kernel. What is left out gives no line of any
// kind; what is not left out gives today's lines; a reload changes the
// policy in place; without any_name the forms are refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kernel_util.h"
#include "monitor_process.h"

namespace fam::test {
namespace {

const char* const kPasswd =
    "root:x:0:0:root:/root:/bin/sh\n"
    "famtester:x:4242:4242::/nonexistent:/usr/sbin/nologin\n";

std::string inQuotes(const std::string& path) { return "\"" + path + "\""; }

// The lines of any kind that name the process.
std::vector<std::string> linesOf(MonitorProcess& m, pid_t pid) {
  std::vector<std::string> found;
  const std::string who = "PID=" + std::to_string(pid) + " ";
  for (const auto& line : m.messages()) {
    if (line.find(who) != std::string::npos) found.push_back(line);
  }
  return found;
}

// Runs a child that does what fn says and exits with its result; its pid.
pid_t runChild(const std::function<int()>& fn) {
  const pid_t pid = fork();
  if (pid == 0) _exit(fn());
  int status = 0;
  waitpid(pid, &status, 0);
  return pid;
}

// Runs the program at exe with args; its pid.
pid_t runProgram(const std::string& exe, const std::vector<std::string>& args) {
  return runChild([&] {
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, STDOUT_FILENO);
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    return 127;
  });
}

int openOnce(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return 1;
  if ((flags & O_ACCMODE) != O_RDONLY) (void)!::write(fd, "x", 1);
  ::close(fd);
  return 0;
}

class PolicyTest : public MonitorFixture {
 protected:
  // Waits for the marker's own line, which comes after whatever the opens
  // before it gave on the same CPU, and a little more for the others.
  static void settle(MonitorProcess& m, const std::string& marker) {
    const pid_t pid = runChild([&] { return openOnce(marker, O_RDONLY); });
    EXPECT_TRUE(m.waitForLine("Opened: PID=" + std::to_string(pid) + " ", 5s));
    std::this_thread::sleep_for(300ms);
  }

  std::string marker() {
    const std::string path = scratch_ + "/marker";
    std::ofstream(path) << "m";
    return path;
  }
};

// A path that reports only writes: a read, and an attempt of its name,
// give nothing at all; an append gives its Opened line.
TEST_F(PolicyTest, AReportListLeavesOutTheOtherKinds) {
  const std::string mark = marker();
  const std::string missing = scratch_ + "/missing";
  MonitorProcess m({.config = "any_name: true\nmonitored_files:\n  - path: " + inQuotes(watched_) +
                              "\n    report: [write]\n  - path: " + inQuotes(missing) +
                              "\n    report: [write]\n  - " + inQuotes(mark) + "\n"});
  ASSERT_TRUE(m.waitStarted());
  const pid_t reader = runChild(
      [&] { return openOnce(watched_, O_RDONLY) + (openOnce(missing, O_RDONLY) == 1 ? 0 : 1); });
  const pid_t writer = runChild([&] { return openOnce(watched_, O_WRONLY | O_APPEND); });
  settle(m, mark);
  EXPECT_EQ(linesOf(m, reader), std::vector<std::string>{});
  const auto written = linesOf(m, writer);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_TRUE(written[0].starts_with("Opened: ")) << written[0];
  EXPECT_EQ(lineField(written[0], "FILE"), watched_);
  m.signal(SIGTERM);
  EXPECT_TRUE(exitedWith(m.wait(), 0));
}

// An executable's exception is its file: the program read the file
// unseen; a copy of it elsewhere, or a process that took its name, is
// seen; the program replaced by rename keeps its exception.
TEST_F(PolicyTest, AnExecutableIsExceptedByItsFileAlone) {
  namespace fs = std::filesystem;
  const std::string mark = marker();
  const std::string bin = scratch_ + "/bin";
  const std::string elsewhere = scratch_ + "/elsewhere";
  fs::create_directory(bin);
  fs::create_directory(elsewhere);
  const std::string reader = bin + "/famreader";
  const std::string copy = elsewhere + "/famreader";
  fs::copy_file("/bin/cat", reader);
  fs::copy_file("/bin/cat", copy);
  MonitorProcess m({.config = "any_name: true\nmonitored_files:\n  - path: " + inQuotes(watched_) +
                              "\n    except:\n      - executable: " + inQuotes(reader) + "\n  - " +
                              inQuotes(mark) + "\n"});
  ASSERT_TRUE(m.waitStarted());
  const pid_t excepted = runProgram(reader, {watched_});
  const pid_t copied = runProgram(copy, {watched_});
  const pid_t renamed = runChild([&] {
    prctl(PR_SET_NAME, "famreader", 0, 0, 0);
    return openOnce(watched_, O_RDONLY);
  });
  settle(m, mark);
  EXPECT_EQ(linesOf(m, excepted), std::vector<std::string>{});
  EXPECT_EQ(linesOf(m, copied).size(), 1u);
  EXPECT_EQ(linesOf(m, renamed).size(), 1u);

  // An upgrade: a new file renamed over the program's path.
  fs::copy_file("/bin/cat", reader + ".new");
  ASSERT_EQ(std::rename((reader + ".new").c_str(), reader.c_str()), 0);
  std::this_thread::sleep_for(500ms);
  const pid_t upgraded = runProgram(reader, {watched_});
  // The old file, still running from elsewhere, is no longer the program.
  settle(m, mark);
  EXPECT_EQ(linesOf(m, upgraded), std::vector<std::string>{});
  m.signal(SIGTERM);
  EXPECT_TRUE(exitedWith(m.wait(), 0));
}

// The cgroup v2 hierarchy's mount, or empty where there is none.
std::string cgroup2Root() {
  constexpr long kCgroup2Magic = 0x63677270;
  for (const char* root : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
    if (isFileSystem(root, kCgroup2Magic)) return root;
  }
  return {};
}

// This process's cgroup v2 directory.
std::string ownCgroup(const std::string& root) {
  std::ifstream in("/proc/self/cgroup");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("0::")) return root + (line.size() > 3 ? line.substr(3) : "");
  }
  return {};
}

// A cgroup's exception covers opens by its processes and by those of the
// cgroups beneath it; the same open outside is seen.
TEST_F(PolicyTest, ACgroupIsExceptedWithWhatIsBeneathIt) {
  const std::string root = cgroup2Root();
  if (root.empty()) GTEST_SKIP() << "no cgroup v2 hierarchy is mounted";
  std::string own = ownCgroup(root);
  while (own.size() > 1 && own.back() == '/') own.pop_back();
  const std::string group = own + "/fam-policy-" + std::to_string(getpid());
  const std::string beneath = group + "/beneath";
  // Made only once the monitor runs, as a unit started later is.
  const std::string later = own + "/fam-policy-later-" + std::to_string(getpid());
  // Each cgroup made goes again, the deepest first, however the test ends.
  struct Made {
    std::vector<std::string> dirs;
    ~Made() {
      for (auto d = dirs.rbegin(); d != dirs.rend(); ++d) EXPECT_EQ(rmdir(d->c_str()), 0) << *d;
    }
    bool make(const std::string& dir) {
      if (mkdir(dir.c_str(), 0755) != 0) return false;
      dirs.push_back(dir);
      return true;
    }
  } made;
  ASSERT_TRUE(made.make(group)) << group << ": " << std::strerror(errno);
  ASSERT_TRUE(made.make(beneath));
  const std::string mark = marker();
  // Joins the cgroup, then opens.
  const auto openIn = [&](const std::string& cgroup) {
    return runChild([&] {
      if (!cgroup.empty() && !writeText(cgroup + "/cgroup.procs", "0")) return 2;
      return openOnce(watched_, O_RDONLY);
    });
  };
  {
    MonitorProcess m(
        {.config = "any_name: true\nmonitored_files:\n  - path: " + inQuotes(watched_) +
                   "\n    except:\n      - cgroup: " + inQuotes(group) +
                   "\n      - cgroup: " + inQuotes(later) + "\n  - " + inQuotes(mark) + "\n"});
    ASSERT_TRUE(m.waitStarted());
    ASSERT_TRUE(made.make(later));
    std::this_thread::sleep_for(500ms);
    const pid_t inLater = openIn(later);
    const pid_t inside = openIn(group);
    const pid_t below = openIn(beneath);
    const pid_t outside = openIn("");
    settle(m, mark);
    EXPECT_EQ(linesOf(m, inside), std::vector<std::string>{});
    EXPECT_EQ(linesOf(m, below), std::vector<std::string>{});
    EXPECT_EQ(linesOf(m, inLater), std::vector<std::string>{});
    EXPECT_EQ(linesOf(m, outside).size(), 1u);
    m.signal(SIGTERM);
    EXPECT_TRUE(exitedWith(m.wait(), 0));
  }
}

// A user's exception is the path's own; a refused open by that user is
// still told unless the exception says refused: true.
TEST_F(PolicyTest, AUserIsExceptedOnItsPathAndRefusalsStayUnlessSaid) {
  const std::string mark = marker();
  const std::string other = scratch_ + "/other";
  const std::string secret = scratch_ + "/secret";
  const std::string hidden = scratch_ + "/hidden";
  for (const auto& p : {other, secret, hidden}) std::ofstream(p) << "s";
  chmod(other.c_str(), 0666);
  chmod(secret.c_str(), 0600);
  chmod(hidden.c_str(), 0600);
  MonitorProcess m(
      {.config = "any_name: true\nmonitored_files:\n  - path: " + inQuotes(watched_) +
                 "\n    except:\n      - user: famtester\n  - " + inQuotes(other) +
                 "\n  - path: " + inQuotes(secret) + "\n    except:\n      - user: famtester\n" +
                 "  - path: " + inQuotes(hidden) +
                 "\n    except:\n      - user: famtester\n        refused: true\n  - " +
                 inQuotes(mark) + "\n",
       .passwd = kPasswd});
  ASSERT_TRUE(m.waitStarted());
  const auto asTester = [&](const std::string& path) {
    return runChild([&] {
      if (setgid(4242) != 0 || setuid(4242) != 0) return 2;
      return openOnce(path, O_RDONLY);
    });
  };
  const pid_t excepted = asTester(watched_);
  const pid_t elsewhere = asTester(other);
  const pid_t refused = asTester(secret);
  const pid_t refusedHidden = asTester(hidden);
  const pid_t root = runChild([&] { return openOnce(watched_, O_RDONLY); });
  // The user counts as the opener's login user too (its parent's login
  // uid), alone or as the same user twice; another login user does not.
  const bool logins = access("/proc/self/loginuid", W_OK) == 0;
  pid_t byLogin = 0, byBoth = 0, otherLogin = 0;
  if (!logins) {
    std::fputs("no login uids on this kernel: the login user's rows are left out\n", stderr);
  } else {
    byLogin = runOpener({.path = watched_, .parentLoginuid = 4242});
    byBoth = runOpener({.path = watched_, .uid = 4242, .gid = 4242, .parentLoginuid = 4242});
    otherLogin = runOpener({.path = watched_, .parentLoginuid = 4243});
  }
  settle(m, mark);
  EXPECT_EQ(linesOf(m, excepted), std::vector<std::string>{});
  if (logins) {
    EXPECT_EQ(linesOf(m, byLogin), std::vector<std::string>{});
    EXPECT_EQ(linesOf(m, byBoth), std::vector<std::string>{});
    EXPECT_EQ(linesOf(m, otherLogin).size(), 1u);
  }
  EXPECT_EQ(linesOf(m, elsewhere).size(), 1u);
  EXPECT_EQ(linesOf(m, root).size(), 1u);
  // Refused in the file layer, an attempt's Event at the system calls'
  // exits: one line either way.
  const auto told = linesOf(m, refused);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_TRUE(told[0].starts_with("Refused: ") || told[0].starts_with("Event: ")) << told[0];
  EXPECT_EQ(linesOf(m, refusedHidden), std::vector<std::string>{});
  m.signal(SIGTERM);
  EXPECT_TRUE(exitedWith(m.wait(), 0));
}

// Exceptions for every path apply to each, beside its own.
TEST_F(PolicyTest, ExceptionsForEveryPathApplyToEach) {
  const std::string mark = marker();
  const std::string other = scratch_ + "/other";
  std::ofstream(other) << "o";
  MonitorProcess m({.config = "any_name: true\nmonitored_files:\n  - " + inQuotes(watched_) +
                              "\n  - path: " + inQuotes(other) + "\n    report: [read]\n  - " +
                              inQuotes(mark) + "\nexceptions:\n  - user: famtester\n",
                    .passwd = kPasswd});
  ASSERT_TRUE(m.waitStarted());
  std::vector<pid_t> excepted;
  for (const auto& path : {watched_, other}) {
    chmod(path.c_str(), 0666);
    excepted.push_back(runChild([&] {
      if (setgid(4242) != 0 || setuid(4242) != 0) return 2;
      return openOnce(path, O_RDONLY);
    }));
  }
  const pid_t root = runChild([&] { return openOnce(other, O_RDONLY); });
  settle(m, mark);
  for (const pid_t pid : excepted) EXPECT_EQ(linesOf(m, pid), std::vector<std::string>{});
  EXPECT_EQ(linesOf(m, root).size(), 1u);
  m.signal(SIGTERM);
  EXPECT_TRUE(exitedWith(m.wait(), 0));
}

// A reload changes a path's policy in place: reads left out before it are
// told after it, and the other way round.
TEST_F(PolicyTest, AReloadChangesThePolicyInPlace) {
  const std::string mark = marker();
  const auto config = [&](bool writesOnly) {
    return "any_name: true\nmonitored_files:\n  - path: " + inQuotes(watched_) +
           (writesOnly ? "\n    report: [write]\n" : "\n") + "  - " + inQuotes(mark) + "\n";
  };
  MonitorProcess m({.config = config(true)});
  ASSERT_TRUE(m.waitStarted());
  const auto reload = [&](bool writesOnly) {
    const std::string path = m.workdir() + "/config.yaml";
    std::ofstream(path + ".new") << config(writesOnly);
    ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
    const std::size_t before = m.messagesWith("Configuration reloaded.").size();
    m.signal(SIGHUP);
    for (int i = 0; i < 400 && m.messagesWith("Configuration reloaded.").size() == before; ++i) {
      std::this_thread::sleep_for(25ms);
    }
    ASSERT_GT(m.messagesWith("Configuration reloaded.").size(), before);
  };
  const auto read = [&] { return runChild([&] { return openOnce(watched_, O_RDONLY); }); };
  const pid_t before = read();
  reload(false);
  const pid_t between = read();
  reload(true);
  const pid_t after = read();
  settle(m, mark);
  EXPECT_EQ(linesOf(m, before), std::vector<std::string>{});
  EXPECT_EQ(linesOf(m, between).size(), 1u);
  EXPECT_EQ(linesOf(m, after), std::vector<std::string>{});
  m.signal(SIGTERM);
  EXPECT_TRUE(exitedWith(m.wait(), 0));
}

// What the decoder refuses, each named: the forms without any_name, an
// unknown key, an unknown kind.
TEST_F(PolicyTest, MistakesAndTheFormsWithoutAnyNameAreRefusedByName) {
  struct Row {
    const char* config;
    const char* says;
  } const rows[] = {
      {"monitored_files:\n  - path: /etc/passwd\n    report: [write]\n",
       "line 2: a monitored_files item that is a mapping needs any_name: true"},
      {"monitored_files: [/etc/passwd]\nexceptions:\n  - user: root\n",
       "line 3: exceptions needs any_name: true"},
      {"any_name: true\nmonitored_files:\n  - path: /etc/passwd\n    reports: [write]\n",
       "line 4: unknown key reports in a monitored_files item"},
      {"any_name: true\nmonitored_files:\n  - path: /etc/passwd\n    report: [wirte]\n",
       "line 4: unknown report kind wirte"},
      {"any_name: true\nmonitored_files:\n  - path: /etc/passwd\n    except:\n"
       "      - executable: /bin/cat\n        users: x\n",
       "line 6: unknown key users in an exception"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.config);
    MonitorProcess m({.config = row.config});
    EXPECT_FALSE(exitedWith(m.wait(), 0));
    // The problems follow the first line, one a line.
    std::string all;
    for (const auto& line : m.rawLines()) all += line + "\n";
    EXPECT_NE(all.find("Failed to load config: "), std::string::npos) << all;
    EXPECT_NE(all.find(row.says), std::string::npos) << all;
  }
}

}  // namespace
}  // namespace fam::test
