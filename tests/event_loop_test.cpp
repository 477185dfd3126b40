// Alert lines: the formatting rules on decoded records, then the real
// executable on the real kernel with opens from processes of chosen ids.
#include "event_loop.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kernel_util.h"
#include "monitor_process.h"

namespace fam {
namespace {

event record(std::uint32_t uid, std::uint32_t loginuid, std::string_view comm,
             std::string_view path, std::uint32_t flags) {
  event e;
  e.Pid = 4242;
  e.Uid = uid;
  e.Loginuid = loginuid;
  std::copy(comm.begin(), comm.end(), e.Comm.begin());
  std::copy(path.begin(), path.end(), e.Filename.begin());
  e.Flags = flags;
  return e;
}

TEST(FormatAlertTest, LinesAndFilters) {
  Config cfg;
  cfg.MonitoredFiles = {"/etc/shadow", "/etc/hosts", "/etc/hosts"};
  Config ignoringReads = cfg;
  ignoringReads.IgnoreActions = {"Read", " read", "read"};
  Config notIgnoring = cfg;
  notIgnoring.IgnoreActions = {"Read", " read", "write", "READ"};
  // Accounts that exist on every Debian system.
  struct {
    const char* name;
    const Config& config;
    event e;
    std::string want;  // empty: no line
  } cases[] = {
      {"root opener with a login user", cfg, record(0, 1, "vim", "/etc/shadow", 0x241),
       "Event: PID=4242 UID=0 (0 (root) [Login: 1 (daemon)]) CMD=vim FILE=/etc/shadow "
       "FLAGS=00000241"},
      {"login uid equal to uid", cfg, record(2, 2, "cat", "/etc/hosts", 0x80000),
       "Event: PID=4242 UID=2 (2 (bin)) CMD=cat FILE=/etc/hosts FLAGS=00080000"},
      {"login uid 0", cfg, record(2, 0, "cat", "/etc/hosts", 1),
       "Event: PID=4242 UID=2 (2 (bin)) CMD=cat FILE=/etc/hosts FLAGS=00000001"},
      {"unset login uid, no account", cfg, record(3999999, 4294967295u, "x", "/etc/hosts", 2),
       "Event: PID=4242 UID=3999999 (3999999 (unknown) [Login: 4294967295 (unknown)]) CMD=x "
       "FILE=/etc/hosts FLAGS=00000002"},
      {"15-byte command", cfg, record(0, 0, "abcdefghijklmno", "/etc/hosts", 2),
       "Event: PID=4242 UID=0 (0 (root)) CMD=abcdefghijklmno FILE=/etc/hosts FLAGS=00000002"},
      {"empty command", cfg, record(0, 0, "", "/etc/hosts", 2),
       "Event: PID=4242 UID=0 (0 (root)) CMD= FILE=/etc/hosts FLAGS=00000002"},
      {"control bytes escaped", cfg, record(0, 0, "a\nb\x7f", "/etc/hosts", 2),
       "Event: PID=4242 UID=0 (0 (root)) CMD=a\\x0ab\\x7f FILE=/etc/hosts FLAGS=00000002"},
      {"high bytes unchanged", Config{{"/tmp/\xC3\xA9"}, {}, {}},
       record(0, 0, "\xC3\xA9", "/tmp/\xC3\xA9", 2),
       "Event: PID=4242 UID=0 (0 (root)) CMD=\xC3\xA9 FILE=/tmp/\xC3\xA9 FLAGS=00000002"},
      {"path not watched", cfg, record(0, 0, "cat", "/etc/Hosts", 2), ""},
      {"watched path as a prefix only", cfg, record(0, 0, "cat", "/etc/hosts2", 2), ""},
      {"read-only ignored", ignoringReads, record(0, 0, "cat", "/etc/hosts", 0), ""},
      {"O_RDONLY|O_TRUNC kept", ignoringReads, record(0, 0, "c", "/etc/hosts", 0x200),
       "Event: PID=4242 UID=0 (0 (root)) CMD=c FILE=/etc/hosts FLAGS=00000200"},
      {"O_RDONLY|O_CREAT kept", ignoringReads, record(0, 0, "c", "/etc/hosts", 0x80040),
       "Event: PID=4242 UID=0 (0 (root)) CMD=c FILE=/etc/hosts FLAGS=00080040"},
      {"O_PATH|O_CREAT|O_TRUNC ignored", ignoringReads, record(0, 0, "c", "/etc/hosts", 0x200240),
       ""},
      {"O_RDONLY|O_CLOEXEC ignored", ignoringReads, record(0, 0, "c", "/etc/hosts", 0x80000), ""},
      {"O_PATH ignored", ignoringReads, record(0, 0, "cat", "/etc/hosts", 0x200000), ""},
      {"O_WRONLY kept", ignoringReads, record(0, 0, "c", "/etc/hosts", 1),
       "Event: PID=4242 UID=0 (0 (root)) CMD=c FILE=/etc/hosts FLAGS=00000001"},
      {"O_RDWR kept", ignoringReads, record(0, 0, "c", "/etc/hosts", 2),
       "Event: PID=4242 UID=0 (0 (root)) CMD=c FILE=/etc/hosts FLAGS=00000002"},
      {"access mode 3 kept", ignoringReads, record(0, 0, "c", "/etc/hosts", 3),
       "Event: PID=4242 UID=0 (0 (root)) CMD=c FILE=/etc/hosts FLAGS=00000003"},
      {"other spellings of read do nothing", notIgnoring, record(0, 0, "c", "/etc/hosts", 0),
       "Event: PID=4242 UID=0 (0 (root)) CMD=c FILE=/etc/hosts FLAGS=00000000"},
  };
  UserCache names;
  for (const auto& c : cases) {
    LogEntry out(LogKind::Warning, "stale");
    const bool line = formatAlert(c.e, c.config, names, out);
    EXPECT_EQ(line, !c.want.empty()) << c.name;
    if (line) {
      EXPECT_EQ(out.message, c.want) << c.name;
    }
  }
}

TEST(FormatAlertTest, EscapesWhatCouldHideOrFakeALine) {
  struct {
    const char* name;
    std::string_view text;
    std::string_view want;
  } cases[] = {
      {"printable ASCII", "vim /etc/x~", "vim /etc/x~"},
      {"control bytes", "a\nb\r\x1b[1m\x7f", "a\\x0ab\\x0d\\x1b[1m\\x7f"},
      {"two- to four-byte UTF-8", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"no-break space after the C1 range", "\xc2\xa0", "\xc2\xa0"},
      {"C1 controls", "\xc2\x80x\xc2\x9by\xc2\x9f", "\\xc2\\x80x\\xc2\\x9by\\xc2\\x9f"},
      {"bidirectional embedding and override", "\xe2\x80\xaa\xe2\x80\xae",
       "\\xe2\\x80\\xaa\\xe2\\x80\\xae"},
      {"bidirectional isolates", "\xe2\x81\xa6\xe2\x81\xa9", "\\xe2\\x81\\xa6\\xe2\\x81\\xa9"},
      {"next to the bidirectional ranges", "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
       "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
      {"tab and newline", "a\tb\n", "a\\x09b\\x0a"},
      {"noncharacters U+FDD0 and U+FDEF", "\xef\xb7\x90\xef\xb7\xaf",
       "\\xef\\xb7\\x90\\xef\\xb7\\xaf"},
      {"U+FFFE and U+FFFF", "\xef\xbf\xbe\xef\xbf\xbf", "\\xef\\xbf\\xbe\\xef\\xbf\\xbf"},
      {"U+1FFFE and U+10FFFF", "\xf0\x9f\xbf\xbe\xf4\x8f\xbf\xbf",
       "\\xf0\\x9f\\xbf\\xbe\\xf4\\x8f\\xbf\\xbf"},
      {"next to the noncharacters: U+FDCF U+FDF0 U+FFFD U+1FFFD U+10FFFD",
       "\xef\xb7\x8f\xef\xb7\xb0\xef\xbf\xbd\xf0\x9f\xbf\xbd\xf4\x8f\xbf\xbd",
       "\xef\xb7\x8f\xef\xb7\xb0\xef\xbf\xbd\xf0\x9f\xbf\xbd\xf4\x8f\xbf\xbd"},
      {"line and paragraph separators", "\xe2\x80\xa8\xe2\x80\xa9",
       "\\xe2\\x80\\xa8\\xe2\\x80\\xa9"},
      {"direction marks U+200E U+200F U+061C", "\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c",
       "\\xe2\\x80\\x8e\\xe2\\x80\\x8f\\xd8\\x9c"},
      {"next to the marks: U+200D U+2010 U+061B U+061D", "\xe2\x80\x8d\xe2\x80\x90\xd8\x9b\xd8\x9d",
       "\xe2\x80\x8d\xe2\x80\x90\xd8\x9b\xd8\x9d"},
      {"bytes never in UTF-8",
       "a\xff"
       "b\xfe\xc0\x80",
       "a\\xffb\\xfe\\xc0\\x80"},
      {"continuation byte alone", "\x80z", "\\x80z"},
      {"sequence cut short", "\xe2\x80", "\\xe2\\x80"},
      {"sequence cut short by ASCII", "\xe2\x80z", "\\xe2\\x80z"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"overlong", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
      {"zero byte", std::string_view("a\0b", 3), "a\\x00b"},
  };
  for (const auto& c : cases) {
    std::string out = "kept:";
    appendEscaped(out, c.text);
    EXPECT_EQ(out, "kept:" + std::string(c.want)) << c.name;
  }
  // The command and the path of one alert both.
  const std::string odd = "\xff\xc2\x9b\xe2\x80\xae";
  UserCache names;
  LogEntry out;
  ASSERT_TRUE(formatAlert(record(0, 0, odd, "/tmp/" + odd, 2), Config{{"/tmp/" + odd}, {}, {}},
                          names, out));
  EXPECT_EQ(out.message,
            "Event: PID=4242 UID=0 (0 (root)) CMD=\\xff\\xc2\\x9b\\xe2\\x80\\xae "
            "FILE=/tmp/\\xff\\xc2\\x9b\\xe2\\x80\\xae FLAGS=00000002");
}

// The fields of an alert: one for each part of the line, in raw bytes where
// the line escapes them, the login pair only where the line has a login part.
TEST(FormatAlertTest, FieldsHoldEachPartUnescaped) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  const std::string odd = "a\n\xff\xc2\x9b";
  struct {
    const char* name;
    event e;
    Fields want;
  } cases[] = {
      {"with a login part",
       record(0, 1, "vim", "/etc/shadow", 0x241),
       {{"OBJECT_PID", "4242"},
        {"FAM_UID", "0"},
        {"FAM_USER", "root"},
        {"FAM_LOGIN_UID", "1"},
        {"FAM_LOGIN_USER", "daemon"},
        {"FAM_COMM", "vim"},
        {"FAM_FILE", "/etc/shadow"},
        {"FAM_FLAGS", "00000241"},
        {"FAM_ACTION", "open"},
        {"FAM_ACCESS", "write,create,truncate"},
        {"FAM_OUTCOME", "attempted"}}},
      {"without a login part",
       record(2, 2, "cat", "/etc/shadow", 0x80000),
       {{"OBJECT_PID", "4242"},
        {"FAM_UID", "2"},
        {"FAM_USER", "bin"},
        {"FAM_COMM", "cat"},
        {"FAM_FILE", "/etc/shadow"},
        {"FAM_FLAGS", "00080000"},
        {"FAM_ACTION", "open"},
        {"FAM_ACCESS", "read"},
        {"FAM_OUTCOME", "attempted"}}},
      {"no account, raw bytes",
       record(3999999, 0, odd, "/tmp/" + odd, 2),
       {{"OBJECT_PID", "4242"},
        {"FAM_UID", "3999999"},
        {"FAM_USER", "unknown"},
        {"FAM_COMM", odd},
        {"FAM_FILE", "/tmp/" + odd},
        {"FAM_FLAGS", "00000002"},
        {"FAM_ACTION", "open"},
        {"FAM_ACCESS", "read-write"},
        {"FAM_OUTCOME", "attempted"}}},
  };
  Config cfg;
  cfg.MonitoredFiles = {"/etc/shadow", "/tmp/" + odd};
  UserCache names;
  LogEntry out;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(formatAlert(c.e, cfg, names, out));
    EXPECT_EQ(out.kind, LogKind::Event);
    Fields got;
    for (std::size_t i = 0; i < out.fieldCount(); ++i) {
      got.emplace_back(out.fieldName(i), out.fieldValue(i));
    }
    EXPECT_EQ(got, c.want);

    // For a stream the fields are not made, and the line is the same.
    LogEntry bare;
    bare.keepFields(false);
    ASSERT_TRUE(formatAlert(c.e, cfg, names, bare));
    EXPECT_EQ(bare.message, out.message);
    EXPECT_EQ(bare.fieldCount(), 0U);
  }
}

// A line made again from an alert's later (a Repeated line) names its
// accounts as the user database answers by then, in its words and in its
// fields alike, escaped as the first; the rest of it stays as it was.
TEST(FormatAlertTest, LineMadeAgainNamesTheAccountsAsTheyAreNow) {
  std::map<std::uint32_t, std::string> db{{1000, "before"}, {1001, "login"}};
  // No directory to watch: every line asks the database.
  UserCache names("/nonexistent-fam-dir/passwd", UserCache::kCapacity,
                  {.lookup = [&](std::uint32_t uid) {
                    const auto it = db.find(uid);
                    return it == db.end() ? UidAnswer{UidAnswer::Kind::noAccount, {}, 0}
                                          : UidAnswer{UidAnswer::Kind::name, it->second, 0};
                  }});
  ASSERT_FALSE(names.watching());
  Config cfg{{"/etc/shadow"}, {}, {}};
  LogEntry first;
  ASSERT_TRUE(formatAlert(record(1000, 1001, "cat", "/etc/shadow", 0x80000), cfg, names, first));
  ASSERT_EQ(first.message,
            "Event: PID=4242 UID=1000 (1000 (before) [Login: 1001 (login)]) CMD=cat "
            "FILE=/etc/shadow FLAGS=00080000");
  db[1000] = "after (x)";
  db[1001] = "a\nb";
  LogEntry again;
  again.message = "Again: ";
  appendNamedAgain(again, first, first.message.find(": ") + 2, names);
  EXPECT_EQ(again.message,
            "Again: PID=4242 UID=1000 (1000 (after (x)) [Login: 1001 (a\\x0ab)]) CMD=cat "
            "FILE=/etc/shadow FLAGS=00080000");
  ASSERT_EQ(again.fieldCount(), first.fieldCount());
  for (std::size_t i = 0; i < first.fieldCount(); ++i) {
    const std::string name(first.fieldName(i));
    EXPECT_EQ(again.fieldName(i), name);
    const std::string want = name == "FAM_USER"         ? "after (x)"
                             : name == "FAM_LOGIN_USER" ? "a\nb"
                                                        : std::string(first.fieldValue(i));
    EXPECT_EQ(again.fieldValue(i), want) << name;
  }
  // Made again from the line made again, as from the first.
  db[1000] = "third";
  LogEntry third;
  appendNamedAgain(third, again, 0, names);
  EXPECT_EQ(third.message,
            "Again: PID=4242 UID=1000 (1000 (third) [Login: 1001 (a\\x0ab)]) CMD=cat "
            "FILE=/etc/shadow FLAGS=00080000");
}

TEST(FormatAlertTest, PathWithZeroByteInsideIsComparedWhole) {
  // Only trailing zero bytes go; a zero inside keeps the rest of the text.
  Config cfg{{std::string("abc\0def", 7)}, {}, {}};
  UserCache names;
  LogEntry out;
  EXPECT_TRUE(formatAlert(record(0, 0, "c", std::string_view("abc\0def", 7), 2), cfg, names, out));
  EXPECT_EQ(out.message,
            std::string("Event: PID=4242 UID=0 (0 (root)) CMD=c FILE=abc\\x00def FLAGS=00000002"));
  EXPECT_FALSE(formatAlert(record(0, 0, "c", "abc", 2), cfg, names, out));
}

}  // namespace

// The nap learns from the fill each nap let in: it grows at most twofold
// while the rings stay nearly empty, shrinks so that the fullest ring fills
// to about half, and stops where even the shortest nap lets in more, or
// where the reader is behind without one.
TEST(ReaderNapTest, LengthFollowsTheFillTheLastNapLetIn) {
  using std::chrono::microseconds;
  const struct {
    const char* what;
    double fill;
    microseconds want;
  } steps[] = {
      {"behind without a nap before", 0.2, microseconds(0)},
      {"the first nap is the shortest", 0.1, ReaderNap::kShortest},
      {"nearly empty: twice as long", 0.01, microseconds(200)},
      {"empty", 0, microseconds(400)},
      {"twice again", 0.05, microseconds(800)},
      {"", 0.05, microseconds(1600)},
      {"up to the longest", 0.001, ReaderNap::kLongest},
      {"and no longer", 0.001, ReaderNap::kLongest},
      {"a full ring halves it", 1.0, microseconds(1000)},
      {"half full keeps it", 0.5, microseconds(1000)},
      {"a fifth full: as long as fills half", 0.2, microseconds(2000)},
      {"overflowing, again and again", 1.0, microseconds(1000)},
      {"", 1.0, microseconds(500)},
      {"", 1.0, microseconds(250)},
      {"", 1.0, microseconds(125)},
      {"", 1.0, ReaderNap::kShortest},
      {"more than half after the shortest: behind", 0.6, microseconds(0)},
      {"behind still", 0.3, microseconds(0)},
      {"caught up: naps again, from where it was", 0.05, ReaderNap::kShortest},
  };
  ReaderNap nap;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    EXPECT_EQ(nap.plan(step.fill).count(), step.want.count()) << "fill " << step.fill;
  }
}

