#include "perf_reader.h"

#include <bpf/bpf.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/perf_event.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "mapping.h"

namespace fam {

namespace {

// epoll tags: the wake-up eventfd, and any ring (which one doesn't matter,
// every pass looks at all of them).
constexpr std::uint64_t kRingTag = 0;
constexpr std::uint64_t kWakeTag = 1;

Error closedError() { return Error(kReaderClosed, "perf reader closed"); }

// Met at every look that finds nothing, several times a pass: a text short
// enough to be kept within the string itself, so that it costs no
// allocation.
Error emptyError() { return Error(kReaderEmpty, "rings empty"); }

constexpr std::string_view kOnlineCpus = "/sys/devices/system/cpu/online";
constexpr auto kCheckInterval = std::chrono::seconds(1);
// A ring's space goes back to the kernel at least each sixteenth of it.
constexpr std::size_t kTailSteps = 16;

// An event opened with PERF_FORMAT_LOST reads back, after its value and
// enabled-time, the number of records the kernel dropped for it since it was
// opened: full ring or paused, the same drops its lost notices count. Kernels
// before 6.0 refuse the format; their events read without the count.
// wakeupBytes: how many bytes of records wake the reader; 1 for every record.
Result<Fd> openBpfOutputEvent(int cpu, bool& countsLoss, std::uint32_t wakeupBytes) {
  perf_event_attr attr{};
  attr.size = sizeof attr;
  attr.type = PERF_TYPE_SOFTWARE;
  attr.config = PERF_COUNT_SW_BPF_OUTPUT;
  attr.sample_type = PERF_SAMPLE_RAW;
  // A read of the event gives the time the kernel has kept it enabled: that
  // is how the reader tells a ring the kernel still writes.
  attr.read_format = PERF_FORMAT_TOTAL_TIME_ENABLED;
  if (countsLoss) attr.read_format |= PERF_FORMAT_LOST;
  // A watermark of one byte: every record wakes the reader, none waits for
  // a batch (unless a doorbell does that part).
  attr.watermark = 1;
  attr.wakeup_watermark = wakeupBytes;
  long fd = ::syscall(SYS_perf_event_open, &attr, -1, cpu, -1, PERF_FLAG_FD_CLOEXEC);
  if (fd < 0 && errno == EINVAL && countsLoss) {
    countsLoss = false;
    attr.read_format &= ~static_cast<std::uint64_t>(PERF_FORMAT_LOST);
    fd = ::syscall(SYS_perf_event_open, &attr, -1, cpu, -1, PERF_FLAG_FD_CLOEXEC);
  }
  if (fd < 0) return Error::fromErrno(errno).wrap("can't create perf event");
  return Fd(static_cast<int>(fd));
}

// What a read of a ring's event tells; both 0 when it cannot be read.
struct EventCounts {
  // Stops for good when the event's CPU goes offline: the kernel then takes
  // the event off that CPU and never puts it back, and writes into the ring
  // fail.
  std::uint64_t enabled = 0;
  // The records dropped since the event was opened; 0 without the format.
  std::uint64_t lost = 0;
};

EventCounts readCounts(const Fd& fd) {
  std::uint64_t values[3] = {};  // value, enabled-time, lost where asked for
  const ssize_t n = ::read(fd.get(), values, sizeof values);
  if (n < static_cast<ssize_t>(2 * sizeof values[0])) return {};
  return {values[1], n == sizeof values ? values[2] : 0};
}

// Adds a ring's event (or the doorbell) to the epoll set, so that its
// records wake the reader.
Status watchRing(const Fd& epoll, int ring) {
  epoll_event ringEvent{};
  ringEvent.events = EPOLLIN;
  ringEvent.data.u64 = kRingTag;
  if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, ring, &ringEvent) != 0) {
    return Error::fromErrno(errno).flatten("add fd to epoll");
  }
  return {};
}

std::string ringSizeText(std::size_t pages, std::size_t pageSize) {
  return fmt::format("{} pages ({} KiB)", pages, pages * pageSize / 1024);
}

