// The journal's native protocol: the encoding of fields, the test for a
// journal stream, and the sender, received on a socket of the test's own.
#include "journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fd.h"
#include "kernel_util.h"
#include "log_entry.h"
#include "logger.h"
#include "monitor_process.h"
#include "temp_dir.h"

namespace fam {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The fields of one entry, read back as journald reads them.
std::optional<Fields> parseEntry(std::string_view d) {
  Fields out;
  while (!d.empty()) {
    const std::size_t end = d.find_first_of("=\n");
    if (end == std::string_view::npos) return std::nullopt;
    std::string name(d.substr(0, end));
    if (d[end] == '=') {
      const std::size_t nl = d.find('\n', end);
      if (nl == std::string_view::npos) return std::nullopt;
      out.emplace_back(name, d.substr(end + 1, nl - end - 1));
      d.remove_prefix(nl + 1);
      continue;
    }
    if (d.size() < end + 9) return std::nullopt;
    std::uint64_t size = 0;
    for (int i = 7; i >= 0; --i) size = size << 8 | static_cast<unsigned char>(d[end + 1 + i]);
    if (d.size() < end + 9 + size + 1 || d[end + 9 + size] != '\n') return std::nullopt;
    out.emplace_back(name, d.substr(end + 9, size));
    d.remove_prefix(end + 9 + size + 1);
  }
  return out;
}

std::string binaryField(std::string_view name, std::string_view value) {
  std::string out(name);
  out.push_back('\n');
  std::uint64_t size = value.size();
  for (int i = 0; i < 8; ++i, size >>= 8) out.push_back(static_cast<char>(size & 0xff));
  out.append(value);
  out.push_back('\n');
  return out;
}

TEST(JournalFieldTest, PlainTextAsALineAndAnythingElseInTheBinaryForm) {
  struct {
    const char* name;
    std::string_view value;
    bool plain;
  } cases[] = {
      {"plain", "Event: PID=7 FILE=/etc/shadow", true},
      {"empty", "", true},
      {"UTF-8 and a tab", "caf\xc3\xa9\tx", true},
      {"an = inside", "a=b", true},
      {"newline", "line 1\nline 2", false},
      {"newline at the end", "x\n", false},
      {"not UTF-8", "cmd\xff", false},
      {"sequence cut short", "\xe2\x80", false},
      {"escape byte", "\x1b[1m", false},
      {"zero byte", std::string_view("a\0b", 3), false},
      {"DEL", "\x7f", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string entry = "MESSAGE=kept\n";
    appendJournalField(entry, "FAM_FILE", c.value);
    const std::string want =
        c.plain ? "FAM_FILE=" + std::string(c.value) + "\n" : binaryField("FAM_FILE", c.value);
    EXPECT_EQ(entry, "MESSAGE=kept\n" + want);
    const auto fields = parseEntry(entry);
    ASSERT_TRUE(fields);
    ASSERT_EQ(fields->size(), 2u);
    EXPECT_EQ((*fields)[1].second, c.value);
  }
  // The length is little-endian over all eight bytes.
  std::string entry;
  appendJournalField(entry, "M", std::string(0x10203, '\n'));
  EXPECT_EQ(entry.substr(0, 10), std::string("M\n\x03\x02\x01\0\0\0\0\0", 10));
}

// Sets $JOURNAL_STREAM for the life of the guard and puts it back after.
class JournalStreamGuard {
 public:
  explicit JournalStreamGuard(const char* value) {
    if (const char* old = std::getenv("JOURNAL_STREAM")) saved_ = old;
    if (value != nullptr) {
      setenv("JOURNAL_STREAM", value, 1);
    } else {
      unsetenv("JOURNAL_STREAM");
    }
  }
  ~JournalStreamGuard() {
    if (saved_) {
      setenv("JOURNAL_STREAM", saved_->c_str(), 1);
    } else {
      unsetenv("JOURNAL_STREAM");
    }
  }
  JournalStreamGuard(const JournalStreamGuard&) = delete;
  JournalStreamGuard& operator=(const JournalStreamGuard&) = delete;

 private:
  std::optional<std::string> saved_;
};

TEST(JournalStreamTest, OnlyTheDescriptorThatTheVariableNames) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  const Fd readEnd(p[0]);
  const Fd writeEnd(p[1]);
  struct stat st {};
  ASSERT_EQ(fstat(writeEnd.get(), &st), 0);
  const std::string dev = std::to_string(st.st_dev);
  const std::string ino = std::to_string(st.st_ino);
  const std::string self = dev + ":" + ino;
  const std::string otherInode = dev + ":" + std::to_string(st.st_ino + 1);
  const std::string otherDevice = std::to_string(st.st_dev + 1) + ":" + ino;
  const std::string trailing = self + ":1";
  struct {
    const char* value;
    bool want;
  } cases[] = {
      {self.c_str(), true},
      {nullptr, false},
      {"", false},
      {otherInode.c_str(), false},
      {otherDevice.c_str(), false},
      {trailing.c_str(), false},
      {":1", false},
      {"1:", false},
      {"x:y", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    const JournalStreamGuard guard(c.value);
    EXPECT_EQ(isJournalStream(writeEnd.get()), c.want);
  }
  // Both ends of a pipe are one inode: a descriptor that is closed is not.
  const JournalStreamGuard guard(self.c_str());
  EXPECT_FALSE(isJournalStream(-1));
}

// A datagram socket of the test's own in place of journald's.
class FakeJournal {
 public:
  explicit FakeJournal(std::string path) : path_(std::move(path)) { bind(); }
  ~FakeJournal() { ::unlink(path_.c_str()); }
  FakeJournal(const FakeJournal&) = delete;
  FakeJournal& operator=(const FakeJournal&) = delete;

  const std::string& path() const { return path_; }
  bool bound() const { return bound_; }
  int fd() const { return sock_.get(); }
  // Gone, as when journald is: later sends are refused.
  void stop() {
    sock_.reset();
    ::unlink(path_.c_str());
  }

  struct Datagram {
    std::string data;
    Fd file;  // a memory file passed with the datagram, if any
  };
  // One datagram, waiting for it.
  std::optional<Datagram> receive() {
    Datagram d;
    d.data.resize(1 << 20);
    iovec iov{d.data.data(), d.data.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(sock_.get(), &msg, MSG_CMSG_CLOEXEC);
    if (n < 0) return std::nullopt;
    d.data.resize(static_cast<std::size_t>(n));
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
        d.file.reset(fd);
      }
    }
    return d;
  }

 private:
  void bind() {
    sock_.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    bound_ = ::bind(sock_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    // A bound on any wait for a datagram, so that a sender that stopped
    // short fails the test rather than hang it.
    const timeval bound{30, 0};
    (void)setsockopt(sock_.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  }

  std::string path_;
  Fd sock_;
  bool bound_ = false;
};

using test::readToEnd;

class JournalSocketTest : public ::testing::Test {
 protected:
  test::TempDir dir_;
};

TEST_F(JournalSocketTest, AnEntryIsOneDatagram) {
  FakeJournal journal(dir_ / "socket");
  ASSERT_TRUE(journal.bound());
  auto sock = JournalSocket::open(journal.path());
  ASSERT_TRUE(sock.ok()) << sock.error().text();
  std::string entry;
  appendJournalField(entry, "MESSAGE", "hello");
  appendJournalField(entry, "FAM_COMM", "a\xff");
  ASSERT_TRUE(sock->send(entry).ok());
  auto got = journal.receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, entry);
  EXPECT_FALSE(got->file);
}

TEST_F(JournalSocketTest, NoJournaldIsAnError) {
  EXPECT_EQ(JournalSocket::open(dir_ / "absent").error().errnum(), ENOENT);
  // A socket file nobody listens on any more.
  FakeJournal journal(dir_ / "socket");
  ASSERT_TRUE(journal.bound());
  auto sock = JournalSocket::open(journal.path());
  ASSERT_TRUE(sock.ok());
  journal.stop();
  const Status st = sock->send("MESSAGE=x\n");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().errnum(), ECONNREFUSED);
}

// Far more entries than the receiving queue holds, sent while nobody reads:
// the sender waits for room, so every one arrives, in order.
TEST_F(JournalSocketTest, AFullQueueWaitsAndLosesNothing) {
  FakeJournal journal(dir_ / "socket");
  ASSERT_TRUE(journal.bound());
  const int small = 4096;
  ASSERT_EQ(setsockopt(journal.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  auto sock = JournalSocket::open(journal.path());
  ASSERT_TRUE(sock.ok());
  constexpr int kEntries = 5000;
  auto entry = [](int i) { return "MESSAGE=entry " + std::to_string(i) + "\n"; };
  bool allSent = true;
  std::thread sender([&] {
    for (int i = 0; i < kEntries; ++i) allSent = sock->send(entry(i)).ok() && allSent;
  });
  int next = 0;
  for (; next < kEntries; ++next) {
    auto got = journal.receive();
    if (!got || got->data != entry(next)) break;
  }
  sender.join();
  EXPECT_TRUE(allSent);
  EXPECT_EQ(next, kEntries) << "entry " << next << " is missing or out of order";
}

// With a deadline, a queue that stays full ends the wait there, the entry
// not sent, and the entries after it still arrive whole once there is room.
TEST_F(JournalSocketTest, AFullQueueWaitsNoLongerThanTheDeadline) {
  FakeJournal journal(dir_ / "socket");
  ASSERT_TRUE(journal.bound());
  auto sock = JournalSocket::open(journal.path());
  ASSERT_TRUE(sock.ok());
  int queued = 0;
  Status st;
  // Nobody reads: the queue fills, and the first send that finds no room
  // gives up at its deadline.
  while ((st = sock->send("MESSAGE=" + std::to_string(queued) + "\n",
                          JournalSocket::Clock::now() + std::chrono::milliseconds(20)))
             .ok()) {
    ASSERT_LT(++queued, 1000000) << "the queue never filled";
  }
  EXPECT_TRUE(st.error().is(kJournalTimedOut)) << st.error().text();
  // A deadline already past tries once and gives up at once.
  EXPECT_TRUE(sock->send("MESSAGE=late\n", JournalSocket::Clock::now() - std::chrono::seconds(1))
                  .error()
                  .is(kJournalTimedOut));
  for (int i = 0; i < queued; ++i) {
    auto got = journal.receive();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->data, "MESSAGE=" + std::to_string(i) + "\n");
  }
  ASSERT_TRUE(sock->send("MESSAGE=after\n").ok());
  auto got = journal.receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "MESSAGE=after\n");
}

TEST_F(JournalSocketTest, AnEntryTooLargeForADatagramGoesAsASealedMemoryFile) {
  FakeJournal journal(dir_ / "socket");
  ASSERT_TRUE(journal.bound());
  auto sock = JournalSocket::open(journal.path());
  ASSERT_TRUE(sock.ok());
  std::string entry;
  appendJournalField(entry, "MESSAGE", std::string(4 << 20, 'x'));
  std::thread sender([&] { EXPECT_TRUE(sock->send(entry).ok()); });
  auto got = journal.receive();
  sender.join();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->data.empty());
  ASSERT_TRUE(got->file);
  const int seals = fcntl(got->file.get(), F_GET_SEALS);
  EXPECT_EQ(seals & (F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL),
            F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  ASSERT_EQ(lseek(got->file.get(), 0, SEEK_SET), 0);
  EXPECT_EQ(readToEnd(got->file.get()), entry);
  // An entry that fits still goes as a datagram.
  const std::string small = "MESSAGE=small\n";
  ASSERT_TRUE(sock->send(small).ok());
  got = journal.receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, small);
  EXPECT_FALSE(got->file);
}