namespace test {
namespace {

// Accounts that only the monitor sees: its /etc/passwd in its own mount
// namespace. The second line is longer than a lookup's first buffer, so
// every account after it is found only by a lookup that grows its buffer.
const std::string kPasswd =
    "root:x:0:0:root:/root:/bin/sh\n"
    "longnote:x:1500:1500:" +
    std::string(1500, 'n') +
    ":/:/bin/false\n"
    "opsadmin:x:1000:1000::/:/bin/false\n"
    "svcweb:x:1001:1001::/:/bin/false\n"
    "famignored:x:20001:20001::/:/bin/false\n"
    "famuser:x:20002:20002::/:/bin/false\n"
    "fam\xe2\x80\xae"
    "evil:x:20003:20003::/:/bin/false\n"
    "fam\xffx\xc2\x9b:x:20004:20004::/:/bin/false\n";

class AlertTest : public RunningMonitorFixture {
 protected:
  void start(const std::string& extraConfig = "", std::vector<std::string> watched = {},
             const std::string& passwd = kPasswd, std::vector<std::string> wrapper = {}) {
    if (watched.empty()) watched.push_back(watched_);
    std::string config = "monitored_files:\n";
    for (const auto& w : watched) config += "  - \"" + w + "\"\n";
    config += extraConfig;
    monitor_ = std::make_unique<MonitorProcess>(
        MonitorOptions{.config = config, .passwd = passwd, .wrapper = std::move(wrapper)});
    ASSERT_TRUE(monitor_->waitStarted());
  }
  // Opens from one CPU keep their order, so once a last open's line is
  // there, every earlier open has been dealt with.
  std::vector<std::string> linesOf(pid_t pid) {
    return monitor_->messagesWith("Event: PID=" + std::to_string(pid) + " ");
  }
  void sync() {
    const pid_t last =
        runOpener({.path = watched_, .flags = O_WRONLY, .comm = "fam-sync", .cpu = 0});
    ASSERT_TRUE(monitor_->waitForLine("Event: PID=" + std::to_string(last) + " "));
  }
};

TEST_F(AlertTest, WorkedExamplesForReal) {
  start();
  const pid_t root = runOpener({.path = watched_,
                                .flags = O_WRONLY | O_CREAT | O_TRUNC,
                                .parentLoginuid = 1000,
                                .comm = "vim",
                                .cpu = 0});
  const pid_t web = runOpener({.path = watched_,
                               .flags = O_RDONLY | O_CLOEXEC,
                               .uid = 1001,
                               .gid = 1500,
                               .parentLoginuid = 1001,
                               .comm = "cat",
                               .cpu = 0});
  const pid_t longName = runOpener({.path = watched_,
                                    .flags = O_RDWR,
                                    .parentLoginuid = 0,
                                    .comm = "abcdefghijklmno",
                                    .cpu = 0});
  const pid_t unset = runOpener({.path = watched_,
                                 .flags = O_WRONLY,
                                 .uid = 20002,
                                 .gid = 20002,
                                 .parentLoginuid = 4294967295u,
                                 .comm = "w",
                                 .cpu = 0});
  const pid_t noAccount = runOpener({.path = watched_,
                                     .flags = O_WRONLY,
                                     .uid = 20999,
                                     .gid = 20999,
                                     .parentLoginuid = 20999,
                                     .comm = "n",
                                     .cpu = 0});
  ASSERT_TRUE(monitor_->waitForLine("Event: PID=" + std::to_string(noAccount) + " "));
  const std::string file = " FILE=" + watched_;
  struct {
    pid_t pid;
    std::string want;
  } cases[] = {
      {root, "UID=0 (0 (root) [Login: 1000 (opsadmin)]) CMD=vim" + file + " FLAGS=00000241"},
      {web, "UID=1001 (1001 (svcweb)) CMD=cat" + file + " FLAGS=00080000"},
      {longName, "UID=0 (0 (root)) CMD=abcdefghijklmno" + file + " FLAGS=00000002"},
      {unset, "UID=20002 (20002 (famuser) [Login: 4294967295 (unknown)]) CMD=w" + file +
                  " FLAGS=00000001"},
      {noAccount, "UID=20999 (20999 (unknown)) CMD=n" + file + " FLAGS=00000001"},
  };
  for (const auto& c : cases) {
    const auto lines = linesOf(c.pid);
    ASSERT_EQ(lines.size(), 1u) << c.want;
    EXPECT_EQ(lines[0], "Event: PID=" + std::to_string(c.pid) + " " + c.want);
  }
}

TEST_F(AlertTest, ReadFilterDropsOnlyReadOnlyOpens) {
  const std::string created = scratch_ + "/created";
  start("ignore_actions: [read]\n", {watched_, created});
  struct {
    int flags;
    bool line;
  } cases[] = {{O_RDONLY, false},
               {O_RDONLY | O_CLOEXEC, false},
               {O_RDONLY | O_NONBLOCK | O_NOFOLLOW, false},
               {O_PATH, false},
               {O_PATH | O_CREAT | O_TRUNC, false},
               // Opens that write even though their access mode is O_RDONLY.
               {O_RDONLY | O_TRUNC, true},
               {O_RDONLY | O_CREAT, true},
               {O_RDONLY | O_CREAT | O_EXCL, true},
               {O_WRONLY, true},
               {O_RDWR, true}};
  std::vector<pid_t> pids;
  for (const auto& c : cases)
    pids.push_back(runOpener({.path = watched_, .flags = c.flags, .cpu = 0}));
  // O_RDONLY with O_CREAT makes a watched file that was not there.
  const pid_t creator = runOpener({.path = created, .flags = O_RDONLY | O_CREAT, .cpu = 0});
  sync();
  for (std::size_t i = 0; i < pids.size(); ++i) {
    EXPECT_EQ(linesOf(pids[i]).size(), cases[i].line ? 1u : 0u) << "flags " << cases[i].flags;
  }
  EXPECT_EQ(linesOf(creator).size(), 1u);
  struct stat st {};
  EXPECT_EQ(stat(created.c_str(), &st), 0);
  // And O_RDONLY with O_TRUNC has emptied the watched file.
  EXPECT_EQ(stat(watched_.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
}

TEST_F(AlertTest, OtherSpellingsOfReadDoNothing) {
  start("ignore_actions: [Read, \" read\", READ, write]\n");
  const pid_t pid = runOpener({.path = watched_, .flags = O_RDONLY, .cpu = 0});
  sync();
  EXPECT_EQ(linesOf(pid).size(), 1u);
}

TEST_F(AlertTest, IgnoredUserByUidAndByLoginUid) {
  start("ignore_users: [famignored]\n");
  const pid_t own =
      runOpener({.path = watched_, .flags = O_WRONLY, .uid = 20001, .gid = 20001, .cpu = 0});
  const pid_t viaParent =
      runOpener({.path = watched_, .flags = O_WRONLY, .parentLoginuid = 20001, .cpu = 0});
  const pid_t other =
      runOpener({.path = watched_, .flags = O_WRONLY, .uid = 20002, .gid = 20002, .cpu = 0});
  sync();
  EXPECT_TRUE(linesOf(own).empty());
  EXPECT_TRUE(linesOf(viaParent).empty());
  EXPECT_EQ(linesOf(other).size(), 1u);
}

// getpwnam_r would see only the part of a name before a zero byte: "root\0x"
// must not exempt root, nor "famignored\0" famignored.
TEST_F(AlertTest, IgnoredNameWithAZeroByteMatchesNoAccount) {
  start("ignore_users: [\"root\\0x\", \"famignored\\0\", \"\\x9bnosuch\"]\n");
  for (const char* want :
       {"Warning: user root\\x00x not found", "Warning: user famignored\\x00 not found",
        "Warning: user \\xc2\\x9bnosuch not found"}) {
    EXPECT_EQ(monitor_->messagesWith(want).size(), 1u) << want;
  }
  const pid_t root = runOpener({.path = watched_, .flags = O_WRONLY, .cpu = 0});
  const pid_t famignored =
      runOpener({.path = watched_, .flags = O_WRONLY, .uid = 20001, .gid = 20001, .cpu = 0});
  sync();
  EXPECT_EQ(linesOf(root).size(), 1u);
  EXPECT_EQ(linesOf(famignored).size(), 1u);
}

TEST_F(AlertTest, OnlyTheExactTextMatches) {
  ASSERT_EQ(symlink(watched_.c_str(), (scratch_ + "/link").c_str()), 0);
  // "Aa" and "B@" share their filename hash: the probe sends the record and
  // the monitor's exact comparison drops it.
  ASSERT_EQ(simpleHash(scratch_ + "/Aa"), simpleHash(scratch_ + "/B@"));
  start("", {watched_, watched_, scratch_ + "/Aa"});
  const std::string slashes = scratch_ + "//watched";
  const std::string dotted = scratch_ + "/./watched";
  const std::string upper = scratch_ + "/WATCHED";
  std::vector<pid_t> none;
  for (const auto& p :
       {scratch_ + "/link", slashes, dotted, upper, scratch_ + "/B@", std::string("watched")}) {
    none.push_back(runOpener({.path = p, .flags = O_WRONLY, .cpu = 0}));
  }
  const pid_t twice = runOpener({.path = watched_, .flags = O_WRONLY, .count = 2, .cpu = 0});
  sync();
  for (pid_t pid : none) EXPECT_TRUE(linesOf(pid).empty());
  // Listed twice, opened twice: one line per open.
  EXPECT_EQ(linesOf(twice).size(), 2u);
}

TEST_F(AlertTest, CommandWithNewlineCannotForgeALine) {
  start();
  const pid_t pid =
      runOpener({.path = watched_, .flags = O_WRONLY, .comm = "x\nEvent: PID=1", .cpu = 0});
  sync();
  const auto lines = linesOf(pid);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("CMD=x\\x0aEvent:\\x20PID=1 FILE="), std::string::npos) << lines[0];
  for (const auto& m : monitor_->messages()) EXPECT_FALSE(m.starts_with("Event: PID=1 ")) << m;
  for (const auto& l : monitor_->rawLines()) {
    EXPECT_TRUE(std::regex_match(l, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*)"))) << l;
  }
}

// Command names that any user sets, account names from the user database
// and a watched path, each with bytes that would make the journal store the
// line as binary data or a terminal show something else.
TEST_F(AlertTest, NamesThatCouldHideOrFakeALineAreEscaped) {
  const std::string odd = scratch_ + "/odd\xc2\x9b\xe2\x80\xae\xe2\x81\xa6";
  std::ofstream(odd) << "x";
  chmod(odd.c_str(), 0666);
  // In YAML's double quotes: U+009B, U+202E, U+2066.
  start("", {watched_, scratch_ + "/odd\\x9b\\u202e\\u2066"});
  struct {
    std::string comm;
    std::string want;
  } cases[] = {
      {"a\xff"
       "b",
       "a\\xffb"},
      {"\xc2\x9b"
       "31m",
       "\\xc2\\x9b31m"},
      {"x\xe2\x80\xaegpj.exe", "x\\xe2\\x80\\xaegpj.exe"},
      {"\x1b[2J", "\\x1b[2J"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      // A space would let the name pass for a field of its own.
      {"a FILE=/etc/x", "a\\x20FILE=/etc/x"},
  };
  std::vector<pid_t> pids;
  for (const auto& c : cases) {
    pids.push_back(runOpener(
        {.path = watched_, .flags = O_WRONLY, .parentLoginuid = 0, .comm = c.comm, .cpu = 0}));
  }
  const pid_t names = runOpener({.path = watched_,
                                 .flags = O_WRONLY,
                                 .uid = 20003,
                                 .gid = 20003,
                                 .parentLoginuid = 20004,
                                 .comm = "n",
                                 .cpu = 0});
  const pid_t path =
      runOpener({.path = odd, .flags = O_WRONLY, .parentLoginuid = 0, .comm = "p", .cpu = 0});
  ASSERT_TRUE(monitor_->waitForLine("Event: PID=" + std::to_string(path) + " "));
  for (std::size_t i = 0; i < pids.size(); ++i) {
    const auto lines = linesOf(pids[i]);
    ASSERT_EQ(lines.size(), 1u) << cases[i].want;
    EXPECT_EQ(lines[0], "Event: PID=" + std::to_string(pids[i]) + " UID=0 (0 (root)) CMD=" +
                            cases[i].want + " FILE=" + watched_ + " FLAGS=00000001");
  }
  const auto named = linesOf(names);
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0], "Event: PID=" + std::to_string(names) +
                          " UID=20003 (20003 (fam\\xe2\\x80\\xae"
                          "evil) [Login: 20004 (fam\\xffx\\xc2\\x9b)]) CMD=n FILE=" +
                          watched_ + " FLAGS=00000001");
  const auto pathLines = linesOf(path);
  ASSERT_EQ(pathLines.size(), 1u);
  EXPECT_EQ(pathLines[0], "Event: PID=" + std::to_string(path) +
                              " UID=0 (0 (root)) CMD=p FILE=" + scratch_ +
                              "/odd\\xc2\\x9b\\xe2\\x80\\xae\\xe2\\x81\\xa6 FLAGS=00000001");
}

// Every class of code point that makes the journal store a message as
// binary data, or that ends or turns a line around, in a command name, in
// an account name from the monitor's own /etc/passwd, in the name of an
// ignored user and in a watched path: each goes in as \xNN byte by byte,
// and the printable code points next to each class stay as they are.
TEST_F(AlertTest, EveryClassTheJournalRefusesIsEscaped) {
  const struct {
    const char* name;
    std::string bytes;
    std::string escaped;
    const char* yaml;  // the same in YAML's double quotes; nullptr where YAML cannot say it
    bool account;      // whether an account name can hold it (a passwd line cannot hold a newline)
  } cases[] = {
      {"C0 control", "\x01", "\\x01", "\\x01", true},
      {"tab", "\t", "\\x09", "\\t", true},
      {"newline", "\n", "\\x0a", "\\n", false},
      {"DEL", "\x7f", "\\x7f", "\\x7f", true},
      {"C1 control", "\xc2\x85", "\\xc2\\x85", "\\x85", true},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80", nullptr, true},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", nullptr, true},
      {"U+FDD0", "\xef\xb7\x90", "\\xef\\xb7\\x90", "\\uFDD0", true},
      {"U+FDEF", "\xef\xb7\xaf", "\\xef\\xb7\\xaf", "\\uFDEF", true},
      {"U+FFFE", "\xef\xbf\xbe", "\\xef\\xbf\\xbe", "\\uFFFE", true},
      {"U+FFFF", "\xef\xbf\xbf", "\\xef\\xbf\\xbf", "\\uFFFF", true},
      {"U+1FFFE", "\xf0\x9f\xbf\xbe", "\\xf0\\x9f\\xbf\\xbe", "\\U0001FFFE", true},
      {"U+10FFFF", "\xf4\x8f\xbf\xbf", "\\xf4\\x8f\\xbf\\xbf", "\\U0010FFFF", true},
      {"U+2028", "\xe2\x80\xa8", "\\xe2\\x80\\xa8", "\\u2028", true},
      {"U+2029", "\xe2\x80\xa9", "\\xe2\\x80\\xa9", "\\u2029", true},
      {"U+200E", "\xe2\x80\x8e", "\\xe2\\x80\\x8e", "\\u200E", true},
      {"U+200F", "\xe2\x80\x8f", "\\xe2\\x80\\x8f", "\\u200F", true},
      {"U+061C", "\xd8\x9c", "\\xd8\\x9c", "\\u061C", true},
      {"printable neighbours", "\xef\xb7\xb0\xef\xbf\xbd\xf4\x8f\xbf\xbd",
       "\xef\xb7\xb0\xef\xbf\xbd\xf4\x8f\xbf\xbd", "\\uFDF0\\uFFFD\\U0010FFFD", true},
  };
  constexpr std::uint32_t kFirstUid = 20100;
  std::string passwd = kPasswd;
  std::string ignored = "ignore_users:\n";
  std::string pathYaml = scratch_ + "/f";
  std::string pathBytes = scratch_ + "/f";
  std::string pathEscaped = scratch_ + "/f";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const std::string uid = std::to_string(kFirstUid + i);
    const std::string account = c.account ? "u" + c.bytes + "z" : "unl";
    passwd += fmt::format("{}:x:{}:{}::/:/bin/false\n", account, uid, uid);
    if (c.yaml != nullptr) {
      ignored += std::string("  - \"nosuch") + c.yaml + "\"\n";
      pathYaml += c.yaml;
      pathBytes += c.bytes;
      pathEscaped += c.escaped;
    }
  }
  std::ofstream(pathBytes) << "x";
  chmod(pathBytes.c_str(), 0666);
  start(ignored, {watched_, pathYaml}, passwd);

