// The reader of a perf event array: one ring per online CPU, filled by the
// kernel, read one entry at a time by one thread and closed from another.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "doorbell.h"
#include "error.h"
#include "fd.h"
#include "tracepoint_bpfel.h"

namespace fam {

// What every read returns once the reader has been closed.
inline constexpr ErrorKind kReaderClosed{"perf reader closed"};

bool isReaderClosed(const Error& error);

// What a read that may not wait returns while no ring holds an entry.
inline constexpr ErrorKind kReaderEmpty{"perf rings empty"};

bool isReaderEmpty(const Error& error);

// One ring entry. raw keeps its capacity from read to read, so a steady
// stream of records costs no allocations.
struct PerfRecord {
  int cpu = -1;
  // A sample's raw bytes as the kernel stored them: the data padded to make
  // the length word and the data a multiple of 8 bytes. Empty for a lost
  // notice.
  std::vector<std::uint8_t> raw;
  // The number of records the kernel dropped; 0 for a sample.
  std::uint64_t lostSamples = 0;
};

// Records a ring's kernel dropped that no lost notice told.
struct RingLoss {
  int cpu = -1;
  std::uint64_t records = 0;
};

class PerfReader {
 public:
  // How a reader's rings wake it. everyRecord: each record wakes a reader
  // that waits. halfRing: a ring wakes it only once it is half full (so
  // that a record costs its writer no interrupt of its own), and a probe
  // that finds the reader asleep after its record rings the reader's
  // doorbell instead: a single record still wakes a reader that waits.
  enum class Wakeup { everyRecord, halfRing };

  // One ring of perCpuBufferSize bytes (rounded up to a power-of-two number
  // of pages) for each slot of events whose CPU is online, each stored in
  // its slot. Where the kernel refuses rings of that size for lack of locked
  // memory, all rings get half the size, down to one page. Offline CPUs get
  // no ring at first and their slots stay empty. With a doorbell, the rings
  // wake the reader every half ring and the doorbell does the rest. On
  // failure nothing made on the way stays open.
  static Result<std::unique_ptr<PerfReader>> open(const MapHandle& events,
                                                  std::size_t perCpuBufferSize,
                                                  std::optional<Doorbell> doorbell = std::nullopt);

  // open() in two steps. make() opens and maps the rings of slots CPUs
  // (the possible CPUs), which needs no map: it can run while the probe
  // loads, and its page allocations (most of the rings' cost) with it.
  // publish() then stores them into events, whose slots must be as many,
  // and readies the reader; rings made to wake every half ring need the
  // probe's doorbell there. A reader is read only after publish().
  static Result<std::unique_ptr<PerfReader>> make(std::uint32_t slots, std::size_t perCpuBufferSize,
                                                  Wakeup wakeup = Wakeup::everyRecord);
  Status publish(const MapHandle& events, std::optional<Doorbell> doorbell = std::nullopt);

  // Only open() makes readers; the key keeps the constructor its own while
  // letting std::make_unique call it.
  class Key {
    friend class PerfReader;
    Key() = default;
  };
  explicit PerfReader(Key);

  PerfReader(const PerfReader&) = delete;
  PerfReader& operator=(const PerfReader&) = delete;
  ~PerfReader();

  // The data pages of each ring made by open().
  std::size_t ringPages() const noexcept { return pages_; }

  // Blocks until some ring holds an entry and returns that one entry. After
  // each wake-up the rings are taken highest CPU first, each emptied before
  // the next. One thread reads; after close, the closed condition at once.
  //
  // About once a second, between two passes, the reader also gives a ring
  // to every online CPU that has none or whose ring the kernel no longer
  // writes: a CPU brought online after open(), or one that went offline and
  // came back. A ring whose CPU is offline stays, and is read, until then.
  // A failure there is returned once, as an error, and tried again later.
  //
  // A ring given up that way first has its records that the kernel dropped
  // and no lost notice told (the notice would have come with the next
  // record, which now never comes) returned as a lost notice of its own,
  // on kernels that count drops per event (Linux 6.0 and later).
  //
  // On those kernels the same check, once a second, returns as a lost
  // notice of its own what each ring that it finds empty dropped and no
  // notice told yet: drops at the end of a burst are told within a second,
  // not only with that CPU's next record. The kernel's notice of them,
  // when it comes, returns only what it counts beyond that; every drop is
  // returned once, and after the records that came before it in its ring.
  //
  // With wait false, a read that finds every ring empty returns the empty
  // condition at once instead of waiting.
  Status read(PerfRecord& out, bool wait = true);

  // The largest share of a ring (0 to 1) found waiting since the last
  // call: how far behind the reader is.
  double takeFill() noexcept;

  // For the health line, from any thread: the samples taken so far, and the
  // largest share of a ring (0 to 1) found waiting since the last call.
  std::uint64_t samplesTaken() const noexcept { return samples_.load(std::memory_order_relaxed); }
  double takeFullest() noexcept;

  // Marks where every ring ends now, for readMarked().
  void mark() noexcept;

  // Like read() without waiting, but takes only entries that were in their
  // rings at the last mark(), highest CPU first: a bounded drain, for a
  // thread that must take what came before a moment and not what keeps
  // coming after it. The empty condition once they are all taken.
  Status readMarked(PerfRecord& out);

