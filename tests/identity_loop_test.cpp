// The identity probe's record as the monitor decodes it and the Opened line
// it gives.
#include "identity_loop.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "event.h"
#include "event_loop.h"
#include "identity.h"

namespace fam {
namespace {

// Who opened, as the probe reads it: the executable's and the cgroup's
// names leaf first.
struct Caller {
  std::vector<std::string> exe = {"cat", "bin", "usr"};
  bool noExe = false;
  std::vector<std::string> cgroup = {"ssh.service", "system.slice"};
  std::uint32_t ppid = 1;
  std::string parentComm = "sh";
  std::uint32_t session = 7;
};

// A record as the probe sends it: the header, then the opened file's names
// leaf first, each with its zero byte, then the executable's and the
// cgroup's, then the perf ring's padding.
std::vector<std::uint8_t> record(const std::vector<std::string>& leafFirst, bool truncated,
                                 std::uint32_t watched = 0, std::uint32_t flags = 0,
                                 std::int32_t error = 0, const Caller& caller = {}) {
  identity_event e{};
  e.pid = 4242;
  e.uid = 0;
  e.flags = flags;
  e.watched = watched;
  e.error = error;
  e.record_flags =
      (truncated ? FAM_IDENTITY_TRUNCATED : 0) | (caller.noExe ? FAM_IDENTITY_NO_EXE : 0);
  std::memcpy(e.comm, "cat", 3);
  e.ppid = caller.ppid;
  std::memcpy(e.parent_comm, caller.parentComm.data(), caller.parentComm.size());
  e.session = caller.session;
  e.cgroup = 99;
  std::uint32_t off = 0;
  const auto put = [&](const std::vector<std::string>& names) {
    const std::uint32_t start = off;
    for (const auto& n : names) {
      std::memcpy(e.path + off, n.c_str(), n.size() + 1);
      off += static_cast<std::uint32_t>(n.size() + 1);
    }
    return off - start;
  };
  e.path_len = put(leafFirst);
  e.exe_len = caller.noExe ? 0 : put(caller.exe);
  e.cgroup_len = put(caller.cgroup);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&e);
  std::vector<std::uint8_t> raw(bytes, bytes + FAM_IDENTITY_HEADER_LEN + off);
  raw.resize(raw.size() + 4, 0);
  return raw;
}

// A field's value by its name; "" where the entry has none.
std::string field(const LogEntry& line, std::string_view name) {
  for (std::size_t i = 0; i < line.fieldCount(); ++i) {
    if (line.fieldName(i) == name) return std::string(line.fieldValue(i));
  }
  return {};
}

TEST(IdentityLoopTest, RecordsDecodeToTheOpenedFilesPath) {
  struct Case {
    std::vector<std::string> leafFirst;
    bool truncated;
    std::string path;
  };
  const Case cases[] = {
      {{"shadow", "etc"}, false, "/etc/shadow"},
      {{"x"}, false, "/x"},
      {{}, false, "/"},                           // the root itself
      {{"c", "b"}, true, "\xe2\x80\xa6/b/c"},     // the walk stopped short of the root
      {{"a b\nc", "etc"}, false, "/etc/a b\nc"},  // escaped only in the line
  };
  for (const Case& c : cases) {
    OpenedRecord r;
    ASSERT_TRUE(decodeOpened(record(c.leafFirst, c.truncated), r).ok());
    EXPECT_EQ(r.Path, c.path);
    EXPECT_EQ(r.Pid, 4242u);
    EXPECT_EQ(r.Comm, "cat");
  }
}

// Who opened: the executable's path escaped as AS is and raw in FAM_EXE,
// none for a kernel thread; no FAM_SESSION without a session; the unit and
// the container where the cgroup names them.
TEST(IdentityLoopTest, TheCallersExecutableParentSessionAndCgroup) {
  Config config;
  config.MonitoredFiles = {"/etc/shadow"};
  UserCache names;
  LogEntry line;
  OpenedRecord r;
  Caller renamed;
  renamed.exe = {"sshd copy", "tmp"};
  ASSERT_TRUE(decodeOpened(record({"shadow", "etc"}, false, 0, 0, 0, renamed), r).ok());
  ASSERT_TRUE(formatOpened(r, config, names, line));
  EXPECT_NE(line.message.find(" CMD=cat EXE=/tmp/sshd\\x20copy FILE="), std::string::npos)
      << line.message;
  EXPECT_EQ(field(line, "FAM_EXE"), "/tmp/sshd copy");
  EXPECT_EQ(r.CgroupId, 99u);

  Caller kernel;
  kernel.noExe = true;
  kernel.session = FAM_SESSION_UNSET;
  kernel.cgroup = {};
  kernel.ppid = 2;
  kernel.parentComm = "kthreadd";
  ASSERT_TRUE(decodeOpened(record({"shadow", "etc"}, false, 0, 0, 0, kernel), r).ok());
  ASSERT_TRUE(formatOpened(r, config, names, line));
  EXPECT_EQ(line.message.find("EXE="), std::string::npos) << line.message;
  EXPECT_EQ(field(line, "FAM_EXE"), "");
  EXPECT_EQ(field(line, "FAM_SESSION"), "");
  EXPECT_EQ(field(line, "FAM_PPID"), "2");
  EXPECT_EQ(field(line, "FAM_PARENT_COMM"), "kthreadd");
  EXPECT_EQ(field(line, "FAM_CGROUP"), "/");
  EXPECT_EQ(field(line, "FAM_UNIT"), "");
  EXPECT_EQ(field(line, "FAM_CONTAINER"), "");
}

TEST(IdentityLoopTest, CgroupPathsNameTheirUnitAndContainer) {
  const std::string id(64, 'a');
  const std::string id2 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::string user = "/user.slice/user-1000.slice/user@1000.service";
  struct Case {
    std::string cgroup, unit, userUnit, container;
    bool usersOwn = false;
  };
  const Case cases[] = {
      {"/", "", "", ""},
      {"/system.slice/ssh.service", "ssh.service", "", ""},
      {"/user.slice/user-1000.slice/session-3.scope", "session-3.scope", "", ""},
      // A user's own manager names its units as the user asks: they are
      // the user's units, never the system's.
      {user + "/app.slice/foo.service", "user@1000.service", "foo.service", ""},
      {user + "/ssh.service", "user@1000.service", "ssh.service", ""},
      {user + "/init.scope", "user@1000.service", "init.scope", ""},
      {user, "user@1000.service", "", ""},
      // Beneath a unit, its own sub-groups are its to name: not units.
      {"/system.slice/foo.service/payload/evil.service", "foo.service", "", ""},
      {"/system.slice/user@x.service/ssh.service", "user@x.service", "", ""},
      // A manager of its own beneath the root (a container's, a harness's).
      {"/harness.1/system.slice/fam.scope", "fam.scope", "", ""},
      {"/system.slice/docker-" + id + ".scope/system.slice/nginx.service",
       "docker-" + id + ".scope", "", id},
      {"/system.slice/docker-" + id + ".scope", "docker-" + id + ".scope", "", id},
      {"/docker/" + id, "", "", id},
      {"/kubepods.slice/kubepods-burstable.slice/kubepods-burstable-pod1.slice/cri-containerd-" +
           id + ".scope",
       "cri-containerd-" + id + ".scope", "", id},
      {"/kubepods/burstable/pod1/" + id2, "", "", id2},
      {"/machine.slice/libpod-" + id + ".scope/container", "libpod-" + id + ".scope", "", id},
      {"/system.slice/crio-" + id + ".scope", "crio-" + id + ".scope", "", id},
      // A rootless runtime's container, or a name a user chose: the user's.
      {user + "/user.slice/libpod-" + id + ".scope", "user@1000.service", "libpod-" + id + ".scope",
       id, true},
      {user + "/app.slice/x.service/docker-" + id + ".scope", "user@1000.service", "x.service", id,
       true},
      // A runtime's monitor, an id of the wrong length or case, a slice, a
      // name with characters no unit has.
      {"/system.slice/crio-conmon-" + id + ".scope", "crio-conmon-" + id + ".scope", "", ""},
      {"/docker/" + id.substr(1), "", "", ""},
      {"/docker/" + std::string(64, 'A'), "", "", ""},
      {"/machine.slice", "", "", ""},
      {"/.service", "", "", ""},
      {"/system.slice/a b.service/x", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cgroup);
    const CgroupUnits units = unitsOfCgroup(c.cgroup);
    EXPECT_EQ(units.system, c.unit);
    EXPECT_EQ(units.user, c.userUnit);
    const CgroupContainer container = containerOfCgroup(c.cgroup);
    EXPECT_EQ(container.id, c.container);
    EXPECT_EQ(container.usersOwn, c.usersOwn);
  }
}

// The journal fields say whose name a unit or a container is.
TEST(IdentityLoopTest, AUsersUnitsAndContainersHaveFieldsOfTheirOwn) {
  const std::string id(64, 'b');
  Config config;
  config.MonitoredFiles = {"/etc/shadow"};
  UserCache names;
  LogEntry line;
  line.keepFields(true);
  struct Case {
    std::string cgroup;
    std::vector<std::pair<std::string, std::string>> want;  // absent: ""
  } cases[] = {
      {"/system.slice/docker-" + id + ".scope",
       {{"FAM_UNIT", "docker-" + id + ".scope"},
        {"FAM_USER_UNIT", ""},
        {"FAM_CONTAINER", id},
        {"FAM_USER_CONTAINER", ""}}},
      {"/user.slice/user-65534.slice/user@65534.service/ssh.service",
       {{"FAM_UNIT", "user@65534.service"},
        {"FAM_USER_UNIT", "ssh.service"},
        {"FAM_CONTAINER", ""},
        {"FAM_USER_CONTAINER", ""}}},
      {"/user.slice/user-65534.slice/user@65534.service/docker-" + id + ".scope",
       {{"FAM_UNIT", "user@65534.service"},
        {"FAM_USER_UNIT", "docker-" + id + ".scope"},
        {"FAM_CONTAINER", ""},
        {"FAM_USER_CONTAINER", id}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cgroup);
    OpenedRecord r;
    ASSERT_TRUE(decodeOpened(record({"shadow", "etc"}, false), r).ok());
    r.Cgroup = c.cgroup;
    ASSERT_TRUE(formatOpened(r, config, names, line));
    for (const auto& [name, value] : c.want) EXPECT_EQ(field(line, name), value) << name;
  }
}

TEST(IdentityLoopTest, ShortRecordsAreTheTextProbesConditions) {
  OpenedRecord r;
  EXPECT_TRUE(decodeOpened({}, r).error().is(kEof));
  const auto raw = record({"shadow", "etc"}, false);
  EXPECT_TRUE(decodeOpened(std::span(raw).first(FAM_IDENTITY_HEADER_LEN - 1), r)
                  .error()
                  .is(kUnexpectedEof));
  // The header promises more names than arrived.
  EXPECT_TRUE(decodeOpened(std::span(raw).first(FAM_IDENTITY_HEADER_LEN + 3), r)
                  .error()
                  .is(kUnexpectedEof));
}

TEST(IdentityLoopTest, OpenedLinesFollowTheConfiguration) {
  Config config;
  config.MonitoredFiles = {"/etc/shadow", "/etc/sh\x1b[0m"};
  UserCache names;
  LogEntry line;
  OpenedRecord r;
  ASSERT_TRUE(decodeOpened(record({"x\x1b", "srv"}, false, 1, 0x241), r).ok());
  ASSERT_TRUE(formatOpened(r, config, names, line));
  EXPECT_EQ(line.kind, LogKind::Opened);
  EXPECT_EQ(line.message,
            "Opened: PID=4242 UID=0 (0 (root)) CMD=cat EXE=/usr/bin/cat FILE=/etc/sh\\x1b[0m "
            "AS=/srv/x\\x1b FLAGS=00000241");
  // The fields hold the raw bytes: the watched path, and the path opened.
  using Fields = std::vector<std::pair<std::string, std::string>>;
  Fields got;
  for (std::size_t i = 0; i < line.fieldCount(); ++i) {
    got.emplace_back(line.fieldName(i), line.fieldValue(i));
  }
  const Fields want = {{"OBJECT_PID", "4242"},
                       {"FAM_UID", "0"},
                       {"FAM_USER", "root"},
                       {"FAM_COMM", "cat"},
                       {"FAM_EXE", "/usr/bin/cat"},
                       {"FAM_FILE", "/etc/sh\x1b[0m"},
                       {"FAM_AS", "/srv/x\x1b"},
                       {"FAM_FLAGS", "00000241"},
                       {"FAM_PPID", "1"},
                       {"FAM_PARENT_COMM", "sh"},
                       {"FAM_SESSION", "7"},
                       {"FAM_CGROUP", "/system.slice/ssh.service"},
                       {"FAM_UNIT", "ssh.service"},
                       {"FAM_ACTION", "open"},
                       {"FAM_ACCESS", "write,create,truncate"},
                       {"FAM_OUTCOME", "success"}};
  EXPECT_EQ(got, want);
  // A name with a space cannot pass for another field: escaped in the line,
  // raw in FAM_AS.
  ASSERT_TRUE(decodeOpened(record({"x FLAGS=00000000", "srv"}, false, 0, 1), r).ok());
  ASSERT_TRUE(formatOpened(r, config, names, line));
  EXPECT_TRUE(line.message.ends_with(" AS=/srv/x\\x20FLAGS=00000000 FLAGS=00000001"))
      << line.message;
  EXPECT_EQ(field(line, "FAM_AS"), "/srv/x FLAGS=00000000");
  // A read is dropped under ignore_actions: [read]; an index the
  // configuration does not have gives nothing.
  config.IgnoreActions = {"read"};
  ASSERT_TRUE(decodeOpened(record({"shadow", "etc"}, false, 0, 0), r).ok());
  EXPECT_FALSE(formatOpened(r, config, names, line));
  ASSERT_TRUE(decodeOpened(record({"shadow", "etc"}, false, 2, 1), r).ok());
  EXPECT_FALSE(formatOpened(r, config, names, line));
  // Flags that are the file's alone may have lost an O_TRUNC: such a read
  // is kept, and says where its flags came from.
  auto fromFile = record({"shadow", "etc"}, false, 0, 0);
  fromFile[offsetof(identity_event, record_flags)] |= FAM_IDENTITY_FLAGS_FROM_FILE;
  ASSERT_TRUE(decodeOpened(fromFile, r).ok());
  ASSERT_TRUE(formatOpened(r, config, names, line));
  EXPECT_TRUE(line.message.ends_with(" AS=/etc/shadow FLAGS=00000000 FLAGS_FROM=file"))
      << line.message;
  EXPECT_EQ(field(line, "FAM_FLAGS_FROM"), "file");
}

// A record with an errno is a refused open: its own kind and line, the
// errno by name; the read filter decides as for an Opened line, and an
// execution is never a read.
TEST(IdentityLoopTest, RefusedOpensAndExecutionsHaveTheirLines) {
  Config config;
  config.MonitoredFiles = {"/etc/shadow"};
  config.IgnoreActions = {"read"};
  UserCache names;
  LogEntry line;
  OpenedRecord r;
  ASSERT_TRUE(decodeOpened(record({"shadow", "etc"}, false, 0, O_WRONLY, EACCES), r).ok());
  ASSERT_TRUE(formatOpened(r, config, names, line));
  EXPECT_EQ(line.kind, LogKind::Refused);
  EXPECT_EQ(line.message,
            "Refused: PID=4242 UID=0 (0 (root)) CMD=cat EXE=/usr/bin/cat FILE=/etc/shadow "
            "AS=/etc/shadow FLAGS=00000001 ERROR=EACCES");
  EXPECT_EQ(field(line, "FAM_ERROR"), "EACCES");
  ASSERT_TRUE(decodeOpened(record({"shadow", "etc"}, false, 0, O_RDONLY, EPERM), r).ok());
  EXPECT_FALSE(formatOpened(r, config, names, line));

  ASSERT_TRUE(decodeOpened(record({"shadow", "etc"}, false, 0, FAM_OPEN_EXEC), r).ok());
  ASSERT_TRUE(formatOpened(r, config, names, line));
  EXPECT_EQ(line.kind, LogKind::Opened);
  EXPECT_TRUE(line.message.ends_with(" FLAGS=00000020")) << line.message;
}

}  // namespace
}  // namespace fam