  for (const auto& c : cases) {
    if (c.yaml == nullptr) continue;
    EXPECT_EQ(monitor_->messagesWith("Warning: user nosuch" + c.escaped + " not found").size(), 1u)
        << c.name;
  }
  std::vector<pid_t> pids;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto uid = static_cast<std::uint32_t>(kFirstUid + i);
    pids.push_back(runOpener({.path = watched_,
                              .flags = O_WRONLY,
                              .uid = uid,
                              .gid = uid,
                              .parentLoginuid = 0,
                              .comm = "c" + cases[i].bytes + "z",
                              .cpu = 0}));
  }
  const pid_t path =
      runOpener({.path = pathBytes, .flags = O_WRONLY, .parentLoginuid = 0, .comm = "p", .cpu = 0});
  ASSERT_TRUE(monitor_->waitForLine("Event: PID=" + std::to_string(path) + " "));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const std::string uid = std::to_string(kFirstUid + i);
    const std::string account = c.account ? "u" + c.escaped + "z" : "unl";
    const auto lines = linesOf(pids[i]);
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0],
              fmt::format("Event: PID={} UID={} ({} ({})) CMD=c{}z FILE={} FLAGS=00000001", pids[i],
                          uid, uid, account, c.escaped, watched_))
        << c.name;
  }
  const auto pathLines = linesOf(path);
  ASSERT_EQ(pathLines.size(), 1u);
  EXPECT_EQ(pathLines[0], "Event: PID=" + std::to_string(path) +
                              " UID=0 (0 (root)) CMD=p FILE=" + pathEscaped + " FLAGS=00000001");
}