// A logger whose journal is a socket of the test's own and whose stream is
// a pipe that the test reads.
struct JournalLogger {
  explicit JournalLogger(const std::string& socketPath) : journal(socketPath) {
    int p[2];
    if (pipe(p) == 0) {
      readEnd.reset(p[0]);
      writeEnd.reset(p[1]);
    }
    logger.emplace(writeEnd.get());
    logger->useJournal(JournalSocket::open(journal.path()));
  }
  // All that the stream got, once the logger is gone.
  std::string stream() {
    logger.reset();
    writeEnd.reset();
    return readToEnd(readEnd.get());
  }

  FakeJournal journal;
  Fd readEnd;
  Fd writeEnd;
  std::optional<Logger> logger;
};

// The logger's entries: the fields every line has, then the entry's own.
TEST_F(JournalSocketTest, TheLoggerSendsEachLineWithItsFields) {
  JournalLogger j(dir_ / "socket");
  ASSERT_TRUE(j.journal.bound());
  LogEntry alert(LogKind::Event, "Event: PID=7 CMD=a\\xff");
  alert.addField("OBJECT_PID", 7);
  alert.addField("FAM_COMM", "a\xff");
  alert.priority = 5;  // an alert's own, by its access
  j.logger->log(alert);
  j.logger->logf(LogKind::Fatal, "Failed to load config: {}", "yaml: unmarshal errors:\n  line 1");
  EXPECT_EQ(j.stream(), "") << "nothing goes to the stream";
  FakeJournal& journal = j.journal;
  auto first = journal.receive();
  ASSERT_TRUE(first);
  const auto fields = parseEntry(first->data);
  ASSERT_TRUE(fields);
  const Fields want = {{"MESSAGE", "Event: PID=7 CMD=a\\xff"},
                       {"PRIORITY", "5"},
                       {"SYSLOG_IDENTIFIER", "file-access-monitor"},
                       {"MESSAGE_ID", std::string(logKindInfo(LogKind::Event).messageId)},
                       {"OBJECT_PID", "7"},
                       {"FAM_COMM", "a\xff"}};
  EXPECT_EQ(*fields, want);
  auto second = journal.receive();
  ASSERT_TRUE(second);
  const auto fatal = parseEntry(second->data);
  ASSERT_TRUE(fatal);
  ASSERT_GE(fatal->size(), 4u);
  EXPECT_EQ((*fatal)[0].second, "Failed to load config: yaml: unmarshal errors:\n  line 1");
  EXPECT_EQ((*fatal)[1].second, "3");
  EXPECT_EQ((*fatal)[3].second, logKindInfo(LogKind::Fatal).messageId);
}

