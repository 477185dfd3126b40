// The reading task: records from the probe become alert lines.
#pragma once

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config.h"
#include "event.h"
#include "live_config.h"
#include "log_entry.h"
#include "logger.h"
#include "perf_reader.h"
#include "quote.h"
#include "user_cache.h"

namespace fam {

// True for an open that only reads: both access-mode bits clear, and
// neither O_TRUNC (Linux empties the file even for O_RDONLY) nor O_CREAT (it
// may make one). An O_PATH open drops both flags in the kernel, so it stays
// a read whatever else it names.
constexpr bool isReadOperation(std::uint32_t flags) {
  if ((flags & O_ACCMODE) != O_RDONLY) return false;
  return (flags & O_PATH) != 0 || (flags & (O_TRUNC | O_CREAT)) == 0;
}

// Whether some entry equals text byte for byte.
bool contains(const std::vector<std::string>& list, std::string_view text);

// "PID=%d UID=%d (...) CMD=%s": who made a reported call, the same in
// every line that reports one.
// Appends it to the entry's message, and each part as a field (OBJECT_PID,
// FAM_UID, FAM_USER, FAM_LOGIN_UID and FAM_LOGIN_USER where the line has a
// login part, FAM_COMM).
void appendCaller(LogEntry& out, std::uint32_t pid, std::uint32_t uid, std::uint32_t loginuid,
                  std::string_view comm, UserCache& names);

// Appends line's message from offset from to out's, and gives out line's
// fields, with the accounts that appendCaller() named in it named again as
// names has them now: the same words, but for a name changed meanwhile.
void appendNamedAgain(LogEntry& out, const LogEntry& line, std::size_t from, UserCache& names);

// %08x, in the message and as FAM_FLAGS.
void appendFlags(LogEntry& out, std::uint32_t flags);

// How an alert's open ended, as far as its record tells.
enum class AlertOutcome : std::uint8_t {
  kAttempted,  // seen as the system call began: the text probe never learns more
  kSuccess,
  kRefused,  // a permission check said no: EACCES or EPERM
  kFailed,   // any other error (ENOENT, ELOOP, ...)
};

// The outcome of an open that ended with error (0 for none).
AlertOutcome outcomeOfError(std::int32_t error);

// FAM_ACTION (open, execute), FAM_ACCESS (read, write or read-write, with
// ",create" and ",truncate" for O_CREAT and O_TRUNC; path for O_PATH) and
// FAM_OUTCOME (attempted, success, refused, failed) of an open with these
// flags, for a SIEM to take as they are; and the entry's priority by them:
// 3 for a refusal, 4 for a failure, a write or an execution, 5 for a read.
// flagsFromFile: the flags are the file's, which may have lost O_TRUNC,
// and the open is not taken for a read. The message stays as it is.
void appendAccess(LogEntry& out, std::uint32_t flags, bool flagsFromFile, AlertOutcome outcome);

// The alert for a decoded record, its message and its fields, or false when
// the record gives no line (its path is not watched, or it is a read-only
// open that the configuration ignores).
bool formatAlert(const event& e, const Config& config, UserCache& names, LogEntry& out);
// The same line without the outcome's fields, for a caller that knows more
// of how the open ended than the text probe.
bool formatAlertLine(const event& e, const Config& config, UserCache& names, LogEntry& out);

// "Decoding event: EOF (N records lost on CPU C)": log readers match the
// line's start, which a bare lost notice would give, so the count and the
// CPU only follow it. formatLoss() puts it into out, which keeps its buffers
// and whether it makes fields; lossEntry() makes a new entry of it.
void formatLoss(std::uint64_t records, int cpu, LogEntry& out);
LogEntry lossEntry(std::uint64_t records, int cpu);

// Whether a handled record gives a line, and line set to it: the handler's
// own when it said so, a loss line for a lost notice (which decodes as an
// empty sample), "Decoding event: <error>" for any other that does not
// decode.
inline bool lineFor(const PerfRecord& record, const Result<bool>& handled, LogEntry& line) {
  if (handled.ok()) return *handled;
  if (record.lostSamples != 0) {
    formatLoss(record.lostSamples, record.cpu, line);
  } else {
    line.reset(LogKind::Warning);
    line.message.assign("Decoding event: ");
    line.message.append(handled.error().text());
  }
  return true;
}

// The reader's nap, once it has emptied rings that held records, before
// it looks again without waiting: records that come meanwhile wait in the
// rings and are taken together, so that at a steady rate one wake-up of the
// reader carries many of them. Only rings found empty twice, around a nap,
// are waited on, so a single record still wakes a reader that waits; a
// line is at most one nap later than without it.
//
// A nap is as long as lets the fullest ring fill to about half at the rate
// the last nap saw, at most kLongest: an opener that writes faster than
// the rings hold for that long shortens the naps instead of overflowing
// them. The first nap is the shortest, and each is at most twice the one
// before. A reader that is behind (a ring found more than an eighth full
// without a nap before it, or half full after the shortest nap) does not
// nap, and a nap that ends late says that every CPU is busy: the reader
// would come back to rings that overflowed while it slept. It then stops
// napping for a while and is woken by the records instead, as without naps.
class ReaderNap {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::microseconds kLongest{2000};
  static constexpr std::chrono::microseconds kShortest{100};
  static constexpr double kBehind = 1.0 / 8;        // without a nap before
  static constexpr double kAim = 1.0 / 2;           // after a nap
  static constexpr std::chrono::seconds kPause{1};  // no naps after one that ended late