// A burst from one process on one CPU, each line with one name lookup (the
// login user's): the ring holds what the monitor has not yet read.
class BurstTest : public AlertTest, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(BurstTest, AThousandOpensBackToBackAllGiveLines) {
  const std::uint32_t loginuid = GetParam();
  // How fast the monitor reads matters here.
  start("", {}, kPasswd, leanSanitizerWrapper());
  // A monitor that has run a while: its first lookup, which loads the user
  // database's modules, is behind it.
  const int warmUp = flushRing(*monitor_, watched_, 0);
  ASSERT_GT(warmUp, 0);
  const pid_t pid = runOpener(
      {.path = watched_, .flags = O_WRONLY, .parentLoginuid = loginuid, .count = 1000, .cpu = 0});
  const int flushed = flushRing(*monitor_, watched_, 0);
  ASSERT_GT(flushed, 0);
  const auto lines = linesOf(pid);
  const auto tally = tallyRecords(monitor_->messages());
  EXPECT_EQ(tally.alerts + tally.lost, static_cast<std::uint64_t>(warmUp + 1000 + flushed));
  // A monitor built for a sanitizer reads several times slower: there only
  // the count is exact.
  if (!kSanitizedBuild) {
    EXPECT_EQ(lines.size(), 1000u);
    EXPECT_TRUE(monitor_->messagesWith("Decoding event: ").empty());
  }
  ASSERT_FALSE(lines.empty());
  const std::string login =
      loginuid == 1000 ? "[Login: 1000 (opsadmin)]" : "[Login: 4294967295 (unknown)]";
  EXPECT_NE(lines[0].find("UID=0 (0 (root) " + login + ") "), std::string::npos) << lines[0];
}