// The smallest power-of-two number of pages that holds bytes; the kernel
// refuses any other data area size.
std::size_t dataPages(std::size_t bytes, std::size_t pageSize) {
  return std::bit_ceil(std::max<std::size_t>(1, (bytes + pageSize - 1) / pageSize));
}

}  // namespace

bool isReaderClosed(const Error& error) { return error.is(kReaderClosed); }

bool isReaderEmpty(const Error& error) { return error.is(kReaderEmpty); }

struct PerfReader::Ring {
  int cpu;
  Fd fd;
  Mapping mapping;
  perf_event_mmap_page* meta;
  std::span<const std::uint8_t> data;
  std::size_t pages;
  std::uint64_t enabled;  // the event's enabled-time at the last check
  EventCounts checked{};  // what the check under way read of the event
  // The records the kernel dropped that were told, by lost notices or ahead
  // of them from the event's count, and those its lost notices counted:
  // a notice tells only what is beyond told.
  std::uint64_t told = 0;
  std::uint64_t noticed = 0;

  // Where the next entry starts, and data_head as last read: the entries
  // between them are taken without reading data_head again, a line that the
  // kernel writes with every record. data_tail is published behind them,
  // each kTailSteps-th of the ring and whenever the ring runs dry, so the
  // kernel gets its space back without a store to a shared line a record.
  std::uint64_t next = 0;
  std::uint64_t seenHead = 0;
  std::uint64_t published = 0;  // data_tail as written, kept here: it shares
                                // its cache line with data_head
  std::uint64_t marked = 0;     // data_head at the last mark()

  std::uint64_t head() const noexcept {
    // Acquire pairs with the kernel's publication of data_head: the entry
    // bytes below head are visible once head is.
    return std::atomic_ref<__u64>(meta->data_head).load(std::memory_order_acquire);
  }
  // Only this reader writes data_tail.
  void publishTail() noexcept {
    // Release: the kernel may reuse the space only after we are done copying.
    if (published != next) {
      std::atomic_ref<__u64>(meta->data_tail).store(next, std::memory_order_release);
      published = next;
    }
  }
  bool hasEntry() noexcept {
    if (next != seenHead) return true;
    seenHead = head();
    if (next != seenHead) return true;
    publishTail();
    return false;
  }

  // The records the kernel dropped, as the event counts them, that nothing
  // told yet: a lost notice comes only with the ring's next record, which
  // may come much later or never (the kernel writes the ring no more, or
  // the reader stops).
  std::uint64_t untold() const {
    const std::uint64_t lost = readCounts(fd).lost;
    return lost > told ? lost - told : 0;
  }

  // Takes the next entry into out; nothing where it is a lost notice whose
  // records were all told already, from the event's count.
  std::optional<Status> take(PerfRecord& out) {
    out.cpu = cpu;
    detail::TakenEntry taken = detail::takeEntry(data, next, seenHead, out);
    next = taken.tail;
    if (next == seenHead || next - published >= data.size() / kTailSteps) publishTail();
    if (out.lostSamples != 0) {
      noticed += out.lostSamples;
      out.lostSamples = noticed > told ? noticed - told : 0;
      told = std::max(told, noticed);
      if (out.lostSamples == 0 && taken.status) return std::nullopt;
    }
    if (!taken.status) return std::move(taken.status).error().wrap(fmt::format("CPU {} ring", cpu));
    return Status{};
  }