namespace fam {
namespace {

// The other records share the open's first fields and say what they are:
// an attempt gives the text probe's Event line with its error, and a short
// one is refused as an open's is.
TEST(IdentityLoopTest, AttemptAndEndRecordsDecodeByTheirKind) {
  identity_attempt a{};
  a.pid = 77;
  a.uid = 0;
  a.flags = 0101;
  a.error = 2;
  a.record_flags = FAM_IDENTITY_ATTEMPT | FAM_IDENTITY_FOLDED;
  std::memcpy(a.comm, "cat", 3);
  // The scratch the probe writes into keeps an earlier, longer name behind
  // this one's zero byte.
  std::memcpy(a.filename, "/etc/shadow\0/etc/shadow-old", 27);
  a.fold.tgid = 77;
  a.fold.kind = FAM_ACCESS_ATTEMPT;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&a);
  const std::vector<std::uint8_t> raw(bytes, bytes + sizeof a);
  ASSERT_EQ(identityRecordKind(raw), IdentityRecord::kAttempt);
  event e;
  std::int32_t error = 0;
  identity_fold_key fold{};
  ASSERT_TRUE(decodeAttempt(raw, e, error, fold).ok());
  EXPECT_EQ(trimZeros(e.Filename), "/etc/shadow");
  EXPECT_EQ(fold.tgid, 77u);
  // Made while folding was off: no group, so no key for counts to follow.
  {
    identity_attempt unfolded = a;
    unfolded.record_flags = FAM_IDENTITY_ATTEMPT;
    const auto* b = reinterpret_cast<const std::uint8_t*>(&unfolded);
    identity_fold_key none{};
    ASSERT_TRUE(
        decodeAttempt(std::vector<std::uint8_t>(b, b + sizeof unfolded), e, error, none).ok());
    EXPECT_EQ(none.tgid, 0u);
  }
  Config config;
  config.MonitoredFiles = {"/etc/shadow"};
  UserCache names;
  LogEntry line;
  ASSERT_TRUE(formatAttempt(e, error, config, names, line));
  EXPECT_EQ(line.message,
            "Event: PID=77 UID=0 (0 (root)) CMD=cat FILE=/etc/shadow FLAGS=00000041 ERROR=ENOENT");
  EXPECT_EQ(field(line, "FAM_ERROR"), "ENOENT");
  EXPECT_TRUE(
      decodeAttempt(std::span(raw).first(sizeof a - 1), e, error, fold).error().is(kUnexpectedEof));