INSTANTIATE_TEST_SUITE_P(LoginUid, BurstTest, ::testing::Values(1000u, 4294967295u),
                         [](const auto& info) { return info.param == 1000 ? "Set" : "Unset"; });

// Thousands of accounts ahead of the ones the test uses: every lookup scans
// them, as with a slow user directory, and the monitor falls far behind.
std::string slowPasswd() {
  std::string passwd = "root:x:0:0:root:/root:/bin/sh\n";
  for (int i = 0; i < 5000; ++i) {
    passwd +=
        "fampad" + std::to_string(i) + ":x:" + std::to_string(30000 + i) + ":30000::/:/bin/false\n";
  }
  return passwd + "famuser:x:20002:20002::/:/bin/false\n";
}

TEST_F(AlertTest, RingOverflowIsCountedInFullAndReadingGoesOn) {
  start("", {}, slowPasswd());
  constexpr int kOpens = 20000;
  // Names are kept, so even the slow database leaves the monitor quick: it
  // stops while the ring overflows, however fast it reads.
  monitor_->signal(SIGSTOP);
  runOpener(
      {.path = watched_, .flags = O_WRONLY, .uid = 20002, .gid = 20002, .count = kOpens, .cpu = 0});
  monitor_->signal(SIGCONT);
  const int flushes = flushRing(*monitor_, watched_, 0);
  ASSERT_GT(flushes, 0);
  const auto tally = tallyRecords(monitor_->messages());
  EXPECT_GT(tally.lossLines, 0u) << "no ring overflowed";
  EXPECT_EQ(tally.badLossLines, 0u);
  for (const auto& l : monitor_->messagesWith("Decoding event: ")) {
    EXPECT_TRUE(l.ends_with(" records lost on CPU 0)")) << l;
  }
  // Every open either has its line or is counted in a loss line.
  EXPECT_EQ(tally.alerts + tally.lost, static_cast<std::uint64_t>(kOpens + flushes));
  EXPECT_TRUE(monitor_->messagesWith("Reading event: ").empty());
}

