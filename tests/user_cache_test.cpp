// Names kept while the user database is unchanged: the cache's rules on a
// source of the test's own, then the real executable with a private /etc
// whose password file the test changes under it.
#include "user_cache.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <fmt/format.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "fd.h"
#include "kernel_util.h"
#include "monitor_process.h"
#include "temp_dir.h"

namespace fam {
namespace {

using namespace std::chrono_literals;

// A database whose answers the test sets, counting the questions, and a
// clock that moves only when told.
struct FakeDatabase {
  std::map<std::uint32_t, UidAnswer> answers;
  std::set<std::uint32_t> inFile;
  std::map<std::uint32_t, int> asked;
  UserCache::Clock::time_point now{std::chrono::hours(1)};

  UserCache::Source source() {
    return {.lookup =
                [this](std::uint32_t uid) {
                  ++asked[uid];
                  const auto it = answers.find(uid);
                  return it != answers.end() ? it->second : UidAnswer{UidAnswer::Kind::noAccount};
                },
            .listedInFile = [this](std::uint32_t uid,
                                   std::string_view) { return inFile.contains(uid); },
            .now = [this] { return now; }};
  }
};

UidAnswer named(std::string name) { return {UidAnswer::Kind::name, std::move(name), 0}; }

// The password file in a directory of its own, etc, that a test may take
// away.
class UserCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(etc_.c_str(), 0755), 0);
    passwd_ = dir_.write("etc/passwd", "root:x:0:0::/:/bin/sh\n");
  }
  test::TempDir dir_;
  std::string etc_ = dir_ / "etc";
  std::string passwd_;
  FakeDatabase db_;
};

TEST_F(UserCacheTest, AnswersLiveAsLongAsTheirSourceAllows) {
  db_.answers = {{1000, named("filesuser")},
                 {61184, named("dynamicuser")},
                 {20000, {UidAnswer::Kind::failed, {}, EMFILE}}};
  db_.inFile = {1000};
  UserCache cache(passwd_, 16, db_.source());
  ASSERT_TRUE(cache.watching());
  struct {
    std::uint32_t uid;
    std::string_view text;
    int askedWithinASecond;  // of five uses in the first 999 ms
    int askedAfterTwoSeconds;
  } cases[] = {
      {1000, "filesuser", 1, 1},       // until the file changes
      {61184, "dynamicuser", 1, 2},    // another source: a second
      {4294967295u, "unknown", 1, 2},  // no account: a second
      {20000, "lookup failed", 5, 6},  // never kept
  };
  const auto start = db_.now;
  for (const auto& c : cases) {
    db_.now = start;
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(cache.name(c.uid), c.text) << c.uid;
      db_.now += 999ms / 5;
    }
    EXPECT_EQ(db_.asked[c.uid], c.askedWithinASecond) << c.uid;
  }
  db_.now = start + 2s;
  for (const auto& c : cases) {
    EXPECT_EQ(cache.name(c.uid), c.text) << c.uid;
    EXPECT_EQ(db_.asked[c.uid], c.askedAfterTwoSeconds) << c.uid;
  }
  // A failed lookup was not taken for "no account": once the database
  // answers again, the name shows.
  db_.answers[20000] = named("recovered");
  EXPECT_EQ(cache.name(20000), "recovered");
}

TEST_F(UserCacheTest, TheLeastRecentlyUsedLeavesFirst) {
  for (std::uint32_t uid = 1; uid <= 4; ++uid) {
    db_.answers[uid] = named("u" + std::to_string(uid));
    db_.inFile.insert(uid);
  }
  UserCache cache(passwd_, 3, db_.source());
  for (std::uint32_t uid : {1u, 2u, 3u, 1u, 4u}) (void)cache.name(uid);
  // 2 was the least recently used when 4 came; 1, 3 and 4 stay.
  for (std::uint32_t uid : {1u, 3u, 4u, 2u}) EXPECT_EQ(cache.name(uid), "u" + std::to_string(uid));
  EXPECT_EQ(db_.asked, (std::map<std::uint32_t, int>{{1, 1}, {2, 2}, {3, 1}, {4, 1}}));
}

