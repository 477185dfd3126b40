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
// with its fields instead, sent by a thread of the logger's own, so that
// the threads that read the rings never wait for journald: they hand an
// entry over and go on, for as long as the entries waiting stay within
// kJournalBacklogBytes. The entries go in order, each whole. Summaries
// (Repeated and Lost) wait in a lane of their own behind every other entry:
// one is sent only when no other entry waits, so that a flood of distinct
// accesses is told first and what only counts them comes after.
#pragma once

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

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

  // The most memory that entries waiting for journald take (their
  // datagrams' buffers and their places in the queue, the one being sent
  // included): some 80,000 Event entries of 400 bytes (fewer of the longer
  // Opened ones), two seconds of a flood at the rate journald takes them,
  // beside the 5 MiB the monitor takes running, under the unit's
  // MemoryMax=64M. queue() waits beyond it until an eighth of it
  // is sent (and the rings meanwhile count what they cannot hold); an entry
  // larger than the bound is taken when nothing else waits. The main
  // thread's bounded calls never wait for room: their few entries are taken
  // over it.
  static constexpr std::size_t kJournalBacklogBytes = std::size_t{32} << 20;

  explicit Logger(int fd = STDERR_FILENO);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  // Writes what is still queued, journal entries too, then ends the
  // journal's writer.
  ~Logger();

  // From here on entries go to the journal; set once, before a second
  // thread logs. Given an error (no journald, no thread for the writer),
  // one line says so and lines stay on the descriptor.
  // The writer's thread runs writerStarts first: where the caller has more
  // rights than the writer needs (capabilities are each thread's own), it
  // gives them up there.
  void useJournal(Result<JournalSocket> journal, std::function<void()> writerStarts = {});
  // Whether entries go to the journal, and so need their fields.
  bool sendsEntries();

  // Writes the line now, after every line queued before it, waiting for as
  // long as the descriptor (or journald) needs. A message of several lines
  // is still one entry: one prefix, one line end.
  void log(const LogEntry& entry);
  void log(LogKind kind, std::string_view message) { log(LogEntry(kind, message)); }

  template <class... Args>
  void logf(LogKind kind, fmt::format_string<Args...> format, Args&&... args) {
    log(LogEntry(kind, fmt::format(format, std::forward<Args>(args)...)));
  }

  // Queues the line for the next write. The queue is written here once the
  // batch is due (kBatchBytes or kBatchAge), otherwise by flush() or the
  // next log(). A journal entry is the writer's at once: queue() waits only
  // while kJournalBacklogBytes are waiting already.
  void queue(const LogEntry& entry);
  void queue(LogKind kind, std::string_view message) { queue(LogEntry(kind, message)); }

  // Writes every queued line, waiting for as long as the descriptor needs.
  // Journal entries are the writer's already, and are not waited for: the
  // threads that read the rings flush whenever the rings are empty.
  void flush();

  // As log() and flush(), but waits for the writer's turn and for the
  // descriptor only until deadline. What is not written by then stays
  // queued, in order, for the next writer; a line begun is finished first.
  // For the journal, waits until every entry queued before the call is
  // sent (both lanes), or until deadline; what is not sent by then is sent
  // later, in order. True once nothing waits any more: all written, or
  // given up on an error that waiting cannot mend.
  bool logBefore(const LogEntry& entry, Clock::time_point deadline);
  bool logBefore(LogKind kind, std::string_view message, Clock::time_point deadline) {
    return logBefore(LogEntry(kind, message), deadline);
  }
  bool flushBefore(Clock::time_point deadline);

  // The last line: as logBefore(), and every line offered after it is
  // dropped, so that nothing follows it. For the journal, the summaries
  // still waiting go before it.
  bool logLast(const LogEntry& entry, Clock::time_point deadline);
  bool logLast(LogKind kind, std::string_view message, Clock::time_point deadline) {
    return logLast(LogEntry(kind, message), deadline);
  }

  // What the lines taken since the last call were (the last line and the
  // Health lines themselves aside): each kind's number, the records the
  // Loss and Lost lines told lost and the opens the Repeated lines folded.
  // Counted as each line is taken, so that the sums over every call are
  // the lines the monitor wrote, whatever becomes of them later.
  struct Counts {
    std::array<std::uint64_t, kLogKinds> lines{};
    std::uint64_t lost = 0;
    std::uint64_t folded = 0;
  };
  Counts takeCounts();

 private:
  enum class Outcome { kWritten, kTimedOut, kFailed };

  // Adds the entry to counts_; requires queueMu_.
  void count(const LogEntry& entry);

  // An entry waiting for the journal: its datagram, which begins with its
  // MESSAGE field (the line, should it go to the descriptor after all),
  // and its place in the order entries were queued.
  struct Pending {
    std::string datagram;
    std::uint64_t seq = 0;
  };

  // The datagram of entry.
  static std::string datagramOf(const LogEntry& entry);
  // Adds the entry to queued_, or its datagram to its lane; requires
  // queueMu_.
  void enqueue(const LogEntry& entry);
  void enqueueEntry(std::string datagram, LogKind kind);
  // Appends the line to out; requires queueMu_ (for the prefix).
  void formatLine(std::string& out, std::string_view message);
  // Waits until every entry queued so far is sent or the journal is given
  // up, until deadline (for ever without one); false when the deadline came
  // first. Requires queueMu_, held in lock.
  bool waitSent(std::unique_lock<std::mutex>& lock, std::optional<Clock::time_point> deadline);
  // The first entry queued that is not sent yet (its seq), or nextSeq_;
  // requires queueMu_.
  std::uint64_t firstUnsent() const;
  // The journal's writer: sends from the lanes' fronts, distinct entries
  // first and the last entry last, until stopped. A send that fails for good turns everything still
  // waiting into lines, ahead of queued_, and writes them.
  void sendEntries();
  // Ends the writer once it has sent everything; it is joined.
  void stopWriter();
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

  // The journal, while entries go there: set by useJournal(), cleared by
  // its writer under queueMu_ when it is given up; sent to by the writer
  // alone, and tested under queueMu_ to queue an entry. wantsEntries_ says
  // the same without the lock, for making a datagram before taking it.
  std::optional<JournalSocket> journal_;
  std::atomic<bool> wantsEntries_{false};
  // The two lanes, guarded by queueMu_: summaries_ is sent from only while
  // entries_ is empty, and the last entry (last_) only once both are.
  std::deque<Pending> entries_;
  std::deque<Pending> summaries_;
  std::optional<Pending> last_;
  // The first entry of those being sent (its seq), and what all the
  // entries waiting take (weight()), those included; guarded by queueMu_.
  std::optional<std::uint64_t> sending_;
  std::size_t backlog_ = 0;
  std::uint64_t nextSeq_ = 0;  // guarded by queueMu_
  Counts counts_;              // guarded by queueMu_
  bool stopping_ = false;      // guarded by queueMu_
  bool writerIdle_ = false;    // it waits on work_; guarded by queueMu_
  std::condition_variable work_;
  // Whom the writer wakes, guarded by queueMu_: those waiting for entries
  // sent, once the earliest entry one of them waits for (wakeAt_) is; those
  // waiting for room (roomWaiters_ of them) once there is some.
  std::uint64_t wakeAt_ = std::numeric_limits<std::uint64_t>::max();
  std::condition_variable entrySent_;  // or the journal given up
  int roomWaiters_ = 0;
  std::condition_variable roomFree_;  // or the journal given up, or closed
  std::thread writer_;
};

}  // namespace fam