  // Maps the ring of an event just opened: pages data pages, halved while
  // the kernel refuses the mapping for lack of locked memory (EPERM: the
  // user's perf_event_mlock_kb allowance and RLIMIT_MEMLOCK are used up),
  // but never below least.
  static Result<Ring> map(int cpu, Fd fd, std::size_t pageSize, std::size_t pages,
                          std::size_t least) {
    if (::fcntl(fd.get(), F_SETFL, O_NONBLOCK) != 0) {
      return Error::fromErrno(errno).wrap("can't make perf event non-blocking");
    }
    for (;;) {
      const std::size_t length = pageSize * (1 + pages);
      void* addr = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
      if (addr == MAP_FAILED) {
        if (errno == EPERM && pages > least) {
          pages /= 2;
          continue;
        }
        return Error::fromErrno(errno).flatten("can't mmap");
      }
      Mapping mapping(addr, length);
      auto* meta = static_cast<perf_event_mmap_page*>(addr);
      // Kernels since 4.1 say where the data area is; before that it was the
      // rest of the mapping after the first page.
      std::size_t offset = meta->data_offset != 0 ? meta->data_offset : pageSize;
      std::size_t size = meta->data_size != 0 ? meta->data_size : pageSize * pages;
      std::span<const std::uint8_t> data(static_cast<const std::uint8_t*>(addr) + offset, size);
      const std::uint64_t enabled = readCounts(fd).enabled;
      return Ring{cpu, std::move(fd), std::move(mapping), meta, data, pages, enabled};
    }
  }
};

PerfReader::PerfReader(Key) {}

PerfReader::~PerfReader() { (void)close(); }

Result<std::unique_ptr<PerfReader>> PerfReader::open(const MapHandle& events,
                                                     std::size_t perCpuBufferSize,
                                                     std::optional<Doorbell> doorbell) {
  auto reader = make(events.info().maxEntries, perCpuBufferSize,
                     doorbell ? Wakeup::halfRing : Wakeup::everyRecord);
  if (!reader) return reader;
  if (Status st = (*reader)->publish(events, std::move(doorbell)); !st) {
    return std::move(st).error();
  }
  return reader;
}

std::uint32_t PerfReader::wakeupBytes() const noexcept {
  if (wakeup_ == Wakeup::everyRecord) return 1;
  return static_cast<std::uint32_t>(pages_ * pageSize_ / 2);
}

Result<std::unique_ptr<PerfReader>> PerfReader::make(std::uint32_t slots,
                                                     std::size_t perCpuBufferSize, Wakeup wakeup) {
  // Whatever is made goes into the reader at once, so a failure anywhere
  // below is cleaned up by its destructor.
  auto reader = std::make_unique<PerfReader>(Key{});

  reader->epoll_ = Fd(::epoll_create1(EPOLL_CLOEXEC));
  if (!reader->epoll_) return Error::fromErrno(errno).wrap("create epoll fd");
  reader->wake_ = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!reader->wake_) return Error::fromErrno(errno).wrap("create epoll fd");
  epoll_event wakeEvent{};
  wakeEvent.events = EPOLLIN;
  wakeEvent.data.u64 = kWakeTag;
  if (::epoll_ctl(reader->epoll_.get(), EPOLL_CTL_ADD, reader->wake_.get(), &wakeEvent) != 0) {
    return Error::fromErrno(errno).wrap("create epoll fd");
  }

  reader->pageSize_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  reader->pages_ = dataPages(perCpuBufferSize, reader->pageSize_);
  reader->slots_ = slots;
  reader->wakeup_ = wakeup;
  for (std::uint32_t slot = 0; slot < reader->slots_; ++slot) {
    const int cpu = static_cast<int>(slot);
    Result<Fd> fd = openBpfOutputEvent(cpu, reader->countsLoss_, reader->wakeupBytes());
    // ENODEV: the CPU is offline, its slot stays empty for now.
    if (!fd && fd.error().errnum() == ENODEV) continue;
    const bool opened = fd.ok();
    Result<Ring> ring =
        opened ? Ring::map(cpu, std::move(*fd), reader->pageSize_, reader->pages_, reader->pages_)
               : Result<Ring>(std::move(fd).error());
    // EPERM from the mapping, not from the open.
    if (!ring && opened && ring.error().errnum() == EPERM && reader->pages_ > 1) {
      // Out of locked memory: every ring gets half the size, so all of them
      // hold the same. The rings dropped give their memory back at once.
      reader->rings_.clear();
      reader->pages_ /= 2;
      slot = std::numeric_limits<std::uint32_t>::max();  // from slot 0 again
      continue;
    }
    if (!ring) {
      return ring.error().flatten(fmt::format("failed to create perf ring for CPU {}", cpu));
    }
    if (Status st = watchRing(reader->epoll_, ring->fd.get()); !st) return std::move(st).error();
    reader->rings_.push_back(std::move(*ring));
  }
  return reader;
}