// Entries queued behind a journal that takes nothing: a write with a
// deadline gives up there, and the entries wait, in order, for the next
// writer; none is lost or sent twice.
TEST_F(JournalSocketTest, TheLoggerKeepsEntriesPastADeadlineForTheNextWriter) {
  JournalLogger j(dir_ / "socket");
  ASSERT_TRUE(j.journal.bound());
  FakeJournal& journal = j.journal;
  Logger& logger = *j.logger;
  int n = 0;
  // Nobody reads: the journal's queue fills and a write by a deadline stops.
  while (logger.logBefore(LogKind::Event, "entry " + std::to_string(n),
                          Logger::Clock::now() + std::chrono::milliseconds(20))) {
    ASSERT_LT(++n, 1000000) << "the queue never filled";
  }
  ++n;  // the entry that did not go stays queued
  // The next writer waits for room, as long as it takes.
  std::thread writer([&logger, first = n] {
    for (int i = first; i < first + 3; ++i)
      logger.queue(LogKind::Event, "entry " + std::to_string(i));
  });
  n += 3;
  for (int i = 0; i < n; ++i) {
    auto got = journal.receive();
    ASSERT_TRUE(got) << "entry " << i;
    ASSERT_NE(got->data.find("MESSAGE=entry " + std::to_string(i) + "\n"), std::string::npos)
        << "entry " << i;
  }
  writer.join();
  char buf[1];
  EXPECT_LT(::recv(journal.fd(), buf, sizeof buf, MSG_DONTWAIT), 0) << "an entry sent twice";
  EXPECT_EQ(j.stream(), "");
}