TEST_F(AlertTest, OwnOpensOfAWatchedPasswordFileGiveNoLines) {
  // The monitor runs with a login uid that is set and not 0 (taken from its
  // parent, this test), so every alert makes it look a name up, which opens
  // /etc/passwd: without the exclusion of its own records each such alert
  // causes the next, without end.
  const std::uint32_t saved = ownLoginuid();
  ASSERT_TRUE(static_cast<bool>(std::ofstream("/proc/self/loginuid") << 1000));
  start("", {"/etc/passwd"});
  std::ofstream("/proc/self/loginuid") << saved;
  const pid_t opener =
      runOpener({.path = "/etc/passwd", .flags = O_RDONLY, .uid = 20002, .gid = 20002, .cpu = 0});
  ASSERT_TRUE(monitor_->waitForLine("Event: PID=" + std::to_string(opener) + " "));
  // Give a loop time to show itself; no timing is asserted.
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(linesOf(monitor_->pid()).empty());
  EXPECT_EQ(linesOf(opener).size(), 1u);
  // Lines from other monitors on the machine (whose lookups open the file
  // too) are not this one's loop; everything else stays a handful.
  std::size_t others = 0;
  for (const auto& m : monitor_->messagesWith("FILE=/etc/passwd ")) {
    if (m.find(" CMD=file-access-mon ") == std::string::npos) ++others;
  }
  EXPECT_LT(others, 20u);
}