  // An end sends its header and as many groups as it had.
  identity_exited x{};
  x.pid = 78;
  x.groups = 2;
  x.record_flags = FAM_IDENTITY_EXITED;
  x.start = 123456789;
  x.ends[1].key.tgid = 78;
  x.ends[1].count = 41;
  const auto* xb = reinterpret_cast<const std::uint8_t*>(&x);
  const std::vector<std::uint8_t> rawExit(
      xb, xb + FAM_EXITED_HEADER_LEN + 2 * sizeof(identity_fold_end));
  ASSERT_EQ(identityRecordKind(rawExit), IdentityRecord::kExited);
  std::uint32_t pid = 0;
  std::uint64_t start = 0;
  std::array<identity_fold_end, FAM_PROC_GROUPS> ends{};
  std::size_t groups = 0;
  ASSERT_TRUE(decodeExited(rawExit, pid, start, ends, groups).ok());
  EXPECT_EQ(pid, 78u);
  EXPECT_EQ(start, 123456789u);
  ASSERT_EQ(groups, 2u);
  EXPECT_EQ(ends[1].count, 41u);
  EXPECT_TRUE(decodeExited(std::span(rawExit).first(rawExit.size() - 1), pid, start, ends, groups)
                  .error()
                  .is(kUnexpectedEof));