Status PerfReader::publish(const MapHandle& events, std::optional<Doorbell> doorbell) {
  if (events.info().maxEntries != slots_) {
    return Error(
        fmt::format("perf rings for {} CPUs, map events for {}", slots_, events.info().maxEntries));
  }
  if (wakeup_ == Wakeup::halfRing) {
    // Without one, a single record would never wake a reader that waits.
    if (!doorbell) return Error("perf rings that wake every half ring need a doorbell", EINVAL);
    if (Status st = watchRing(epoll_, doorbell->fd()); !st) return st;
    doorbell_ = std::move(doorbell);
  }
  // The kernel drops the stored rings when the last descriptor of the map's
  // file goes away; our own duplicate keeps them in place for as long as we
  // read, whatever the object set does with its descriptor.
  eventsMap_ = Fd(::fcntl(events.fd(), F_DUPFD_CLOEXEC, 0));
  if (!eventsMap_) return Error::fromErrno(errno).wrap("can't clone map");

  for (std::size_t i = 0; i < rings_.size(); ++i) {
    const Ring& ring = rings_[i];
    const std::uint32_t key = static_cast<std::uint32_t>(ring.cpu);
    const std::uint32_t value = static_cast<std::uint32_t>(ring.fd.get());
    if (::bpf_map_update_elem(eventsMap_.get(), &key, &value, BPF_ANY) != 0) {
      Error error = Error::fromErrno(errno).wrap(
          fmt::format("couldn't put event fd {} for CPU {}", ring.fd.get(), ring.cpu));
      // The slots filled so far would hold rings that nobody reads.
      for (std::size_t j = 0; j < i; ++j) {
        const std::uint32_t filled = static_cast<std::uint32_t>(rings_[j].cpu);
        (void)::bpf_map_delete_elem(eventsMap_.get(), &filled);
      }
      return error;
    }
  }

  std::reverse(rings_.begin(), rings_.end());
  cursor_ = rings_.size();
  ready_.resize(rings_.size() + 1);

  // Without the list of online CPUs the rings made here are all there is.
  onlineCpus_ = Fd(::open(std::string(kOnlineCpus).c_str(), O_RDONLY | O_CLOEXEC));
  failing_.assign(slots_, false);
  nextCheck_ = Clock::now() + kCheckInterval;
  return {};
}

// A read is told to close() by a count, without a lock: a read a record
// would otherwise lock twice. Both sides are sequentially consistent, so
// either the read sees closed_ or close() sees the read and waits for it.
bool PerfReader::beginRead() noexcept {
  reading_.fetch_add(1);
  if (!closed_.load()) return true;
  endRead();
  return false;
}

// The last touch of this object: once the count is down, close() may
// release it and the destructor may follow.
void PerfReader::endRead() noexcept { reading_.fetch_sub(1); }