// Every kept answer goes with any change of the file, and so does every
// answer from other sources. The kernel has queued the change's notice by
// the time the changing call returns, so the first catchUp() after it
// takes it in, wherever the reader's thread happens to be.
TEST_F(UserCacheTest, AChangeOfTheFileEndsEveryKeptAnswer) {
  db_.answers = {{1000, named("filesuser")}, {61184, named("dynamicuser")}};
  db_.inFile = {1000};
  // The file has a name in another directory too: through it only the
  // file's own watch sees a write, as for a file bind-mounted over the
  // password file.
  const std::string elsewhere = dir_ / "passwd-link";
  ASSERT_EQ(link(passwd_.c_str(), elsewhere.c_str()), 0);
  UserCache cache(passwd_, 16, db_.source());
  ASSERT_TRUE(cache.watching());
  const auto writeElsewhere = [&] { std::ofstream(elsewhere, std::ios::app) << "y\n"; };
  struct {
    const char* name;
    std::function<void()> change;
  } changes[] = {
      {"written through its name elsewhere", writeElsewhere},
      {"appended in place",
       [&] { std::ofstream(passwd_, std::ios::app) << "x:x:1:1::/:/bin/sh\n"; }},
      {"its mode changed", [&] { ASSERT_EQ(chmod(passwd_.c_str(), 0600), 0); }},
      {"renamed over",
       [&] {
         const std::string next = dir_.write("etc/passwd+", "root:x:0:0::/:/bin/sh\n");
         ASSERT_EQ(unlink(elsewhere.c_str()), 0);
         ASSERT_EQ(link(next.c_str(), elsewhere.c_str()), 0);
         ASSERT_EQ(std::rename(next.c_str(), passwd_.c_str()), 0);
       }},
      // The file that the rename put there has a watch of its own.
      {"the new file written through its name elsewhere", writeElsewhere},
      {"removed", [&] { ASSERT_EQ(unlink(passwd_.c_str()), 0); }},
      {"made again", [&] { dir_.write("etc/passwd", "root:x:0:0::/:/bin/sh\n"); }},
      {"nsswitch.conf made", [&] { dir_.write("etc/nsswitch.conf", "passwd: files\n"); }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    // Whatever the step before changed is taken in, and both are asked.
    cache.catchUp();
    for (std::uint32_t uid : {1000u, 61184u}) (void)cache.name(uid);
    const int files = db_.asked[1000];
    const int other = db_.asked[61184];
    // Kept while nothing changes.
    cache.catchUp();
    EXPECT_EQ(cache.name(1000), "filesuser");
    EXPECT_EQ(cache.name(61184), "dynamicuser");
    ASSERT_EQ(db_.asked[1000], files);
    ASSERT_EQ(db_.asked[61184], other);
    c.change();
    cache.catchUp();
    EXPECT_EQ(cache.name(1000), "filesuser");
    EXPECT_EQ(cache.name(61184), "dynamicuser");
    EXPECT_EQ(db_.asked[1000], files + 1);
    EXPECT_EQ(db_.asked[61184], other + 1);
  }
  // A file next to it is none of the cache's business, nor is the link's
  // directory.
  cache.catchUp();
  (void)cache.name(1000);
  const int files = db_.asked[1000];
  dir_.write("etc/group", "root:x:0:\n");
  dir_.write("group", "root:x:0:\n");
  cache.catchUp();
  (void)cache.name(1000);
  EXPECT_EQ(db_.asked[1000], files);
  EXPECT_TRUE(cache.watching());
}

// Notices the kernel had no room for may have told a change of the file:
// a queue that overflowed is taken for one. Here notices of other files in
// the directory fill the queue, so the file's own change finds no room.
TEST_F(UserCacheTest, NoticesLostToAFullQueueCountAsAChange) {
  db_.answers = {{1000, named("filesuser")}};
  db_.inFile = {1000};
  // Read when the cache's inotify instance is made, which keeps it.
  long room = 0;
  ASSERT_TRUE(static_cast<bool>(std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> room));
  UserCache cache(passwd_, 16, db_.source());
  ASSERT_TRUE(cache.watching());
  (void)cache.name(1000);
  ASSERT_EQ(db_.asked[1000], 1);
  // Two files written in turn: the kernel merges a notice only into an
  // equal one just before it.
  const Fd group(open((etc_ + "/group").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  const Fd shadow(open((etc_ + "/shadow").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(group && shadow);
  for (long i = 0; i <= room; ++i) {
    ASSERT_EQ(pwrite((i % 2 == 0 ? group : shadow).get(), "x", 1, 0), 1);
  }
  std::ofstream(passwd_, std::ios::app) << "x:x:1:1::/:/bin/sh\n";
  cache.catchUp();
  EXPECT_EQ(cache.name(1000), "filesuser");
  EXPECT_EQ(db_.asked[1000], 2);
  // The queue is read empty: what comes after is seen again as it comes.
  cache.catchUp();
  (void)cache.name(1000);
  EXPECT_EQ(db_.asked[1000], 2);
  std::ofstream(passwd_, std::ios::app) << "y\n";
  cache.catchUp();
  (void)cache.name(1000);
  EXPECT_EQ(db_.asked[1000], 3);
}

// Once the file's directory is gone, a file made where the directory was
// would not be watched: from then on nothing is kept, and every use asks.
TEST_F(UserCacheTest, WithItsDirectoryGoneNothingIsKept) {
  db_.answers = {{1000, named("filesuser")}, {61184, named("dynamicuser")}};
  db_.inFile = {1000};
  struct {
    const char* name;
    std::function<void()> away;
  } ways[] = {
      {"removed", [&] { test::removeTree(etc_); }},
      {"renamed", [&] { ASSERT_EQ(std::rename(etc_.c_str(), (dir_ / "etc-old").c_str()), 0); }},
  };
  for (const auto& w : ways) {
    SCOPED_TRACE(w.name);
    test::removeTree(etc_);
    test::removeTree(dir_ / "etc-old");
    ASSERT_EQ(mkdir(etc_.c_str(), 0755), 0);
    dir_.write("etc/passwd", "root:x:0:0::/:/bin/sh\n");
    db_.asked.clear();
    UserCache cache(passwd_, 16, db_.source());
    ASSERT_TRUE(cache.watching());
    (void)cache.name(1000);
    w.away();
    cache.catchUp();
    EXPECT_FALSE(cache.watching());
    // A directory and file made in its place change nothing.
    ASSERT_EQ(mkdir(etc_.c_str(), 0755), 0);
    dir_.write("etc/passwd", "root:x:0:0::/:/bin/sh\n");
    for (int i = 0; i < 3; ++i) {
      cache.catchUp();
      EXPECT_EQ(cache.name(1000), "filesuser");
      EXPECT_EQ(cache.name(61184), "dynamicuser");
    }
    EXPECT_FALSE(cache.watching());
    EXPECT_EQ(db_.asked, (std::map<std::uint32_t, int>{{1000, 4}, {61184, 3}}));
  }
}

}  // namespace

namespace test {
namespace {

const char* const kPasswd =
    "root:x:0:0:root:/root:/bin/sh\n"
    "famuser:x:20002:20002::/:/bin/false\n"
    "famwarm:x:20003:20003::/:/bin/false\n";

// A copy of /etc at dir whose password file is passwd.
::testing::AssertionResult copyEtc(const std::string& dir, std::string_view passwd) {
  std::error_code ec;
  std::filesystem::copy(
      "/etc", dir,
      std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks, ec);
  if (ec) return ::testing::AssertionFailure() << "copying /etc: " << ec.message();
  writeFile(dir + "/passwd", passwd);
  return ::testing::AssertionSuccess();
}

// For MonitorOptions::prepare: dir becomes the monitor's /etc.
std::function<bool()> bindOverEtc(const std::string& dir) {
  return [dir] { return mount(dir.c_str(), "/etc", nullptr, MS_BIND, nullptr) == 0; };
}

// The monitor in a mount namespace of its own, in which a copy of /etc that
// the test changes is /etc.
class NamesTest : public RunningMonitorFixture {
 protected:
  void SetUp() override {
    MonitorFixture::SetUp();
    if (IsSkipped()) return;
    etc_ = scratch_ + "/etc";
    ASSERT_TRUE(copyEtc(etc_, kPasswd));
  }
  void start(std::vector<std::string> wrapper = {}) {
    monitor_ = std::make_unique<MonitorProcess>(
        MonitorOptions{.config = "monitored_files: [\"" + watched_ + "\"]\n",
                       .prepare = bindOverEtc(etc_),
                       .wrapper = std::move(wrapper)});
    ASSERT_TRUE(monitor_->waitStarted());
  }
  // The user part of the one line of an open by uid with its parent's login
  // uid, as in "UID=20002 (20002 (famuser))".
  std::string usersOf(std::uint32_t uid, std::uint32_t loginuid = 0) {
    const pid_t pid = runOpener({.path = watched_,
                                 .flags = O_WRONLY,
                                 .uid = uid,
                                 .gid = uid,
                                 .parentLoginuid = loginuid,
                                 .cpu = 0});
    const std::string start = "Event: PID=" + std::to_string(pid) + " ";
    if (!monitor_->waitForLine(start)) return "no line";
    const auto lines = monitor_->messagesWith(start);
    if (lines.size() != 1) return std::to_string(lines.size()) + " lines";
    const std::string& l = lines[0];
    return l.substr(start.size(), l.find(" CMD=") - start.size());
  }

  std::string etc_;
};

TEST_F(NamesTest, AccountsAddedByRenameOrInPlaceShowInTheNextAlert) {
  start();
  EXPECT_EQ(usersOf(20002), "UID=20002 (20002 (famuser))");
  EXPECT_EQ(usersOf(20010), "UID=20010 (20010 (unknown))");
  EXPECT_EQ(usersOf(0, 20012), "UID=0 (0 (root) [Login: 20012 (unknown)])");

  // As useradd does it: a new file beside the old one, renamed over it. It
  // also gives a kept account another name.
  writeFile(etc_ + "/passwd+",
            "root:x:0:0:root:/root:/bin/sh\n"
            "famrenamed:x:20002:20002::/:/bin/false\n"
            "famadded:x:20010:20010::/:/bin/false\n");
  ASSERT_EQ(std::rename((etc_ + "/passwd+").c_str(), (etc_ + "/passwd").c_str()), 0);
  EXPECT_EQ(usersOf(20010), "UID=20010 (20010 (famadded))");
  EXPECT_EQ(usersOf(20002), "UID=20002 (20002 (famrenamed))");

  // Appended in place, to the file that the rename put there.
  std::ofstream(etc_ + "/passwd", std::ios::app) << "famlogin:x:20012:20012::/:/bin/false\n";
  EXPECT_EQ(usersOf(0, 20012), "UID=0 (0 (root) [Login: 20012 (famlogin)])");
  EXPECT_EQ(usersOf(20010, 20012), "UID=20010 (20010 (famadded) [Login: 20012 (famlogin)])");
}

// A storm whose every line names a listed account and a login uid that the
// file does not list: the database is asked for the listed one once and for
// the other at most once a second. The opens of the password file are
// counted from the monitor's system calls.
TEST_F(NamesTest, UidOutsideThePasswordFileIsAskedAtMostOnceASecond) {
  if (system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  const std::string trace = scratch_ + "/strace.log";
  const auto began = std::chrono::steady_clock::now();
  start({"strace", "-f", "-qq", "--seccomp-bpf", "-e", "trace=openat,open", "-o", trace});
  // The load's parent is this process: its login uid names the second user.
  const std::uint32_t saved = ownLoginuid();
  ASSERT_TRUE(static_cast<bool>(std::ofstream("/proc/self/loginuid") << 20999));
  {
    OpenLoad load(watched_, 4, O_WRONLY, 20002);
    std::this_thread::sleep_for(3s);
    load.stop();
  }
  std::ofstream("/proc/self/loginuid") << saved;
  // The signal goes to the monitor, strace's child; strace follows it out.
  std::ifstream children("/proc/" + std::to_string(monitor_->pid()) + "/task/" +
                         std::to_string(monitor_->pid()) + "/children");
  pid_t traced = 0;
  ASSERT_TRUE(static_cast<bool>(children >> traced));
  ASSERT_EQ(kill(traced, SIGTERM), 0);
  EXPECT_TRUE(exitedWith(monitor_->wait(), 0));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

  const auto lines = monitor_->messagesWith("UID=20002 (20002 (famuser) [Login: 20999 (unknown)])");
  EXPECT_GT(lines.size(), 1000u);
  std::size_t passwdOpens = 0;
  std::ifstream in(trace);
  for (std::string l; std::getline(in, l);) {
    if (l.find("\"/etc/passwd\"") != std::string::npos) ++passwdOpens;
  }
  monitor_.reset();
  RecordProperty("lines", static_cast<int>(lines.size()));
  RecordProperty("passwd_opens", static_cast<int>(passwdOpens));
  // famuser: the database's open and the check that the file lists it;
  // 20999: one open a second, and one at the first line.
  EXPECT_GE(passwdOpens, 2u);
  EXPECT_LE(static_cast<double>(passwdOpens), 2 + 1 + seconds)
      << passwdOpens << " opens of /etc/passwd in " << seconds << " s, for " << lines.size()
      << " lines";
}

// The lowest descriptor number that a process has free.
int lowestFreeDescriptor(pid_t pid) {
  std::set<int> used;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') used.insert(std::atoi(e->d_name));
    }
    closedir(d);
  }
  int fd = 0;
  while (used.contains(fd)) ++fd;
  return fd;
}

// With every descriptor it may have in use, the monitor cannot open the
// password file: the line says the lookup failed, not that there is no
// account, and once descriptors are free again the name shows.
TEST_F(NamesTest, FailedLookupIsToldApartFromNoAccount) {
  start();
  // The database's modules are loaded, and one name is kept.
  EXPECT_EQ(usersOf(20003), "UID=20003 (20003 (famwarm))");
  rlimit saved{};
  ASSERT_EQ(prlimit(monitor_->pid(), RLIMIT_NOFILE, nullptr, &saved), 0);
  const rlimit full{static_cast<rlim_t>(lowestFreeDescriptor(monitor_->pid())), saved.rlim_max};
  ASSERT_EQ(prlimit(monitor_->pid(), RLIMIT_NOFILE, &full, nullptr), 0);
  EXPECT_EQ(usersOf(20002), "UID=20002 (20002 (lookup failed))");
  EXPECT_EQ(usersOf(20999), "UID=20999 (20999 (lookup failed))");
  EXPECT_EQ(usersOf(0, 20002), "UID=0 (0 (root) [Login: 20002 (lookup failed)])");
  // What was kept before still shows.
  EXPECT_EQ(usersOf(20003), "UID=20003 (20003 (famwarm))");
  ASSERT_EQ(prlimit(monitor_->pid(), RLIMIT_NOFILE, &saved, nullptr), 0);
  EXPECT_EQ(usersOf(20002), "UID=20002 (20002 (famuser))");
  EXPECT_EQ(usersOf(20999), "UID=20999 (20999 (unknown))");
}

// A child of a uid of its own that opens a path once each time it is told
// to, its i-th open under the command name fam-n<i> (four digits), and
// says when each open is done.
class SteppedOpener {
 public:
  SteppedOpener(const std::string& path, std::uint32_t uid) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
    Fd mine(ends[0]);
    Fd theirs(ends[1]);
    pid_ = fork();
    if (pid_ == 0) {
      mine.reset();
      _exit(run(path.c_str(), uid, theirs.get()));
    }
    if (pid_ > 0) channel_ = std::move(mine);
  }
  ~SteppedOpener() {
    // Its end of the channel closed, the child ends.
    channel_.reset();
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  SteppedOpener(const SteppedOpener&) = delete;
  SteppedOpener& operator=(const SteppedOpener&) = delete;

  pid_t pid() const { return pid_; }

  // Has the next open made; false when the child failed or did not answer
  // within seconds.
  bool open() {
    char c = 0;
    if (send(channel_.get(), &c, 1, MSG_NOSIGNAL) != 1) return false;
    pollfd p{channel_.get(), POLLIN, 0};
    return poll(&p, 1, 15000) == 1 && recv(channel_.get(), &c, 1, 0) == 1 && c == 1;
  }

 private:
  // In the child, after the fork of a process with threads: no allocation.
  static int run(const char* path, std::uint32_t uid, int channel) {
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) return 1;
    char comm[] = "fam-n0000";
    for (int i = 0;; ++i) {
      char c = 0;
      if (recv(channel, &c, 1, 0) != 1) return 0;
      for (int d = 0, v = i; d < 4; ++d, v /= 10) comm[8 - d] = static_cast<char>('0' + v % 10);
      prctl(PR_SET_NAME, comm);
      const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
      if (fd < 0) return 1;
      close(fd);
      c = 1;
      if (send(channel, &c, 1, MSG_NOSIGNAL) != 1) return 1;
    }
  }

  Fd channel_;
  pid_t pid_ = -1;
};

// The monitor's password file before the i-th open: the opener's account is
// famuserA or famuserB and i, in a text of the same length every time, so
// that one write in place changes it whole.
std::string accountAt(int i) { return fmt::format("famuser{}{:04}", i % 2 == 0 ? 'A' : 'B', i); }
std::string renamedPasswd(int i) {
  return "root:x:0:0:root:/root:/bin/sh\n" + accountAt(i) + ":x:20002:20002::/:/bin/false\n";
}

// Where the monitor's password file is, how each change reaches it, and
// how soon the next change follows an open.
struct RenameRow {
  const char* name;
  bool anyName;
  // A /etc of the monitor's own, whose password file each change replaces
  // by a rename as useradd does; else a file bound over /etc/passwd, which
  // each change writes in place (a rename over a mount point fails).
  bool ownEtc;
  int opens;
  // After each open, before the next change, with nobody waiting for the
  // open's lines; zero: the open's lines are waited for first, so that the
  // next name is never in force yet while they are made.
  std::chrono::milliseconds pause;
  // The opener's repeats folded (with any_name, every_open left off): its
  // first open has a line, and the others are counted in Repeated lines,
  // each made once a second whatever the opens do meanwhile.
  bool folded = false;
};

void PrintTo(const RenameRow& row, std::ostream* os) { *os << row.name; }

// An account renamed just before an open: that open's line names it by its
// new name, every time, the text probe's line or the identity probe's,
// whether the lines were made at once or the monitor was left to make them
// while the next change came. A Repeated line names it as it was after the
// last open it counts (or after the change that followed, made before the
// line), never as at the group's first open.
class RenamedAccountTest : public RunningMonitorFixture,
                           public ::testing::WithParamInterface<RenameRow> {};

TEST_P(RenamedAccountTest, EachLineNamesTheAccountAsItWasAtTheOpen) {
  const RenameRow& row = GetParam();
  constexpr std::uint32_t kUid = 20002;
  // The opener is one process: unless its repeats are to be folded, every
  // open its own line.
  ASSERT_TRUE(!row.folded || (row.anyName && row.pause > 0ms)) << "folding needs both and a pause";
  MonitorOptions options{.config = std::string(row.anyName ? "any_name: true\n" : "") +
                                   (row.anyName && !row.folded ? "every_open: true\n" : "") +
                                   "monitored_files: [\"" + watched_ + "\"]\n"};
  const std::string etc = scratch_ + "/etc";
  if (row.ownEtc) {
    ASSERT_TRUE(copyEtc(etc, renamedPasswd(0)));
    options.prepare = bindOverEtc(etc);
  } else {
    options.passwd = renamedPasswd(0);
  }
  monitor_ = std::make_unique<MonitorProcess>(std::move(options));
  if (!monitor_->waitStarted()) {
    const auto lacks = monitor_->messagesWith("Identity probe: the kernel lacks");
    (void)monitor_->wait();
    monitor_.reset();
    if (row.anyName && !lacks.empty()) GTEST_SKIP() << lacks[0];
    FAIL() << "the monitor did not start";
  }
  const auto change = [&](int i) {
    const std::string text = renamedPasswd(i);
    if (row.ownEtc) {
      writeFile(etc + "/passwd+", text);
      return std::rename((etc + "/passwd+").c_str(), (etc + "/passwd").c_str()) == 0;
    }
    const Fd passwd(open((monitor_->workdir() + "/passwd").c_str(), O_WRONLY | O_CLOEXEC));
    return passwd &&
           pwrite(passwd.get(), text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
  };
  SteppedOpener opener(watched_, kUid);
  ASSERT_GT(opener.pid(), 0);
  const std::string lastLine = row.anyName
                                   ? " EXE=" + ownExecutable() + " FILE=" + watched_ + " AS="
                                   : " FILE=" + watched_ + " FLAGS=";
  const auto linesOf = [&](int i) {
    return monitor_->waitForLine(fmt::format(" CMD=fam-n{:04}", i) + lastLine);
  };
  for (int i = 0; i < row.opens; ++i) {
    if (i > 0) {
      ASSERT_TRUE(change(i)) << "change " << i << ": " << std::strerror(errno);
    }
    ASSERT_TRUE(opener.open()) << "open " << i;
    if (row.pause == 0ms) {
      ASSERT_TRUE(linesOf(i)) << "no line for open " << i;
    } else {
      std::this_thread::sleep_for(row.pause);
    }
  }
  // Each line of the opener: the opens it tells, from first to last (the
  // COUNT opens of a Repeated line follow those told before it), and the
  // name it shows.
  struct Told {
    int first;
    int last;
    bool repeated;
    std::string name;
  };
  const std::string pid = "PID=" + std::to_string(opener.pid()) + " ";
  const std::string user = "UID=20002 (20002 (";
  const auto toldLines = [&] {
    std::vector<Told> told;
    int next = 0;
    for (const auto& l : monitor_->messages()) {
      const bool repeated = l.starts_with("Repeated: " + pid);
      if (!repeated && !l.starts_with("Event: " + pid) && !l.starts_with("Opened: " + pid))
        continue;
      Told t{std::stoi(lineField(l, "CMD").substr(5)), 0, repeated, {}};
      if (repeated) t.first = next;
      t.last = t.first + (repeated ? std::stoi(lineField(l, "COUNT")) - 1 : 0);
      next = t.last + 1;
      const auto at = l.find(user);
      if (at != std::string::npos) {
        const auto start = at + user.size();
        t.name = l.substr(start, l.find(')', start) - start);
      }
      told.push_back(std::move(t));
    }
    return told;
  };
  if (row.folded) {
    // The last count comes within a second of the last open.
    const auto due = std::chrono::steady_clock::now() + 15s;
    for (auto told = toldLines(); told.empty() || told.back().last < row.opens - 1;
         told = toldLines()) {
      ASSERT_LT(std::chrono::steady_clock::now(), due) << "the opens were not all told";
      std::this_thread::sleep_for(100ms);
    }
  } else {
    ASSERT_TRUE(linesOf(row.opens - 1)) << "no line for the last open";
  }

  std::vector<int> lines(static_cast<std::size_t>(row.opens));
  int stale = 0;
  std::string shown;
  for (const Told& t : toldLines()) {
    ASSERT_TRUE(t.first >= 0 && t.first <= t.last && t.last < row.opens)
        << "opens " << t.first << " to " << t.last;
    for (int i = t.first; i <= t.last; ++i) ++lines[static_cast<std::size_t>(i)];
    // A Repeated line is made when its second is up: a change may come
    // between its count and the line, before the next open.
    if (t.name == accountAt(t.last) || (t.repeated && t.name == accountAt(t.last + 1))) continue;
    if (++stale <= 5) {
      shown += fmt::format("\n  {} {} to {}: {} where {} was in force",
                           t.repeated ? "repeated opens" : "opens", t.first, t.last, t.name,
                           accountAt(t.last));
    }
  }
  for (int i = 0; i < row.opens; ++i) {
    EXPECT_EQ(lines[static_cast<std::size_t>(i)], 1) << "lines telling open " << i;
  }
  EXPECT_EQ(stale, 0) << "lines that named another account than the one at their open:" << shown;
}

// The opens that wait for their lines follow one another at once, many of
// them; those that do not are 0.2 s apart, as a person or a script renames
// accounts, fewer.
INSTANTIATE_TEST_SUITE_P(
    Probes, RenamedAccountTest,
    ::testing::Values(RenameRow{"TextProbe", false, false, 1000, 0ms},
                      RenameRow{"BothProbes", true, false, 1000, 0ms},
                      RenameRow{"TextProbePaused", false, false, 40, 200ms},
                      RenameRow{"BothProbesPaused", true, false, 40, 200ms},
                      RenameRow{"TextProbeOwnEtcPaused", false, true, 40, 200ms},
                      RenameRow{"BothProbesOwnEtcPaused", true, true, 40, 200ms},
                      RenameRow{"BothProbesFoldedPaused", true, false, 40, 200ms, true},
                      RenameRow{"BothProbesFoldedOwnEtcPaused", true, true, 40, 200ms, true}),
    [](const ::testing::TestParamInfo<RenameRow>& info) { return info.param.name; });

}  // namespace
}  // namespace test
}  // namespace fam