  EXPECT_EQ(identityRecordKind(record({"shadow", "etc"}, false)), IdentityRecord::kOpened);
  EXPECT_EQ(identityRecordKind({}), IdentityRecord::kOpened);
}

// Every alert says what was done, with what access and how it ended, in
// fields a SIEM takes as they are, and its priority follows them: a
// refusal above a failure, a write or an execution above a read. The text
// probe sees a call begin and never its end.
TEST(IdentityLoopTest, AlertsSayTheirActionAccessAndOutcome) {
  Config config;
  config.MonitoredFiles = {"/etc/shadow"};
  UserCache names;
  LogEntry line;
  enum From { kText, kAttempt, kOpen };
  struct {
    From from;
    std::uint32_t flags;
    std::int32_t error;
    const char* action;
    const char* access;
    const char* outcome;
    int priority;
  } cases[] = {
      {kText, O_RDONLY, 0, "open", "read", "attempted", 5},
      {kText, O_WRONLY | O_CREAT | O_TRUNC, 0, "open", "write,create,truncate", "attempted", 4},
      {kText, O_RDWR | O_CREAT, 0, "open", "read-write,create", "attempted", 4},
      {kText, O_RDONLY | O_TRUNC, 0, "open", "read,truncate", "attempted", 4},
      {kText, O_PATH | O_CREAT, 0, "open", "path", "attempted", 5},
      {kAttempt, O_RDONLY, ENOENT, "open", "read", "failed", 4},
      {kAttempt, O_WRONLY, EACCES, "open", "write", "refused", 3},
      {kAttempt, O_RDONLY, EPERM, "open", "read", "refused", 3},
      {kAttempt, O_RDONLY, 0, "open", "read", "success", 5},
      {kOpen, O_RDONLY, 0, "open", "read", "success", 5},
      {kOpen, O_WRONLY | O_APPEND, 0, "open", "write", "success", 4},
      {kOpen, FAM_OPEN_EXEC, 0, "execute", "read", "success", 4},
      {kOpen, O_RDONLY, EACCES, "open", "read", "refused", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " " << c.access << " " << c.error);
    event e{};
    e.Pid = 4242;
    std::memcpy(e.Filename.data(), "/etc/shadow", 11);
    e.Flags = c.flags;
    OpenedRecord r;
    switch (c.from) {
      case kText:
        ASSERT_TRUE(formatAlert(e, config, names, line));
        break;
      case kAttempt:
        ASSERT_TRUE(formatAttempt(e, c.error, config, names, line));
        break;
      case kOpen:
        ASSERT_TRUE(decodeOpened(record({"shadow", "etc"}, false, 0, c.flags, c.error), r).ok());
        ASSERT_TRUE(formatOpened(r, config, names, line));
        break;
    }
    EXPECT_EQ(field(line, "FAM_ACTION"), c.action);
    EXPECT_EQ(field(line, "FAM_ACCESS"), c.access);
    EXPECT_EQ(field(line, "FAM_OUTCOME"), c.outcome);
    EXPECT_EQ(priorityOf(line), c.priority);
    // The line itself says none of it.
    EXPECT_EQ(line.message.find("ACCESS"), std::string::npos) << line.message;
  }
  // Flags that are the file's alone may have lost O_TRUNC: not a read's
  // priority, though the access says what the flags say.
  auto fromFile = record({"shadow", "etc"}, false, 0, O_RDONLY);
  fromFile[offsetof(identity_event, record_flags)] |= FAM_IDENTITY_FLAGS_FROM_FILE;
  OpenedRecord r;
  ASSERT_TRUE(decodeOpened(fromFile, r).ok());
  ASSERT_TRUE(formatOpened(r, config, names, line));
  EXPECT_EQ(field(line, "FAM_ACCESS"), "read");
  EXPECT_EQ(priorityOf(line), 4);
  // An entry without fields still has its priority.
  LogEntry bare;
  bare.keepFields(false);
  ASSERT_TRUE(decodeOpened(record({"shadow", "etc"}, false, 0, O_RDONLY, EACCES), r).ok());
  ASSERT_TRUE(formatOpened(r, config, names, bare));
  EXPECT_EQ(bare.fieldCount(), 0u);
  EXPECT_EQ(priorityOf(bare), 3);
}

}  // namespace
}  // namespace fam

