#include "logger.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace fam {

namespace {

// A file system out of space (or the user's quota) gives no sign when room
// comes back: the write is tried again after a pause that grows from the
// first to the last.
constexpr auto kFirstPause = std::chrono::milliseconds(1);
constexpr auto kLastPause = std::chrono::milliseconds(200);

enum class Ready { kYes, kTimedOut, kFailed };

// Waits until fd takes more bytes, or until deadline. Whatever poll reports
// as ready, the next write tells: a descriptor that has become unusable
// fails it with its own error.
Ready waitWritable(int fd, std::optional<Logger::Clock::time_point> deadline) {
  for (;;) {
    int timeoutMs = -1;
    if (deadline) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*deadline - Logger::Clock::now());
      if (left.count() <= 0) return Ready::kTimedOut;
      timeoutMs = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), INT_MAX));
    }
    pollfd pfd{fd, POLLOUT, 0};
    const int ready = ::poll(&pfd, 1, timeoutMs);
    if (ready > 0) return Ready::kYes;
    if (ready == 0) return Ready::kTimedOut;
    if (errno != EINTR) return Ready::kFailed;
  }
}

// Sleeps for pause, or until deadline; false when the deadline has passed.
bool pauseUntil(std::chrono::milliseconds pause,
                std::optional<Logger::Clock::time_point> deadline) {
  if (!deadline) {
    std::this_thread::sleep_for(pause);
    return true;
  }
  const auto now = Logger::Clock::now();
  if (now >= *deadline) return false;
  std::this_thread::sleep_for(std::min<Logger::Clock::duration>(pause, *deadline - now));
  return true;
}

std::string fallbackNotice(const Error& why) {
  return fmt::format("Journal: {}; writing to standard error from here on", why.text());
}

std::size_t pieceFor(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) return PIPE_BUF;
  return std::numeric_limits<std::size_t>::max();
}

// The monotonic clock as of the last tick: a batch's age needs no more,
// and it is read at every line.
Logger::Clock::time_point coarseNow() {
  timespec ts{};
  if (::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0) return Logger::Clock::now();
  return Logger::Clock::time_point(std::chrono::seconds(ts.tv_sec) +
                                   std::chrono::nanoseconds(ts.tv_nsec));
}

// What an entry waiting for the journal takes of memory: its datagram's
// buffer, its place in a lane and the allocator's header.
std::size_t weight(const std::string& datagram) {
  return datagram.capacity() + sizeof(std::string) + 2 * sizeof(std::uint64_t) + 16;
}

// Where a reader waiting for room goes on: an eighth of the bound sent.
constexpr std::size_t kResumeBytes =
    Logger::kJournalBacklogBytes - Logger::kJournalBacklogBytes / 8;

// Summaries only count what distinct entries told first: they wait behind
// every other entry.
// The Health line counts them too, and so comes after those it counts.
bool isSummary(LogKind kind) {
  return kind == LogKind::Repeated || kind == LogKind::Lost || kind == LogKind::Health;
}

// The MESSAGE field that a datagram of Logger::datagramOf() begins with,
// read back: as "MESSAGE=text\n", or as "MESSAGE\n", a little-endian 64-bit
// length and the bytes.
std::string_view messageOf(std::string_view datagram) {
  constexpr std::string_view kPlain = "MESSAGE=";
  if (datagram.starts_with(kPlain)) {
    datagram.remove_prefix(kPlain.size());
    return datagram.substr(0, datagram.find('\n'));
  }
  constexpr std::size_t kName = sizeof "MESSAGE\n" - 1;
  std::uint64_t size = 0;
  for (std::size_t i = 8; i-- > 0;) {
    size = size << 8 | static_cast<unsigned char>(datagram[kName + i]);
  }
  return datagram.substr(kName + 8, static_cast<std::size_t>(size));
}

}  // namespace

Logger::Logger(int fd) : fd_(fd), piece_(pieceFor(fd)) {}

Logger::~Logger() {
  {
    std::unique_lock lock(queueMu_);
    (void)waitSent(lock, std::nullopt);
  }
  stopWriter();
  flush();
}