// journald gone: one line says so, then that line and every later one go to
// the stream, whole and in order, even once a journal listens again.
TEST_F(JournalSocketTest, TheLoggerFallsBackToTheStreamForGood) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  Fd readEnd(p[0]);
  {
    FakeJournal journal(dir_ / "socket");
    ASSERT_TRUE(journal.bound());
    Logger logger(p[1]);
    logger.useJournal(JournalSocket::open(journal.path()));
    logger.log(LogKind::Start, "one");
    auto got = journal.receive();
    ASSERT_TRUE(got);
    EXPECT_NE(got->data.find("MESSAGE=one\n"), std::string::npos);
    journal.stop();
    logger.log(LogKind::Event, "two");
    FakeJournal again(dir_ / "socket");
    ASSERT_TRUE(again.bound());
    logger.log(LogKind::Event, "three");
    // Nothing reached the second one.
    char buf[1];
    EXPECT_LT(::recv(again.fd(), buf, sizeof buf, MSG_DONTWAIT), 0);
  }
  close(p[1]);
  const std::string out = readToEnd(readEnd.get());
  const std::string stamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
  EXPECT_TRUE(std::regex_match(
      out, std::regex(stamp +
                      "Journal: journal socket: send: connection refused; writing to "
                      "standard error from here on\n" +
                      stamp + "two\n" + stamp + "three\n")))
      << out;

  // No journald from the start: the same line first.
  int q[2];
  ASSERT_EQ(pipe(q), 0);
  Fd readEnd2(q[0]);
  {
    Logger logger(q[1]);
    logger.useJournal(JournalSocket::open(dir_ / "absent"));
    logger.log(LogKind::Start, "one");
  }
  close(q[1]);
  const std::string out2 = readToEnd(readEnd2.get());
  EXPECT_TRUE(std::regex_match(out2, std::regex(stamp +
                                                "Journal: journal socket .*/absent: "
                                                "connect: no such file or directory; "
                                                "writing to standard error from here "
                                                "on\n" +
                                                stamp + "one\n")))
      << out2;
}