namespace fam {
namespace {

// A change's record: an open's, marked so, with the change's arguments
// where the group would be, the path as the caller's text or walked, and
// the other name behind the cgroup's path.
std::vector<std::uint8_t> changeRecord(const identity_change& c, const std::string& path,
                                       const std::vector<std::string>& otherNames,
                                       std::int32_t error = 0) {
  const bool text = (c.text & FAM_CHANGE_PATH_TEXT) != 0;
  std::vector<std::uint8_t> raw =
      text ? record({path}, false, 0, 0, error) : record({"shadow", "etc"}, false, 0, 0, error);
  raw.resize(raw.size() - 4);
  identity_change with = c;
  std::string other;
  for (const auto& n : otherNames) other.append(n).push_back('\0');
  with.other_len = static_cast<std::uint32_t>(other.size());
  std::memcpy(raw.data() + offsetof(identity_event, change), &with, sizeof with);
  std::uint32_t flags = 0;
  std::memcpy(&flags, raw.data() + offsetof(identity_event, record_flags), sizeof flags);
  flags |= FAM_IDENTITY_CHANGE;
  std::memcpy(raw.data() + offsetof(identity_event, record_flags), &flags, sizeof flags);
  raw.insert(raw.end(), other.begin(), other.end());
  return raw;
}

// Each change says what it did in its own words; a path the probe matched
// by its text's hash alone gives no line unless it is the watched text.
TEST(IdentityLoopTest, ChangesSayWhatTheyDid) {
  Config config;
  config.MonitoredFiles = {"/etc/shadow"};
  UserCache names;
  const std::uint32_t none = UINT32_MAX;
  struct Row {
    identity_change change;
    std::string path;  // the caller's text; "" for the walked /etc/shadow
    std::vector<std::string> other;
    std::int32_t error;
    std::string tail;  // the line after AS=
    std::string field, value;
  };
  const std::vector<Row> rows = {
      {{FAM_CHANGE_RENAME_OVER, 0, none, none, 0, FAM_CHANGE_PATH_TEXT | FAM_CHANGE_OTHER_TEXT},
       "/etc/shadow",
       {"/etc/nshadow"},
       0,
       "AS=/etc/shadow ACTION=rename FROM=/etc/nshadow",
       "FAM_FROM",
       "/etc/nshadow"},
      {{FAM_CHANGE_RENAME_AWAY, 0, none, none, 0, FAM_CHANGE_OTHER_CUT},
       "",
       {"x", "tmp"},
       0,
       "AS=/etc/shadow ACTION=rename TO=\xe2\x80\xa6/tmp/x",
       "FAM_TO",
       "\xe2\x80\xa6/tmp/x"},
      {{FAM_CHANGE_CHOWN, 0, 7, none, 0, 0},
       "",
       {},
       0,
       "AS=/etc/shadow ACTION=chown OWNER=7",
       "FAM_OWNER",
       "7"},
      {{FAM_CHANGE_CHMOD, 0600, none, none, 0, FAM_CHANGE_PATH_TEXT},
       "shadow",
       {},
       EPERM,
       "AS=shadow ACTION=chmod MODE=0600 ERROR=EPERM",
       "FAM_OUTCOME",
       "refused"},
      {{FAM_CHANGE_SETXATTR, 0, none, none, 0, FAM_CHANGE_OTHER_TEXT},
       "",
       {"user.x"},
       0,
       "AS=/etc/shadow ACTION=setxattr NAME=user.x",
       "FAM_XATTR",
       "user.x"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tail);
    const auto raw = changeRecord(row.change, row.path, row.other, row.error);
    ASSERT_EQ(identityRecordKind(raw), IdentityRecord::kChanged);
    ChangedRecord r;
    ASSERT_TRUE(decodeChanged(raw, r).ok());
    LogEntry line;
    line.keepFields(true);
    ASSERT_TRUE(formatChanged(r, config, names, line));
    EXPECT_EQ(line.kind, LogKind::Changed);
    EXPECT_EQ(
        line.message,
        "Changed: PID=4242 UID=0 (0 (root)) CMD=cat EXE=/usr/bin/cat FILE=/etc/shadow " + row.tail);
    EXPECT_EQ(field(line, row.field), row.value);
    EXPECT_EQ(priorityOf(line), row.error != 0 ? 3 : 4);
  }
  // Another text with the watched text's hash, as the probe could meet.
  ChangedRecord r;
  ASSERT_TRUE(
      decodeChanged(changeRecord({FAM_CHANGE_UNLINK, 0, none, none, 0, FAM_CHANGE_PATH_TEXT},
                                 "/etc/other", {}),
                    r)
          .ok());
  LogEntry line;
  EXPECT_FALSE(formatChanged(r, config, names, line));
  // A record cut short before its other name.
  auto cut =
      changeRecord({FAM_CHANGE_LINK, 0, none, none, 0, FAM_CHANGE_OTHER_TEXT}, "", {"/tmp/x"});
  cut.resize(cut.size() - 3);
  EXPECT_FALSE(decodeChanged(cut, r).ok());
}

}  // namespace
}  // namespace fam