  // The next nap's length, or zero for none, given fill: the largest share
  // of a ring found waiting since the last call.
  std::chrono::microseconds plan(double fill) noexcept {
    if (napped_) {
      const double scale = fill > 0 ? std::min(2.0, kAim / fill) : 2.0;
      const bool keepsUp = length_ > kShortest || fill <= kAim;
      length_ = std::clamp(std::chrono::duration_cast<std::chrono::microseconds>(length_ * scale),
                           kShortest, kLongest);
      napped_ = keepsUp;
    } else {
      napped_ = fill <= kBehind;
    }
    return napped_ ? length_ : std::chrono::microseconds::zero();
  }

  // Naps as planned, unless a nap lately ended late; true when it napped.
  bool operator()(double fill) {
    const Clock::time_point start = Clock::now();
    if (start < pausedUntil_) {
      napped_ = false;
      return false;
    }
    const std::chrono::microseconds length = plan(fill);
    if (length == std::chrono::microseconds::zero()) return false;
    std::this_thread::sleep_for(length);
    if (Clock::now() - start > length + kLongest) pausedUntil_ = Clock::now() + kPause;
    return true;
  }

 private:
  std::chrono::microseconds length_ = kShortest;  // the next nap's, as learnt
  bool napped_ = false;  // the last plan was a nap, which the next fill followed
  Clock::time_point pausedUntil_{};
};

// What a read into a batch did.
enum class Took { one, nothing, closed };

// Records taken off the rings whose lines are not made yet, with the
// reading errors met among them in their places, in the order their lines
// go out. The lines of a batch are made together, after the user names have
// caught up with the user database (UserCache::catchUp()): every record in
// it was taken before that, so its line shows every change of the database
// made before its call, for one read of the change notices a batch. The
// slots and their buffers stay from batch to batch, so a steady stream of
// records costs no allocations.
class RecordBatch {
 public:
  static constexpr std::size_t kCapacity = 256;

  RecordBatch() : slots_(kCapacity) {}

  bool empty() const noexcept { return size_ == 0; }
  bool full() const noexcept { return size_ == slots_.size(); }

  // Reads an entry of reader into the next slot (the batch must not be
  // full), tagged with origin for the handler: a record, or a reading error
  // kept in its place. The empty and closed conditions take nothing.
  Took take(PerfReader& reader, int origin, bool wait);
  // The same with reader.readMarked(): only what was in the rings at its
  // last mark().
  Took takeMarked(PerfReader& reader, int origin);

  // Puts record into the next slot (the batch must not be full); record
  // gets that slot's buffer in exchange.
  void add(PerfRecord& record, int origin);
  // Puts a reading error into the next slot (the batch must not be full).
  void addError(Error error);

  // Makes the batch's lines in order, once names has caught up: each
  // record is handed to handle(record, origin), which decodes it and says
  // whether line now holds a line to write, and that line (as lineFor()
  // says) is queued; each reading error is written at once, after the lines
  // before it, as "Reading event: <error>". Empties the batch; true when a
  // line was queued.
  template <class Handle>
  bool format(UserCache& names, Logger& logger, LogEntry& line, Handle handle);

 private:
  struct Slot {
    PerfRecord record;
    Status read;  // an error in place of the record
    int origin = 0;
  };

  Took settle(Status read, int origin);

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

template <class Handle>
bool RecordBatch::format(UserCache& names, Logger& logger, LogEntry& line, Handle handle) {
  if (size_ == 0) return false;
  names.catchUp();
  bool queued = false;
  for (std::size_t i = 0; i < size_; ++i) {
    Slot& slot = slots_[i];
    if (!slot.read.ok()) {
      logger.logf(LogKind::Warning, "Reading event: {}", slot.read.error().text());
      queued = false;
      continue;
    }
    if (lineFor(slot.record, handle(slot.record, slot.origin), line)) {
      logger.queue(line);
      queued = true;
    }
  }
  size_ = 0;
  return queued;
}

// Reads until the reader is closed, naming users through names, and hands
// each record to handle(record, origin), which decodes it and says whether
// line now holds a line to write. A record that does not decode is a lost
// notice, told by its loss line, or else told as "Decoding event:
// <error>"; a failed read is told as "Reading event: <error>" and reading
// goes on. Records are taken in batches (RecordBatch) of what the rings
// hold. Lines of records read one after another go out together: while
// lines are queued, a read does not wait, and rings found empty write them.
template <class Handle>
void readRecords(PerfReader& reader, Logger& logger, LogEntry& line, UserCache& names,
                 Handle handle) {
  RecordBatch batch;
  bool queued = false;
  ReaderNap nap;
  bool napped = false;  // the rings were looked at again after a nap, not waited on
  for (;;) {
    Took took = Took::one;
    bool any = false;
    while (!batch.full() && took == Took::one) {
      took = batch.take(reader, 0, batch.empty() && !queued && !napped);
      any = any || took == Took::one;
    }
    if (batch.format(names, logger, line, handle)) queued = true;
    if (took == Took::nothing) {
      logger.flush();
      queued = false;
      napped = any && nap(reader.takeFill());
    } else if (took == Took::closed) {
      logger.flush();
      return;
    }
  }
}

// Reads until the reader is closed, naming users through names. Records of
// the process itself, ownPid as the kernel's first PID namespace numbers it
// (kernelPid()), give no line: its own name lookups open the password
// database, and with that file watched each alert would cause the next one.
// Alert and loss lines are queued as a batch, written once the rings are
// empty (or the logger finds the batch due); a reading error is written at
// once, after them.
void eventLoop(PerfReader& reader, const LiveConfig& live, Logger& logger, UserCache& names,
               std::uint32_t ownPid);

}  // namespace fam