Status PerfReader::read(PerfRecord& out, bool wait) {
  if (!beginRead()) return closedError();
  Status status = [&]() -> Status {
    for (;;) {
      if (!untold_.empty()) {
        out.cpu = untold_.front().cpu;
        out.raw.clear();
        out.lostSamples = untold_.front().records;
        untold_.erase(untold_.begin());
        return {};
      }
      // Between passes only: a pass under way (after a wait) finishes.
      if (spent_ && !wait && cursor_ == rings_.size()) {
        const Clock::time_point now = Clock::now();
        if (now < nextLook_) return emptyError();
        // The look: a record found now is taken, with any after it, and
        // the rings are spent again once a pass finds them empty.
        spent_ = false;
        nextLook_ = now;
      }
      while (cursor_ < rings_.size()) {
        Ring& ring = rings_[cursor_];
        if (ring.hasEntry()) {
          const std::uint64_t depth = ring.seenHead - ring.next;
          deepest_ = std::max<std::uint64_t>(deepest_, depth);
          if (std::optional<Status> taken = ring.take(out)) {
            noteTaken(out, *taken, depth);
            return std::move(*taken);
          }
          continue;
        }
        ++cursor_;
      }
      // A pass is over: the moment to tell drops that no notice told, and
      // to look for CPUs without a working ring, once a second.
      if (checks() && Clock::now() >= nextCheck_) {
        // One read of each event serves both checks: a read of an event on
        // another CPU interrupts that CPU, which on a virtual machine costs
        // the reader tens of microseconds.
        for (Ring& ring : rings_) ring.checked = readCounts(ring.fd);
        tellCountedLosses();
        Status checked = onlineCpus_ ? checkCpus() : Status{};
        nextCheck_ = Clock::now() + kCheckInterval;
        cursor_ = 0;
        if (!checked) return checked;
        continue;
      }
      // Records that came in meanwhile into rings already passed start the
      // next pass without waiting.
      const bool pending =
          std::any_of(rings_.begin(), rings_.end(), [](Ring& r) { return r.hasEntry(); });
      if (!pending && retired_ && !spent_) {
        if (const Clock::time_point now = Clock::now(); now >= nextLook_) {
          spent_ = true;
          nextLook_ = now + kCheckInterval;
        }
      }
      if (!pending) {
        if (!wait) return emptyError();
        if (sleepIfEmpty()) {
          Status woken = waitForEntries();
          wake();
          if (!woken) return woken;
        }
      }
      cursor_ = 0;
    }
  }();
  endRead();
  return status;
}

double PerfReader::takeFill() noexcept {
  if (!beginRead()) return 0;
  const double fill = rings_.empty() ? 0
                                     : static_cast<double>(deepest_) /
                                           static_cast<double>(rings_.front().data.size());
  deepest_ = 0;
  endRead();
  return fill;
}

void PerfReader::noteTaken(const PerfRecord& out, const Status& st, std::uint64_t depth) noexcept {
  // One writer: a load and a store, no locked instruction a record.
  if (st.ok() && out.lostSamples == 0) {
    samples_.store(samples_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  // A depth seen just as takeFullest() takes the last may go uncounted:
  // the figure is a gauge, not a sum.
  if (depth > fullest_.load(std::memory_order_relaxed)) {
    fullest_.store(depth, std::memory_order_relaxed);
  }
}

double PerfReader::takeFullest() noexcept {
  const std::uint64_t bytes = fullest_.exchange(0, std::memory_order_relaxed);
  const std::size_t ring = pages_ * pageSize_;
  return ring == 0 ? 0 : std::min(1.0, static_cast<double>(bytes) / static_cast<double>(ring));
}

// Counted as a read: a close() on another thread may unmap the rings.
void PerfReader::mark() noexcept {
  if (!beginRead()) return;
  if (spent_) {
    // Nothing to take: only a plain read's look takes what is left.
    markCursor_ = rings_.size();
    endRead();
    return;
  }
  for (Ring& ring : rings_) ring.marked = ring.head();
  markCursor_ = 0;
  endRead();
}

Status PerfReader::readMarked(PerfRecord& out) {
  if (!beginRead()) return closedError();
  Status status = [&]() -> Status {
    while (markCursor_ < rings_.size()) {
      Ring& ring = rings_[markCursor_];
      // The counters only grow; entries below a head read once are whole.
      if (ring.marked <= ring.next) {
        ++markCursor_;
        continue;
      }
      if (ring.seenHead < ring.marked) ring.seenHead = ring.marked;
      const std::uint64_t depth = ring.marked - ring.next;
      deepest_ = std::max<std::uint64_t>(deepest_, depth);
      if (std::optional<Status> taken = ring.take(out)) {
        noteTaken(out, *taken, depth);
        return std::move(*taken);
      }
    }
    return emptyError();
  }();
  endRead();
  return status;
}

// The doorbell's side of a wait, within a read: marked asleep, a last
// look at every ring, which a record that came before the probe could see
// the mark would otherwise wait in unseen.
bool PerfReader::sleepIfEmpty() noexcept {
  if (!doorbell_ || retired_) return true;
  doorbell_->sleeping();
  const bool empty =
      std::none_of(rings_.begin(), rings_.end(), [](Ring& r) { return r.hasEntry(); });
  if (!empty) doorbell_->awake();
  return empty;
}

void PerfReader::wake() noexcept {
  if (doorbell_) doorbell_->awake();
}

bool PerfReader::readyToWait() noexcept {
  // Closed: the wait ends at once, and the rings may be gone.
  if (!beginRead()) return true;
  const bool ready = sleepIfEmpty();
  endRead();
  return ready;
}

void PerfReader::woken() noexcept {
  if (!beginRead()) return;
  wake();
  endRead();
}

Status PerfReader::waitForEntries() {
  for (;;) {
    const int n =
        ::epoll_wait(epoll_.get(), ready_.data(), static_cast<int>(ready_.size()), waitTimeoutMs());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno(errno).wrap("wait for perf rings");
    }
    // The eventfd is never drained, so once close() has written it every
    // later wait ends here at once.
    for (int i = 0; i < n; ++i) {
      if (ready_[static_cast<std::size_t>(i)].data.u64 == kWakeTag) return closedError();
    }
    return {};
  }
}

int PerfReader::waitTimeoutMs() noexcept {
  // Closed: the wait ends at once, and the list of CPUs may be gone.
  if (!beginRead()) return 0;
  int timeoutMs = -1;
  if (checks()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(nextCheck_ - Clock::now());
    timeoutMs = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(
        left.count(), 0, std::chrono::milliseconds(kCheckInterval).count()));
  }
  endRead();
  return timeoutMs;
}