// The host pids of a process's children (of its main thread, which is all
// that a single-threaded wrapper has).
std::vector<pid_t> childrenOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> children;
  for (pid_t child = 0; in >> child;) children.push_back(child);
  return children;
}

// The last pid of a process's NSpid line: its number in its own PID
// namespace; 0 when unknown.
pid_t innermostPid(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("NSpid:")) continue;
    std::istringstream numbers(line.substr(6));
    pid_t last = 0;
    for (pid_t n = 0; numbers >> n;) last = n;
    return last;
  }
  return 0;
}

// A process whose pid is taken at once and that opens a path once, with the
// given ids, when told to.
class WaitingOpener {
 public:
  WaitingOpener(const std::string& path, std::uint32_t id) {
    int p[2];
    if (pipe(p) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(p[1]);
      char go = 0;
      if (read(p[0], &go, 1) != 1) _exit(0);
      prctl(PR_SET_NAME, "fam-host", 0, 0, 0);
      if (setgroups(0, nullptr) != 0 || setresgid(id, id, id) != 0 || setresuid(id, id, id) != 0) {
        _exit(2);
      }
      const int fd = openat(AT_FDCWD, path.c_str(), O_WRONLY);
      if (fd >= 0) close(fd);
      _exit(0);
    }
    close(p[0]);
    go_ = p[1];
  }
  WaitingOpener(const WaitingOpener&) = delete;
  WaitingOpener& operator=(const WaitingOpener&) = delete;
  ~WaitingOpener() { open(false); }