  // A descriptor that polls readable while some ring may hold an entry, or
  // once close() has begun: for a thread that waits on several readers and
  // then reads each without waiting. Valid, and the same, for the reader's
  // whole life.
  int waitFd() const noexcept { return epoll_.get(); }

  // How long such a thread may wait on waitFd() before it must read again
  // (without waiting) for the check read() makes once a second, in
  // milliseconds: at most 1000; -1 where the reader makes no checks, 0
  // once closed.
  int waitTimeoutMs() noexcept;

  // Around a wait on waitFd(): readyToWait() tells the probe that the
  // reader sleeps and looks at every ring once more; false when one holds
  // an entry, and then the reader is awake again and must read rather than
  // wait. woken() after the wait, whatever ended it: the probe stops ringing.
  // Without a doorbell, true and nothing.
  bool readyToWait() noexcept;
  void woken() noexcept;

  // Takes the rings out of the map they were published in, before any
  // thread reads: the probe then writes into none, and the reader only
  // drains what they hold already. Its doorbell is rung no more, since the
  // probe is never told that the reader sleeps, and a CPU brought online
  // gets no ring. Once every ring is found empty a second or more after
  // this, the rings are spent: a read that does not wait looks at them only
  // once a second (a ring whose probe writes nothing more costs a look at
  // its head all the same, for every read and mark, each a cache line the
  // kernel shares), and a mark marks nothing in them. What such a look
  // finds is taken as before.
  void retire() noexcept;

  // Ends a waiting read, waits for a read in progress to return, then
  // unmaps and closes everything. Safe to call from any thread, and again.
  Status close();

  // After close() (waiting for one in progress): per CPU, the records the
  // rings lost up to the close that neither a lost notice read nor a read
  // told, highest CPU first; nothing on kernels before 6.0.
  std::vector<RingLoss> untoldLosses();

 private:
  struct Ring;

  using Clock = std::chrono::steady_clock;

  Status waitForEntries();
  bool sleepIfEmpty() noexcept;
  std::uint32_t wakeupBytes() const noexcept;
  void wake() noexcept;
  // A retired reader's rings take nothing more: nothing to check.
  bool checks() const noexcept { return !retired_ && (onlineCpus_.valid() || countsLoss_); }
  void tellCountedLosses();
  Status checkCpus();
  Status addRing(int cpu);
  Status release();

  std::vector<Ring> rings_;     // highest CPU first
  std::size_t cursor_ = 0;      // the ring being emptied; rings_.size() between passes
  std::size_t markCursor_ = 0;  // the ring readMarked() is emptying
  std::uint64_t deepest_ = 0;   // the most bytes found waiting in a ring, since takeFill()
  // Written by the reading thread alone, read by the health line's: the
  // samples taken, and the most bytes found waiting since takeFullest().
  std::atomic<std::uint64_t> samples_ = 0;
  std::atomic<std::uint64_t> fullest_ = 0;
  // What a taken entry adds to the counts above; depth is what waited.
  void noteTaken(const PerfRecord& out, const Status& st, std::uint64_t depth) noexcept;
  Fd epoll_;
  Fd wake_;  // eventfd that close() makes readable to end a waiting read
  Fd eventsMap_;
  std::optional<Doorbell> doorbell_;
  Wakeup wakeup_ = Wakeup::everyRecord;
  Fd onlineCpus_;  // the kernel's list of online CPUs, read again at every check
  std::vector<epoll_event> ready_;
  std::size_t pageSize_ = 0;
  std::size_t pages_ = 0;
  std::uint32_t slots_ = 0;
  Clock::time_point nextCheck_{};
  std::vector<bool> failing_;     // per slot: a failed ring already reported
  bool countsLoss_ = true;        // the kernel counts drops per event (6.0 and later)
  bool retired_ = false;          // retire(): the probe writes into no ring
  bool spent_ = false;            // retired, and every ring found empty since
  Clock::time_point nextLook_{};  // when a spent reader's rings are looked at
  // Drops that the checks found and read() is still to return; after
  // close, every ring's drops that nothing told.
  std::vector<RingLoss> untold_;

  bool beginRead() noexcept;
  void endRead() noexcept;

  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> closed_ = false;
  std::atomic<int> reading_ = 0;  // reads in progress
  bool released_ = false;
};

namespace detail {

struct TakenEntry {
  std::uint64_t tail;  // where the next entry starts
  Status status;
};

// Takes the entry at tail out of a ring's data area (a power-of-two size)
// that holds entries up to head. The returned tail always moves past what
// was looked at, so a malformed entry is skipped rather than read forever.
TakenEntry takeEntry(std::span<const std::uint8_t> data, std::uint64_t tail, std::uint64_t head,
                     PerfRecord& out);

// The CPUs of a kernel CPU list such as "0-3,5,7-8\n" as one flag per slot;
// CPUs beyond the slots are left out. Nothing for text that is no such list.
std::optional<std::vector<bool>> parseCpuList(std::string_view text, std::uint32_t slots);

}  // namespace detail

}  // namespace fam