// The event's count is read before the ring is found empty: every drop it
// counts came after the records that the ring held before it, so with the
// ring empty those all have their lines already, and the loss comes after
// them as the kernel's notice would have. A ring that still holds entries
// is left to its notice, which comes with them or after, or to the next
// check. What is told here is told by no notice again (Ring::take()).
void PerfReader::tellCountedLosses() {
  if (!countsLoss_) return;
  for (Ring& ring : rings_) {
    const std::uint64_t lost = ring.checked.lost;
    if (lost <= ring.told || ring.hasEntry()) continue;
    untold_.push_back({ring.cpu, lost - ring.told});
    ring.told = lost;
  }
}

void PerfReader::retire() noexcept {
  retired_ = true;
  // A probe's run that found a ring in the map before it went may still
  // be writing into it for a moment: the rings are spent only once found
  // empty after that.
  nextLook_ = Clock::now() + kCheckInterval;
  if (!eventsMap_) return;
  for (const Ring& ring : rings_) {
    const auto key = static_cast<std::uint32_t>(ring.cpu);
    (void)::bpf_map_delete_elem(eventsMap_.get(), &key);
  }
}

Status PerfReader::checkCpus() {
  if (retired_) return {};
  char text[4096];
  const ssize_t n = ::pread(onlineCpus_.get(), text, sizeof text - 1, 0);
  if (n <= 0) return {};
  const auto online =
      detail::parseCpuList(std::string_view(text, static_cast<std::size_t>(n)), slots_);
  if (!online) return {};

  // A ring whose event stopped while its CPU is online again: the CPU went
  // offline and came back, and the kernel writes into this ring no more.
  // It goes once it is empty, and the CPU gets a new one below.
  std::vector<bool> hasRing(slots_, false);
  for (auto it = rings_.begin(); it != rings_.end();) {
    const std::uint64_t enabled = it->checked.enabled;
    const bool stopped = enabled == it->enabled;
    it->enabled = enabled;
    const auto slot = static_cast<std::size_t>(it->cpu);
    if (stopped && (*online)[slot] && !it->hasEntry()) {
      // Its count is final, and what no notice told was told just before
      // (tellCountedLosses(), which finds it empty too).
      (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, it->fd.get(), nullptr);
      it = rings_.erase(it);
      continue;
    }
    hasRing[slot] = true;
    ++it;
  }

  Status first;
  for (std::uint32_t slot = 0; slot < slots_; ++slot) {
    if (!(*online)[slot] || hasRing[slot]) continue;
    const std::size_t before = rings_.size();
    Status added = addRing(static_cast<int>(slot));
    const bool made = rings_.size() > before;
    // A ring smaller than the others is told; a failure once, until the CPU
    // has a ring again.
    const bool failed = !added;
    if (failed && (made || !failing_[slot]) && first) first = std::move(added);
    failing_[slot] = failed && !made;
  }
  ready_.resize(rings_.size() + 1);
  return first;
}