  pid_t pid() const { return pid_; }
  // Tells the process to open (or, with false, to end without) and waits
  // for it.
  void open(bool really = true) {
    if (go_ < 0) return;
    if (really) (void)!write(go_, "o", 1);
    close(go_);
    go_ = -1;
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
};

// A monitor in a PID namespace of its own, as the process there whose
// number is the pid of a host process: records carry the kernel's first
// namespace's pids, so that host process's open alerts, while the monitor's
// own lookups of the watched password file still give no line.
TEST_F(AlertTest, InAPidNamespaceOnlyTheMonitorsOwnOpensAreDropped) {
  WaitingOpener host(watched_, 20002);
  ASSERT_GT(host.pid(), 1);
  // Nothing else forks in the new namespace, so its next process gets the
  // number after the one written to ns_last_pid.
  const std::vector<std::string> wrapper = {
      "unshare",
      "--pid",
      "--fork",
      "--mount-proc",
      "--kill-child",
      "--",
      "sh",
      "-c",
      R"(echo "$0" > /proc/sys/kernel/ns_last_pid || exit 99; "$@" & wait $!)",
      std::to_string(host.pid() - 1)};
  MonitorProcess m({.config = "monitored_files: [\"" + watched_ + "\", /etc/passwd]\n",
                    .passwd = kPasswd,
                    .wrapper = wrapper});
  ASSERT_TRUE(m.waitStarted());
  // unshare passes no signal on: the monitor is signalled itself.
  const auto shells = childrenOf(m.pid());
  ASSERT_EQ(shells.size(), 1u);
  const auto monitors = childrenOf(shells[0]);
  ASSERT_EQ(monitors.size(), 1u);
  const pid_t monitor = monitors[0];
  ASSERT_EQ(innermostPid(monitor), host.pid()) << "the monitor did not get the host opener's pid";

  // The alert for uid 20002 makes the monitor look its name up, which
  // opens /etc/passwd: its own record, to be dropped.
  host.open();
  ASSERT_TRUE(m.waitForLine("Event: PID=" + std::to_string(host.pid()) + " "));
  const pid_t reader =
      runOpener({.path = "/etc/passwd", .flags = O_RDONLY, .uid = 20001, .gid = 20001, .cpu = 0});
  ASSERT_TRUE(m.waitForLine("Event: PID=" + std::to_string(reader) + " "));
  // Give a loop time to show itself; no timing is asserted.
  std::this_thread::sleep_for(2s);
  kill(monitor, SIGTERM);
  EXPECT_TRUE(exitedWith(m.wait(), 0));

  const auto hostLines = m.messagesWith("Event: PID=" + std::to_string(host.pid()) + " ");
  ASSERT_EQ(hostLines.size(), 1u);
  EXPECT_TRUE(hostLines[0].starts_with("Event: PID=" + std::to_string(host.pid()) +
                                       " UID=20002 (20002 (famuser)"))
      << hostLines[0];
  EXPECT_TRUE(hostLines[0].ends_with(" CMD=fam-host FILE=" + watched_ + " FLAGS=00000001"))
      << hostLines[0];
  EXPECT_TRUE(m.messagesWith("Event: PID=" + std::to_string(monitor) + " ").empty());
  EXPECT_EQ(m.messagesWith("Event: PID=" + std::to_string(reader) + " ").size(), 1u);
}

// Standard error inherited non-blocking on a full pipe that is read slowly:
// writes meet EAGAIN again and again, and every alert still arrives whole.
// Each CPU gets fewer opens than its ring holds, so that all loss would be
// the logger's.
TEST_F(AlertTest, NonBlockingStandardErrorReadSlowlyLosesNoLine) {
  const std::string path = scratch_ + "/" + std::string(255 - scratch_.size() - 1, 'w');
  std::ofstream(path) << "x";
  chmod(path.c_str(), 0666);
  monitor_ = std::make_unique<MonitorProcess>(
      MonitorOptions{.config = "monitored_files: [\"" + path + "\"]\n",
                     .passwd = kPasswd,
                     .slowNonBlockingStderr = 2ms});
  ASSERT_TRUE(monitor_->waitStarted());
  // Some 370-byte lines, twelve per CPU: a one-page ring holds thirteen
  // records, the one-page pipe ten lines.
  // The online ones: a CPU another test has taken offline has no ring.
  auto cpus = onlineCpus();
  cpus.resize(std::min<std::size_t>(8, cpus.size()));
  constexpr int kPerCpu = 12;
  std::vector<pid_t> pids;
  for (int cpu : cpus) {
    pids.push_back(runOpener({.path = path,
                              .flags = O_WRONLY,
                              .uid = 20002,
                              .gid = 20002,
                              .parentLoginuid = 4294967295u,
                              .count = kPerCpu,
                              .cpu = cpu}));
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (monitor_->messagesWith("Event: ").size() < pids.size() * kPerCpu &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  for (pid_t pid : pids) {
    const auto lines = linesOf(pid);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kPerCpu)) << "opener " << pid;
    for (const auto& l : lines) {
      EXPECT_EQ(l, "Event: PID=" + std::to_string(pid) +
                       " UID=20002 (20002 (famuser) [Login: 4294967295 (unknown)]) CMD=fam-opener "
                       "FILE=" +
                       path + " FLAGS=00000001");
    }
  }
  EXPECT_TRUE(monitor_->messagesWith("Decoding event: ").empty());
  for (const auto& l : monitor_->rawLines()) EXPECT_EQ(l.find("[no newline]"), std::string::npos);
}

TEST_F(AlertTest, ShutdownUnderLoad) {
  OpenLoad load(watched_, 4, O_WRONLY, 20002);
  for (int round = 0; round < 24; ++round) {
    MonitorProcess m({.config = "monitored_files: [\"" + watched_ + "\"]\n", .passwd = kPasswd});
    ASSERT_TRUE(m.waitStarted());
    m.waitForLine("Event: ", 2s);
    m.signal(round % 2 ? SIGINT : SIGTERM);
    const int status = m.wait();
    ASSERT_TRUE(exitedWith(status, 0)) << "round " << round << " status " << status;
    ASSERT_EQ(m.messagesWith("Shutting down...").size(), 1u);
    const auto lines = m.rawLines();
    for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, monitorLineShape())) << l;
    // The lines formatted before it go out before it, and none after it:
    // those of records read after the signal are dropped. Released in
    // registration order, some fifty would follow while the probe stays
    // attached.
    std::size_t after = 0;
    for (auto it = lines.rbegin(); it != lines.rend() && !it->ends_with(" Shutting down..."); ++it)
      ++after;
    ASSERT_EQ(after, 0u) << "round " << round;
  }
}

}  // namespace
}  // namespace test
}  // namespace fam