// The MESSAGE of each of the next n entries the journal gets; an entry
// that does not come or does not parse is "(none)".
std::vector<std::string> receiveMessages(FakeJournal& journal, std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) {
    auto got = journal.receive();
    const auto fields = got ? parseEntry(got->data) : std::nullopt;
    if (!fields || fields->empty() || (*fields)[0].first != "MESSAGE") {
      out.emplace_back("(none)");
      break;
    }
    out.push_back((*fields)[0].second);
  }
  return out;
}

// Whether the journal has an entry waiting.
bool anotherEntry(FakeJournal& journal) {
  char buf[1];
  return ::recv(journal.fd(), buf, sizeof buf, MSG_DONTWAIT) >= 0;
}

// How many datagrams a socket's queue holds before senders find it full.
std::size_t datagramQueueLength() {
  std::ifstream in("/proc/sys/net/unix/max_dgram_qlen");
  std::size_t n = 512;
  in >> n;
  return n;
}

// A bound on how long a call that waits for nobody may take to return, so
// that one waiting for the journal fails the test rather than hang it.
constexpr auto kReturns = std::chrono::seconds(30);

// Entries queued while the journal takes nothing: queue() returns at once
// for as long as the entries waiting stay within the bound, waits beyond
// it, and every entry arrives, in order, once the journal reads.
TEST_F(JournalSocketTest, TheLoggerQueuesWithoutWaitingForJournaldUpToItsBound) {
  JournalLogger j(dir_ / "socket");
  ASSERT_TRUE(j.journal.bound());
  Logger& logger = *j.logger;
  const std::string pad(900, 'p');
  auto message = [&pad](std::size_t i) { return "entry " + std::to_string(i) + " " + pad; };
  // Each entry takes the message and some two hundred bytes more.
  const std::size_t withinBound = Logger::kJournalBacklogBytes / (pad.size() + 300);
  auto queued = std::async(std::launch::async, [&] {
    for (std::size_t i = 0; i < withinBound; ++i) logger.queue(LogKind::Opened, message(i));
    logger.flush();
  });
  EXPECT_EQ(queued.wait_for(kReturns), std::future_status::ready)
      << "queue() or flush() waited for the journal";
  // A quarter of the bound more than the journal's queue holds: the reader
  // waits, with nobody reading, for as long as one cares to look.
  const std::size_t beyond = withinBound + withinBound / 4;
  auto over = std::async(std::launch::async, [&] {
    for (std::size_t i = withinBound; i < beyond; ++i) logger.queue(LogKind::Opened, message(i));
  });
  EXPECT_EQ(over.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "queue() took more than the bound";
  // Everything is read, whatever comes, so that no queue() stays blocked.
  std::size_t inOrder = 0;
  for (std::size_t i = 0; i < beyond; ++i) {
    const auto got = receiveMessages(j.journal, 1);
    if (got[0] == "(none)") break;
    if (inOrder == i && got[0] == message(i)) ++inOrder;
  }
  EXPECT_EQ(inOrder, beyond) << "entry " << inOrder << " is missing or out of order";
  queued.get();
  over.get();
  EXPECT_FALSE(anotherEntry(j.journal));
  EXPECT_EQ(j.stream(), "");
}

// What the threads do while the journal takes nothing, with more entries
// waiting than its queue holds; then everything is read. Summaries
// (Repeated, Lost) come after every other entry, each lane in its order; a
// bounded call gives up at its deadline, its entry sent later; the last
// entry comes after all, summaries too, and nothing follows it.
TEST_F(JournalSocketTest, TheLoggerOrdersItsLanesBehindAJournalThatTakesNothing) {
  const auto soon = [] { return Logger::Clock::now() + std::chrono::milliseconds(100); };
  struct {
    const char* name;
    std::function<void(Logger&)> stuck;  // while nobody reads
    std::vector<std::string> want;       // after the fillers
  } cases[] = {
      {"summaries after distinct entries",
       [](Logger& l) {
         l.queue(LogKind::Repeated, "repeated 1");
         l.queue(LogKind::Event, "event");
         l.queue(LogKind::Lost, "lost");
         l.queue(LogKind::Opened, "opened");
         l.queue(LogKind::Repeated, "repeated 2");
         l.queue(LogKind::Loss, "loss");
         l.queue(LogKind::Refused, "refused");
         l.flush();
       },
       {"event", "opened", "loss", "refused", "repeated 1", "lost", "repeated 2"}},
      {"bounded calls give up at their deadline",
       [&](Logger& l) {
         EXPECT_FALSE(l.flushBefore(soon()));
         EXPECT_FALSE(l.logBefore(LogKind::Loss, "bounded", soon()));
       },
       {"bounded"}},
      {"the last entry last",
       [&](Logger& l) {
         l.queue(LogKind::Repeated, "repeated");
         l.queue(LogKind::Event, "event");
         EXPECT_FALSE(l.logLast(LogKind::Shutdown, "last", soon()));
         l.queue(LogKind::Event, "after");
         l.queue(LogKind::Lost, "after");
         l.log(LogKind::Warning, "after");
         EXPECT_TRUE(l.logBefore(LogKind::Event, "after", soon()));
       },
       {"event", "repeated", "last"}},
  };
  // Enough that the writer finds the journal's queue full with fillers
  // still waiting behind it.
  const std::size_t fillers = datagramQueueLength() + 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JournalLogger j(dir_ / "socket");
    ASSERT_TRUE(j.journal.bound());
    Logger& logger = *j.logger;
    auto stuck = std::async(std::launch::async, [&] {
      for (std::size_t i = 0; i < fillers; ++i) {
        logger.queue(LogKind::Opened, "filler " + std::to_string(i));
      }
      c.stuck(logger);
    });
    EXPECT_EQ(stuck.wait_for(kReturns), std::future_status::ready) << "a call waited for journald";
    std::vector<std::string> want;
    for (std::size_t i = 0; i < fillers; ++i) want.push_back("filler " + std::to_string(i));
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(receiveMessages(j.journal, want.size()), want);
    stuck.get();
    EXPECT_TRUE(logger.flushBefore(Logger::Clock::now() + kReturns));
    j.logger.reset();
    EXPECT_FALSE(anotherEntry(j.journal)) << "an entry after the last, or sent twice";
    EXPECT_EQ(j.stream(), "");
  }
}