Status PerfReader::addRing(int cpu) {
  const std::string what = fmt::format("failed to create perf ring for CPU {}", cpu);
  Result<Fd> fd = openBpfOutputEvent(cpu, countsLoss_, wakeupBytes());
  if (!fd) {
    // Listed online, but perf has not taken the CPU on yet: the next check.
    if (fd.error().errnum() == ENODEV) return {};
    return fd.error().flatten(what);
  }
  Result<Ring> ring = Ring::map(cpu, std::move(*fd), pageSize_, pages_, 1);
  if (!ring) return ring.error().flatten(what);
  if (Status st = watchRing(epoll_, ring->fd.get()); !st) return st;
  const auto key = static_cast<std::uint32_t>(cpu);
  const auto value = static_cast<std::uint32_t>(ring->fd.get());
  if (::bpf_map_update_elem(eventsMap_.get(), &key, &value, BPF_ANY) != 0) {
    return Error::fromErrno(errno).wrap(
        fmt::format("couldn't put event fd {} for CPU {}", ring->fd.get(), cpu));
  }
  const std::size_t pages = ring->pages;
  // Highest CPU first, as the passes take them.
  const auto at =
      std::find_if(rings_.begin(), rings_.end(), [cpu](const Ring& r) { return r.cpu < cpu; });
  rings_.insert(at, std::move(*ring));
  if (pages < pages_) {
    return Error(fmt::format("CPU {} ring: {}, reduced from {} for lack of locked memory", cpu,
                             ringSizeText(pages, pageSize_), pages_));
  }
  return {};
}

Status PerfReader::close() {
  std::unique_lock lock(mu_);
  if (closed_) {
    cv_.wait(lock, [this] { return released_; });
    return {};
  }
  closed_ = true;
  if (wake_) {
    const std::uint64_t one = 1;
    // Can only fail when the counter would overflow, which one write a
    // lifetime never does.
    (void)!::write(wake_.get(), &one, sizeof one);
  }
  // A read ends without telling anyone (endRead()), so this looks again
  // every millisecond; the woken read ends at once.
  while (reading_.load() != 0) cv_.wait_for(lock, std::chrono::milliseconds(1));
  // Nobody reads any more: what the rings lost and no notice told, told
  // by the caller, is all that is left to say. Records still in the rings
  // are not counted.
  for (const Ring& ring : rings_) {
    const std::uint64_t untold = ring.untold();
    if (untold == 0) continue;
    const auto same = std::find_if(untold_.begin(), untold_.end(),
                                   [&ring](const RingLoss& l) { return l.cpu == ring.cpu; });
    if (same != untold_.end()) {
      same->records += untold;
    } else {
      untold_.push_back({ring.cpu, untold});
    }
  }
  Status status = release();
  released_ = true;
  cv_.notify_all();
  return status;
}

std::vector<RingLoss> PerfReader::untoldLosses() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return released_ || !closed_; });
  if (!released_) return {};
  return untold_;
}