void Logger::useJournal(Result<JournalSocket> journal, std::function<void()> writerStarts) {
  if (writer_.joinable()) {
    {
      std::unique_lock lock(queueMu_);
      (void)waitSent(lock, std::nullopt);
    }
    stopWriter();
  }
  (void)takeTurn(std::nullopt);
  {
    std::lock_guard lock(queueMu_);
    stopping_ = false;
    journal_.reset();
    if (!journal.ok()) formatLine(queued_, fallbackNotice(journal.error()));
  }
  if (journal.ok()) {
    // The writer takes no signal: made with every signal blocked, it never
    // gets one that the main thread waits for with sigwait (blocked only
    // later), which would end the process instead.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    std::lock_guard lock(queueMu_);
    journal_.emplace(std::move(*journal));
    try {
      writer_ = std::thread([this, starts = std::move(writerStarts)] {
        if (starts) starts();
        sendEntries();
      });
    } catch (const std::system_error& e) {
      journal_.reset();
      formatLine(queued_,
                 fallbackNotice(
                     Error::fromErrno(e.code().value()).wrap("journal writer: starting thread")));
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    wantsEntries_.store(journal_.has_value(), std::memory_order_relaxed);
  }
  (void)writeQueued(std::nullopt);
  giveTurn();
}

bool Logger::sendsEntries() {
  std::lock_guard lock(queueMu_);
  return journal_.has_value();
}

void Logger::log(const LogEntry& entry) {
  {
    std::unique_lock lock(queueMu_);
    if (closed_) return;
    count(entry);
    enqueue(entry);
    (void)waitSent(lock, std::nullopt);
  }
  flush();
}

void Logger::queue(const LogEntry& entry) {
  // The datagram is made before the lock, which the journal's writer takes
  // for every entry it sends.
  std::string datagram;
  if (wantsEntries_.load(std::memory_order_relaxed)) datagram = datagramOf(entry);
  bool due = false;
  {
    std::unique_lock lock(queueMu_);
    if (closed_) return;
    if (journal_ && backlog_ > 0 && backlog_ + weight(datagram) > kJournalBacklogBytes) {
      // Full: the reader waits until an eighth of the bound is sent, not
      // for each entry sent.
      ++roomWaiters_;
      roomFree_.wait(lock, [this] { return !journal_ || closed_ || backlog_ <= kResumeBytes; });
      --roomWaiters_;
      if (closed_) return;
    }
    count(entry);
    if (journal_) {
      if (datagram.empty()) datagram = datagramOf(entry);
      enqueueEntry(std::move(datagram), entry.kind);
      return;
    }
    const Clock::time_point now = coarseNow();
    if (queued_.empty()) firstQueued_ = now;
    enqueue(entry);
    due = queued_.size() >= kBatchBytes || now - firstQueued_ >= kBatchAge;
  }
  if (due) flush();
}

std::string Logger::datagramOf(const LogEntry& entry) {
  const LogKindInfo info = logKindInfo(entry.kind);
  const char priority = static_cast<char>('0' + priorityOf(entry));
  constexpr std::string_view kIdentifier = "file-access-monitor";
  // Sized once: a datagram grown by doubling would take up to twice its
  // bytes for as long as it waits. A field as a line takes its name, its
  // value and two bytes more; the rare value in the binary form takes
  // eight more, and its datagram grows (weight() counts what it takes).
  std::size_t size = 0;
  const auto field = [&size](std::string_view name, std::size_t value) {
    size += name.size() + value + 2;
  };
  field("MESSAGE", entry.message.size());
  field("PRIORITY", 1);
  field("SYSLOG_IDENTIFIER", kIdentifier.size());
  field("MESSAGE_ID", info.messageId.size());
  for (std::size_t i = 0; i < entry.fieldCount(); ++i) {
    field(entry.fieldName(i), entry.fieldValue(i).size());
  }
  std::string datagram;
  datagram.reserve(size);
  // MESSAGE first: messageOf() reads it back for a line.
  appendJournalField(datagram, "MESSAGE", entry.message);
  appendJournalField(datagram, "PRIORITY", std::string_view(&priority, 1));
  appendJournalField(datagram, "SYSLOG_IDENTIFIER", kIdentifier);
  appendJournalField(datagram, "MESSAGE_ID", info.messageId);
  for (std::size_t i = 0; i < entry.fieldCount(); ++i) {
    appendJournalField(datagram, entry.fieldName(i), entry.fieldValue(i));
  }
  return datagram;
}

void Logger::count(const LogEntry& entry) {
  if (entry.kind == LogKind::Health) return;
  ++counts_.lines[static_cast<std::size_t>(entry.kind)];
  if (entry.kind == LogKind::Repeated) {
    counts_.folded += entry.counted;
  } else if (entry.kind == LogKind::Loss || entry.kind == LogKind::Lost) {
    counts_.lost += entry.counted;
  }
}

Logger::Counts Logger::takeCounts() {
  std::lock_guard lock(queueMu_);
  return std::exchange(counts_, Counts{});
}

void Logger::enqueue(const LogEntry& entry) {
  if (!journal_) {
    formatLine(queued_, entry.message);
    return;
  }
  enqueueEntry(datagramOf(entry), entry.kind);
}

void Logger::enqueueEntry(std::string datagram, LogKind kind) {
  backlog_ += weight(datagram);
  (isSummary(kind) ? summaries_ : entries_).push_back({std::move(datagram), nextSeq_++});
  if (std::exchange(writerIdle_, false)) work_.notify_one();
}

std::uint64_t Logger::firstUnsent() const {
  std::uint64_t first = nextSeq_;
  if (sending_) first = std::min(first, *sending_);
  // Each lane is in the order queued; the last entry comes after all.
  if (!entries_.empty()) first = std::min(first, entries_.front().seq);
  if (!summaries_.empty()) first = std::min(first, summaries_.front().seq);
  if (last_) first = std::min(first, last_->seq);
  return first;
}

bool Logger::waitSent(std::unique_lock<std::mutex>& lock,
                      std::optional<Clock::time_point> deadline) {
  const std::uint64_t target = nextSeq_;
  const auto sent = [this, target] { return !journal_ || firstUnsent() >= target; };
  while (!sent()) {
    // The writer wakes the waiters only once the first of them is due.
    wakeAt_ = std::min(wakeAt_, target);
    if (!deadline) {
      entrySent_.wait(lock);
    } else if (entrySent_.wait_until(lock, *deadline) == std::cv_status::timeout) {
      return sent();
    }
  }
  return true;
}

void Logger::sendEntries() {
  // Distinct entries are taken a run at a time, so that the writer and the
  // reader meet at the lock once a run rather than twice an entry; a
  // summary, only when no distinct entry waits, one at a time.
  constexpr std::size_t kRun = 64;
  std::vector<Pending> run;
  run.reserve(kRun);
  std::unique_lock lock(queueMu_);
  for (;;) {
    if (!entries_.empty()) {
      while (run.size() < kRun && !entries_.empty()) {
        run.push_back(std::move(entries_.front()));
        entries_.pop_front();
      }
    } else if (!summaries_.empty()) {
      run.push_back(std::move(summaries_.front()));
      summaries_.pop_front();
    } else if (last_) {
      run.push_back(std::move(*last_));
      last_.reset();
    } else {
      if (stopping_) return;
      writerIdle_ = true;
      work_.wait(lock);
      writerIdle_ = false;
      continue;
    }
    // A run is in the order queued: its first entry is its earliest.
    sending_ = run.front().seq;
    lock.unlock();
    // journald's room is waited for here, as long as it takes: only this
    // thread waits for it.
    std::size_t sent = 0;
    Status st;
    std::size_t freed = 0;
    for (; sent < run.size(); ++sent) {
      st = journal_->send(run[sent].datagram);
      if (!st.ok()) break;
      freed += weight(run[sent].datagram);
    }
    lock.lock();
    sending_.reset();
    backlog_ -= freed;
    if (st.ok()) {
      run.clear();
      if (firstUnsent() >= wakeAt_) {
        wakeAt_ = std::numeric_limits<std::uint64_t>::max();
        entrySent_.notify_all();
      }
      if (roomWaiters_ > 0 && backlog_ <= kResumeBytes) roomFree_.notify_all();
      continue;
    }
    // journald is gone or refuses: one line says why, then this entry and
    // every later one go to the descriptor, in the order they would have
    // been sent.
    std::string lines;
    formatLine(lines, fallbackNotice(st.error()));
    for (std::size_t i = sent; i < run.size(); ++i) formatLine(lines, messageOf(run[i].datagram));
    for (const Pending& q : entries_) formatLine(lines, messageOf(q.datagram));
    for (const Pending& q : summaries_) formatLine(lines, messageOf(q.datagram));
    if (last_) formatLine(lines, messageOf(last_->datagram));
    run.clear();
    entries_.clear();
    summaries_.clear();
    last_.reset();
    backlog_ = 0;
    journal_.reset();
    wantsEntries_.store(false, std::memory_order_relaxed);
    lines.append(queued_);
    queued_.swap(lines);
    entrySent_.notify_all();
    roomFree_.notify_all();
    lock.unlock();
    flush();
    return;
  }
}

void Logger::stopWriter() {
  {
    std::lock_guard lock(queueMu_);
    stopping_ = true;
    work_.notify_one();
  }
  if (writer_.joinable()) writer_.join();
}

void Logger::flush() {
  (void)takeTurn(std::nullopt);
  (void)writeQueued(std::nullopt);
  giveTurn();
}

bool Logger::logBefore(const LogEntry& entry, Clock::time_point deadline) {
  {
    std::lock_guard lock(queueMu_);
    if (closed_) return true;
    count(entry);
    enqueue(entry);
  }
  return flushBefore(deadline);
}

bool Logger::flushBefore(Clock::time_point deadline) {
  {
    std::unique_lock lock(queueMu_);
    if (!waitSent(lock, deadline)) return false;
  }
  if (!takeTurn(deadline)) return false;
  const Outcome outcome = writeQueued(deadline);
  giveTurn();
  return outcome != Outcome::kTimedOut;
}

bool Logger::takeTurn(std::optional<Clock::time_point> deadline) {
  std::unique_lock lock(queueMu_);
  const auto free = [this] { return !writing_; };
  if (!deadline) {
    turnFree_.wait(lock, free);
  } else if (!turnFree_.wait_until(lock, *deadline, free)) {
    return false;
  }
  writing_ = true;
  return true;
}

void Logger::giveTurn() {
  {
    std::lock_guard lock(queueMu_);
    writing_ = false;
  }
  // All: a waiter whose deadline has passed gives up without the turn.
  turnFree_.notify_all();
}

bool Logger::logLast(const LogEntry& entry, Clock::time_point deadline) {
  {
    std::lock_guard lock(queueMu_);
    if (closed_) return true;
    if (journal_) {
      std::string datagram = datagramOf(entry);
      backlog_ += weight(datagram);
      last_ = Pending{std::move(datagram), nextSeq_++};
      if (std::exchange(writerIdle_, false)) work_.notify_one();
    } else {
      formatLine(queued_, entry.message);
    }
    closed_ = true;
    // A reader waiting for room gives its entry up: nothing follows this.
    roomFree_.notify_all();
  }
  return flushBefore(deadline);
}

void Logger::formatLine(std::string& out, std::string_view message) {
  const std::time_t now = std::time(nullptr);
  if (now != prefixSecond_) {
    std::tm tm{};
    localtime_r(&now, &tm);
    prefix_.clear();
    fmt::format_to(std::back_inserter(prefix_), "{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ",
                   tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    prefixSecond_ = now;
  }
  out.append(prefix_);
  out.append(message);
  out.push_back('\n');
}

Logger::Outcome Logger::writeQueued(std::optional<Clock::time_point> deadline) {
  for (;;) {
    {
      std::lock_guard lock(queueMu_);
      if (sent_ == out_.size()) {
        // The usual case: all written before, so the queue's buffer is
        // taken whole and the written one given back to be filled again.
        out_.clear();
        sent_ = 0;
        out_.swap(queued_);
      } else {
        out_.append(queued_);
        queued_.clear();
      }
    }
    if (sent_ == out_.size()) return Outcome::kWritten;
    const Outcome outcome = writeOut(deadline);
    if (outcome == Outcome::kWritten) continue;  // lines queued meanwhile
    if (outcome == Outcome::kFailed) {
      // Nowhere is left to report the error. The lines not yet begun are
      // given up; the rest of a line begun stays, to be written before any
      // other line should the descriptor work again.
      if (sent_ == 0 || out_[sent_ - 1] == '\n') {
        out_.clear();
        sent_ = 0;
      } else {
        out_.resize(out_.find('\n', sent_) + 1);
      }
    }
    return outcome;
  }
}

Logger::Outcome Logger::writeOut(std::optional<Clock::time_point> deadline) {
  // With a deadline the writer asks first whether the descriptor takes
  // more, and then writes no more than a full pipe's free page holds: a
  // blocking descriptor never keeps it past the deadline.
  const std::size_t limit = deadline ? std::min<std::size_t>(piece_, PIPE_BUF) : piece_;
  auto pause = kFirstPause;
  while (sent_ < out_.size()) {
    if (deadline) {
      const Ready ready = waitWritable(fd_, deadline);
      if (ready == Ready::kTimedOut) return Outcome::kTimedOut;
      if (ready == Ready::kFailed) return Outcome::kFailed;
    }
    std::size_t length = out_.size() - sent_;
    if (length > limit) {
      const std::size_t end = out_.rfind('\n', sent_ + limit - 1);
      length = end != std::string::npos && end >= sent_ ? end + 1 - sent_ : limit;
    }
    const ssize_t n = ::write(fd_, out_.data() + sent_, length);
    if (n >= 0) {
      sent_ += static_cast<std::size_t>(n);
      pause = kFirstPause;
      continue;
    }
    switch (errno) {
      case EINTR:
        continue;
      case EAGAIN:
#if EWOULDBLOCK != EAGAIN
      case EWOULDBLOCK:
#endif
        // A full pipe, or one inherited non-blocking: wait until it takes
        // more, and go on where the write stopped.
        if (!deadline) {
          if (waitWritable(fd_, deadline) == Ready::kFailed) return Outcome::kFailed;
        }
        continue;
      case ENOSPC:
      case EDQUOT:
        // Out of space: as with a full pipe, the writer waits, and the
        // rings meanwhile count what they cannot hold.
        if (!pauseUntil(pause, deadline)) return Outcome::kTimedOut;
        pause = std::min<std::chrono::milliseconds>(pause * 2, kLastPause);
        continue;
      default:
        // EPIPE (the reader is gone; SIGPIPE is ignored), EBADF, EIO, ...
        return Outcome::kFailed;
    }
  }
  return Outcome::kWritten;
}

}  // namespace fam