// journald gone while entries wait in both lanes: they go to the stream as
// lines after the one that says so, in the order they would have been sent.
TEST_F(JournalSocketTest, EntriesWaitingWhenJournaldGoesBecomeLinesInTheirOrder) {
  JournalLogger j(dir_ / "socket");
  ASSERT_TRUE(j.journal.bound());
  Logger& logger = *j.logger;
  const std::size_t fillers = datagramQueueLength() + 100;
  auto stuck = std::async(std::launch::async, [&] {
    for (std::size_t i = 0; i < fillers; ++i) {
      logger.queue(LogKind::Opened, "filler " + std::to_string(i));
    }
    logger.queue(LogKind::Repeated, "repeated");
    logger.queue(LogKind::Event, "event\nof two lines");
  });
  EXPECT_EQ(stuck.wait_for(kReturns), std::future_status::ready) << "queue() waited for journald";
  j.journal.stop();
  stuck.get();
  std::istringstream lines(j.stream());
  std::vector<std::string> got;
  // A message's second line has no date and time of its own.
  for (std::string line; std::getline(lines, line);) {
    got.push_back(line.size() > 20 && line[4] == '/' ? line.substr(20) : line);
  }
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(got[0],
            "Journal: journal socket: send: connection refused; writing to standard error from "
            "here on");
  // The fillers still waiting, from wherever the journal's queue ended.
  const std::size_t first = fillers - (got.size() - 4);
  for (std::size_t i = 1; i + 3 < got.size(); ++i) {
    ASSERT_EQ(got[i], "filler " + std::to_string(first + i - 1));
  }
  EXPECT_EQ(std::vector<std::string>(got.end() - 4, got.end()),
            (std::vector<std::string>{"filler " + std::to_string(fillers - 1), "event",
                                      "of two lines", "repeated"}));
}