Status PerfReader::release() {
  Status first;
  auto keep = [&first](Status s, std::string_view what) {
    if (!s && first) first = std::move(s).error().wrap(what);
  };
  for (Ring& ring : rings_) {
    keep(ring.mapping.unmap(), fmt::format("unmap CPU {} ring", ring.cpu));
    keep(ring.fd.close(), fmt::format("close CPU {} perf event", ring.cpu));
  }
  rings_.clear();
  cursor_ = 0;
  doorbell_.reset();
  // The wait over the rings and its wake-up stay until destruction: a
  // thread that polls waitFd() may do so after this, and finds it readable
  // for good, never a descriptor number closed and given to something else.
  keep(eventsMap_.close(), "close map clone");
  keep(onlineCpus_.close(), "close online CPU list");
  return first;
}

namespace detail {

TakenEntry takeEntry(std::span<const std::uint8_t> data, std::uint64_t tail, std::uint64_t head,
                     PerfRecord& out) {
  out.raw.clear();
  out.lostSamples = 0;

  const std::size_t mask = data.size() - 1;
  // An entry may run over the end of the data area and continue at its start.
  auto copy = [&](std::uint64_t pos, void* dst, std::size_t len) {
    const std::size_t offset = static_cast<std::size_t>(pos) & mask;
    const std::size_t first = std::min(len, data.size() - offset);
    std::memcpy(dst, data.data() + offset, first);
    std::memcpy(static_cast<std::uint8_t*>(dst) + first, data.data(), len - first);
  };

  const std::uint64_t available = head - tail;
  if (available > data.size()) {
    return {head, Error(fmt::format("{} bytes pending in a ring of {}", available, data.size()))};
  }
  perf_event_header header;
  if (available < sizeof header) {
    return {head,
            Error(fmt::format("entry cut short: {} of {} header bytes", available, sizeof header))};
  }
  copy(tail, &header, sizeof header);
  if (header.size < sizeof header || header.size > available) {
    return {head, Error(fmt::format("entry cut short: {} bytes announced, {} pending", header.size,
                                    available))};
  }
  const std::uint64_t next = tail + header.size;
  const std::size_t body = header.size - sizeof header;

  switch (header.type) {
    case PERF_RECORD_SAMPLE: {
      // PERF_SAMPLE_RAW alone: a u32 size, then that many bytes.
      std::uint32_t size = 0;
      if (body < sizeof size) {
        return {next, Error(fmt::format("sample cut short: {} bytes", body))};
      }
      copy(tail + sizeof header, &size, sizeof size);
      if (size > body - sizeof size) {
        return {next, Error(fmt::format("sample cut short: {} raw bytes announced, {} present",
                                        size, body - sizeof size))};
      }
      out.raw.resize(size);
      copy(tail + sizeof header + sizeof size, out.raw.data(), size);
      return {next, {}};
    }
    case PERF_RECORD_LOST: {
      // struct { u64 id; u64 lost; }, without sample_id since sample_id_all
      // is not set.
      std::uint64_t lost[2];
      if (body < sizeof lost) {
        return {next, Error(fmt::format("lost notice cut short: {} bytes", body))};
      }
      copy(tail + sizeof header, lost, sizeof lost);
      out.lostSamples = lost[1];
      return {next, {}};
    }
    default:
      return {next, Error(fmt::format("unknown event type {}", header.type))};
  }
}

std::optional<std::vector<bool>> parseCpuList(std::string_view text, std::uint32_t slots) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  std::vector<bool> cpus(slots, false);
  auto number = [&text](std::uint32_t& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec != std::errc{} || end == text.data()) return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return true;
  };
  for (;;) {
    std::uint32_t first = 0;
    if (!number(first)) return std::nullopt;
    std::uint32_t last = first;
    if (!text.empty() && text.front() == '-') {
      text.remove_prefix(1);
      if (!number(last) || last < first) return std::nullopt;
    }
    for (std::uint32_t cpu = first; cpu <= last && cpu < slots; ++cpu) cpus[cpu] = true;
    if (text.empty()) return cpus;
    if (text.front() != ',') return std::nullopt;
    text.remove_prefix(1);
  }
}

}  // namespace detail

}  // namespace fam
