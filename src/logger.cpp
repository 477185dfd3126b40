#include "logger.h"

#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <limits>
#include <thread>
#include <utility>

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

}  // namespace

Logger::Logger(int fd) : fd_(fd), piece_(pieceFor(fd)) {}

Logger::~Logger() { flush(); }

void Logger::useJournal(Result<JournalSocket> journal) {
  (void)takeTurn(std::nullopt);
  {
    std::lock_guard lock(queueMu_);
    if (journal.ok()) {
      journal_.emplace(std::move(*journal));
    } else {
      journal_.reset();
      formatLine(queued_, fallbackNotice(journal.error()));
    }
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
    std::lock_guard lock(queueMu_);
    if (closed_) return;
    enqueue(entry);
  }
  flush();
}

void Logger::queue(const LogEntry& entry) {
  bool due = false;
  {
    std::lock_guard lock(queueMu_);
    if (closed_) return;
    const Clock::time_point now = coarseNow();
    if (queued_.empty()) firstQueued_ = now;
    enqueue(entry);
    due = journal_.has_value() || queued_.size() >= kBatchBytes || now - firstQueued_ >= kBatchAge;
  }
  if (due) flush();
}

void Logger::enqueue(const LogEntry& entry) {
  if (!journal_) {
    formatLine(queued_, entry.message);
    return;
  }
  const LogKindInfo info = logKindInfo(entry.kind);
  const char priority = static_cast<char>('0' + info.priority);
  Pending& p = entries_.emplace_back();
  appendJournalField(p.datagram, "MESSAGE", entry.message);
  appendJournalField(p.datagram, "PRIORITY", std::string_view(&priority, 1));
  appendJournalField(p.datagram, "SYSLOG_IDENTIFIER", "file-access-monitor");
  appendJournalField(p.datagram, "MESSAGE_ID", info.messageId);
  for (std::size_t i = 0; i < entry.fieldCount(); ++i) {
    appendJournalField(p.datagram, entry.fieldName(i), entry.fieldValue(i));
  }
  p.message = entry.message;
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
    enqueue(entry);
  }
  return flushBefore(deadline);
}

bool Logger::flushBefore(Clock::time_point deadline) {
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
    enqueue(entry);
    closed_ = true;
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

Logger::Outcome Logger::sendEntries(std::optional<Clock::time_point> deadline) {
  for (;;) {
    {
      std::lock_guard lock(queueMu_);
      if (!journal_) return Outcome::kWritten;
      for (Pending& p : entries_) sending_.push_back(std::move(p));
      entries_.clear();
    }
    if (sending_.empty()) return Outcome::kWritten;
    while (!sending_.empty()) {
      const Status st = journal_->send(sending_.front().datagram, deadline);
      if (st.ok()) {
        sending_.pop_front();
        continue;
      }
      if (st.error().is(kJournalTimedOut)) return Outcome::kTimedOut;
      // journald is gone or refuses: one line says why, then this entry
      // and every later one go to the descriptor, in their order.
      std::lock_guard lock(queueMu_);
      std::string lines;
      formatLine(lines, fallbackNotice(st.error()));
      for (const Pending& p : sending_) formatLine(lines, p.message);
      for (const Pending& p : entries_) formatLine(lines, p.message);
      sending_.clear();
      entries_.clear();
      journal_.reset();
      lines.append(queued_);
      queued_.swap(lines);
      return Outcome::kWritten;
    }
  }
}

Logger::Outcome Logger::writeQueued(std::optional<Clock::time_point> deadline) {
  if (const Outcome sent = sendEntries(deadline); sent != Outcome::kWritten) return sent;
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