// The real executable with $JOURNAL_STREAM set: one that names another
// file leaves standard error exactly as without it; one that names standard
// error, with no journald to take entries, says so once and goes on in
// lines.
TEST(JournalMonitorTest, StandardErrorStaysLinesUnlessItIsTheJournal) {
  const std::string fatal =
      "Failed to load config: reading config file: open config.yaml: no such file or directory";
  const std::string fallback = std::string("Journal: journal socket ") +
                               std::string(kJournalSocketPath) +
                               ": connect: no such file or directory; writing to standard error "
                               "from here on";
  struct stat st {};
  const bool journaldHere = ::stat(std::string(kJournalSocketPath).c_str(), &st) == 0;
  struct {
    const char* name;
    // Sets $JOURNAL_STREAM in the shell that then runs the monitor.
    std::string setting;
    std::vector<std::string> want;
  } cases[] = {
      {"unset", "unset JOURNAL_STREAM", {fatal}},
      {"another file", "export JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/0)", {fatal}},
      {"not a device and inode", "export JOURNAL_STREAM=journal", {fatal}},
      {"standard error",
       "export JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2)",
       {fallback, fatal}},
  };
  const std::regex stamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.want.size() > 1 && journaldHere) {
      // With journald on this machine the entry would reach it.
      std::cout << "skipped: journald listens on " << kJournalSocketPath << "\n";
      continue;
    }
    test::MonitorProcess m({.config = std::nullopt,
                            .wrapper = {"sh", "-c", c.setting + " && exec \"$0\" </dev/null"}});
    const int status = m.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    const auto lines = m.rawLines();
    ASSERT_EQ(lines.size(), c.want.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      ASSERT_GE(lines[i].size(), 20u);
      EXPECT_TRUE(std::regex_match(lines[i].substr(0, 20), stamp)) << lines[i];
      EXPECT_EQ(lines[i].substr(20), c.want[i]);
    }
  }
}

// Every kind has its own id, in the form journald expects, and the catalog
// explains each one.
TEST(LogKindTest, EachKindHasItsIdAndACatalogEntry) {
  std::ifstream in(std::string(FAM_SOURCE_DIR) + "/packaging/file-access-monitor.catalog");
  ASSERT_TRUE(in) << "no catalog";
  std::stringstream catalog;
  catalog << in.rdbuf();
  const std::string text = catalog.str();
  std::set<std::string_view> ids;
  for (std::size_t k = 0; k < kLogKinds; ++k) {
    const LogKindInfo info = logKindInfo(static_cast<LogKind>(k));
    SCOPED_TRACE(std::string(info.messageId));
    EXPECT_EQ(info.messageId.size(), 32u);
    EXPECT_EQ(info.messageId.find_first_not_of("0123456789abcdef"), std::string_view::npos);
    EXPECT_TRUE(ids.insert(info.messageId).second) << "used twice";
    EXPECT_NE(text.find("\n-- " + std::string(info.messageId) + "\n"), std::string::npos)
        << "not in the catalog";
  }
}

}  // namespace
}  // namespace fam
