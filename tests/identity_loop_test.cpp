// The identity probe's record as the monitor decodes it and the Opened line
// it gives.
#include "identity_loop.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "event.h"
#include "identity.h"

namespace fam {
namespace {

// A record as the probe sends it: the header, then the names leaf first,
// each with its zero byte, then the perf ring's padding.
std::vector<std::uint8_t> record(const std::vector<std::string>& leafFirst, bool truncated,
                                 std::uint32_t watched = 0, std::uint32_t flags = 0,
                                 std::int32_t error = 0) {
  identity_event e{};
  e.pid = 4242;
  e.uid = 0;
  e.flags = flags;
  e.watched = watched;
  e.error = error;
  e.record_flags = truncated ? FAM_IDENTITY_TRUNCATED : 0;
  std::memcpy(e.comm, "cat", 3);
  std::uint32_t off = 0;
  for (const auto& n : leafFirst) {
    std::memcpy(e.path + off, n.c_str(), n.size() + 1);
    off += static_cast<std::uint32_t>(n.size() + 1);
  }
  e.path_len = off;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&e);
  std::vector<std::uint8_t> raw(bytes, bytes + FAM_IDENTITY_HEADER_LEN + off);
  raw.resize(raw.size() + 4, 0);
  return raw;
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
            "Opened: PID=4242 UID=0 (0 (root)) CMD=cat FILE=/etc/sh\\x1b[0m AS=/srv/x\\x1b "
            "FLAGS=00000241");
  // The fields hold the raw bytes: the watched path, and the path opened.
  using Fields = std::vector<std::pair<std::string, std::string>>;
  Fields got;
  for (std::size_t i = 0; i < line.fieldCount(); ++i) {
    got.emplace_back(line.fieldName(i), line.fieldValue(i));
  }
  const Fields want = {{"OBJECT_PID", "4242"},         {"FAM_UID", "0"},
                       {"FAM_USER", "root"},           {"FAM_COMM", "cat"},
                       {"FAM_FILE", "/etc/sh\x1b[0m"}, {"FAM_AS", "/srv/x\x1b"},
                       {"FAM_FLAGS", "00000241"}};
  EXPECT_EQ(got, want);
  // A name with a space cannot pass for another field: escaped in the line,
  // raw in FAM_AS.
  ASSERT_TRUE(decodeOpened(record({"x FLAGS=00000000", "srv"}, false, 0, 1), r).ok());
  ASSERT_TRUE(formatOpened(r, config, names, line));
  EXPECT_TRUE(line.message.ends_with(" AS=/srv/x\\x20FLAGS=00000000 FLAGS=00000001"))
      << line.message;
  EXPECT_EQ(line.fieldValue(line.fieldCount() - 2), "/srv/x FLAGS=00000000");
  // A read is dropped under ignore_actions: [read]; an index the
  // configuration does not have gives nothing.
  config.IgnoreActions = {"read"};
  ASSERT_TRUE(decodeOpened(record({"shadow", "etc"}, false, 0, 0), r).ok());
  EXPECT_FALSE(formatOpened(r, config, names, line));
  ASSERT_TRUE(decodeOpened(record({"shadow", "etc"}, false, 2, 1), r).ok());
  EXPECT_FALSE(formatOpened(r, config, names, line));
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
            "Refused: PID=4242 UID=0 (0 (root)) CMD=cat FILE=/etc/shadow AS=/etc/shadow "
            "FLAGS=00000001 ERROR=EACCES");
  EXPECT_EQ(line.fieldValue(line.fieldCount() - 1), "EACCES");
  ASSERT_TRUE(decodeOpened(record({"shadow", "etc"}, false, 0, O_RDONLY, EPERM), r).ok());
  EXPECT_FALSE(formatOpened(r, config, names, line));

  ASSERT_TRUE(decodeOpened(record({"shadow", "etc"}, false, 0, FAM_OPEN_EXEC), r).ok());
  ASSERT_TRUE(formatOpened(r, config, names, line));
  EXPECT_EQ(line.kind, LogKind::Opened);
  EXPECT_TRUE(line.message.ends_with(" FLAGS=00000020")) << line.message;
}

}  // namespace
}  // namespace fam
