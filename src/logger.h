// The line logger: every line is "YYYY/MM/DD HH:MM:SS " in local time, the
// message and a newline. Lines wait in one queue, in order, and go out from
// its front, whole: one thread at a time writes, and a line begun is always
// finished before the next one starts, however often the descriptor is full,
// out of space or interrupted on the way.
//
// Two places do the work: formatLine() makes the bytes of a line, and
// writeQueued() hands bytes to the descriptor with the rules for waiting.
// The main thread never waits on a writer without a deadline: a writer may
// be blocked for good on a standard error that nobody reads.
//
// Where standard error is the journal, each line goes as a journal entry
// with its fields instead, from a queue of its own under the same rules:
// in order, each whole, the writer waiting where journald has no room.
#pragma once

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "journal.h"
#include "log_entry.h"

namespace fam {

class Logger {
 public:
  using Clock = std::chrono::steady_clock;

  // A batch of queued lines is written once it holds this many bytes, or
  // once its first line has waited this long, whichever comes first.
  static constexpr std::size_t kBatchBytes = std::size_t{64} * 1024;
  static constexpr std::chrono::milliseconds kBatchAge{50};

  explicit Logger(int fd = STDERR_FILENO);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  // Writes what is still queued.
  ~Logger();

  // From here on entries go to the journal; set before a second thread
  // logs. Given an error (no journald), one line says so and lines stay on
  // the descriptor.
  void useJournal(Result<JournalSocket> journal);
  // Whether entries go to the journal, and so need their fields.
  bool sendsEntries();

  // Writes the line now, after every line queued before it, waiting for as
  // long as the descriptor needs. A message of several lines is still one
  // entry: one prefix, one line end.
  void log(const LogEntry& entry);
  void log(LogKind kind, std::string_view message) { log(LogEntry(kind, message)); }

  template <class... Args>
  void logf(LogKind kind, fmt::format_string<Args...> format, Args&&... args) {
    log(LogEntry(kind, fmt::format(format, std::forward<Args>(args)...)));
  }

  // Queues the line for the next write. The queue is written here once the
  // batch is due (kBatchBytes or kBatchAge; at once for the journal, where
  // each entry is a datagram of its own), otherwise by flush() or the next
  // log().
  void queue(const LogEntry& entry);
  void queue(LogKind kind, std::string_view message) { queue(LogEntry(kind, message)); }

  // Writes every queued line, waiting for as long as the descriptor needs.
  void flush();

  // As log() and flush(), but waits for the writer's turn and for the
  // descriptor only until deadline. What is not written by then stays
  // queued, in order, for the next writer; a line begun is finished first.
  // True once nothing waits any more: all written, or given up on an error
  // that waiting cannot mend.
  bool logBefore(const LogEntry& entry, Clock::time_point deadline);
  bool logBefore(LogKind kind, std::string_view message, Clock::time_point deadline) {
    return logBefore(LogEntry(kind, message), deadline);
  }
  bool flushBefore(Clock::time_point deadline);

  // The last line: as logBefore(), and every line offered after it is
  // dropped, so that nothing follows it.
  bool logLast(const LogEntry& entry, Clock::time_point deadline);
  bool logLast(LogKind kind, std::string_view message, Clock::time_point deadline) {
    return logLast(LogEntry(kind, message), deadline);
  }

 private:
  enum class Outcome { kWritten, kTimedOut, kFailed };

  // An entry waiting for the journal: its datagram, and its message should
  // it go to the descriptor after all.
  struct Pending {
    std::string datagram;
    std::string message;
  };

  // Adds the entry to the journal's queue or to queued_; requires queueMu_.
  void enqueue(const LogEntry& entry);
  // Appends the line to out; requires queueMu_ (for the prefix).
  void formatLine(std::string& out, std::string_view message);
  // Sends the journal's queue; requires the turn. A send that fails for
  // good turns everything still waiting into lines, ahead of queued_.
  Outcome sendEntries(std::optional<Clock::time_point> deadline);
  // Takes the writer's turn, waiting for it until deadline (for ever
  // without one); false when the deadline came first.
  bool takeTurn(std::optional<Clock::time_point> deadline);
  void giveTurn();
  // Writes queued lines until none is left; requires the turn.
  Outcome writeQueued(std::optional<Clock::time_point> deadline);
  // Writes out_ from sent_ on; requires the turn.
  Outcome writeOut(std::optional<Clock::time_point> deadline);

  const int fd_;
  // The largest piece one write takes: on a pipe, PIPE_BUF, and each piece
  // ends at a line end, so that a line of up to PIPE_BUF bytes is never
  // split by another process writing into the same pipe.
  const std::size_t piece_;

  std::mutex queueMu_;               // held only to add or take lines, never over a write
  std::string queued_;               // whole lines, guarded by queueMu_
  Clock::time_point firstQueued_{};  // when queued_ got its first line
  bool closed_ = false;              // after the last line; guarded by queueMu_
  // The prefix of the second prefixSecond_, guarded by queueMu_: lines come
  // many to a second under load, and a second's local date and time never
  // change.
  std::time_t prefixSecond_ = -1;
  std::string prefix_;

  // Whoever has the turn is the one writer, and writes holding no lock.
  // writing_ is guarded by queueMu_.
  bool writing_ = false;
  std::condition_variable turnFree_;
  // The lines taken from the queue by the writer; the bytes before sent_
  // are written. Kept between turns, so that the next writer finishes a
  // line that one gave up on. Only the writer touches them.
  std::string out_;
  std::size_t sent_ = 0;

  // The journal, while entries go there: set or cleared by the writer
  // holding its turn, under queueMu_; sent to by the writer alone, and
  // tested under queueMu_ to queue an entry.
  std::optional<JournalSocket> journal_;
  std::deque<Pending> entries_;  // guarded by queueMu_
  std::deque<Pending> sending_;  // taken from entries_; only the writer touches it
};

}  // namespace fam
