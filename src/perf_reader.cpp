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
#include <cstring>
#include <utility>

namespace fam {

namespace {

// epoll tags: the wake-up eventfd, and any ring (which one doesn't matter,
// every pass looks at all of them).
constexpr std::uint64_t kRingTag = 0;
constexpr std::uint64_t kWakeTag = 1;

Error closedError() { return Error(kReaderClosed, "perf reader closed"); }

// Move-only owner of one mmap'd region.
class Mapping {
 public:
  Mapping() noexcept = default;
  Mapping(void* addr, std::size_t length) noexcept : addr_(addr), length_(length) {}
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  Mapping(Mapping&& other) noexcept
      : addr_(std::exchange(other.addr_, nullptr)), length_(std::exchange(other.length_, 0)) {}
  Mapping& operator=(Mapping&& other) noexcept {
    if (this != &other) {
      (void)unmap();
      addr_ = std::exchange(other.addr_, nullptr);
      length_ = std::exchange(other.length_, 0);
    }
    return *this;
  }
  ~Mapping() { (void)unmap(); }

  void* get() const noexcept { return addr_; }
  std::size_t length() const noexcept { return length_; }

  // Gone either way, like a descriptor's close.
  Status unmap() noexcept {
    if (addr_ == nullptr) return {};
    void* addr = std::exchange(addr_, nullptr);
    if (::munmap(addr, std::exchange(length_, 0)) != 0) return Error::fromErrno(errno);
    return {};
  }

 private:
  void* addr_ = nullptr;
  std::size_t length_ = 0;
};

Result<Fd> openBpfOutputEvent(int cpu) {
  perf_event_attr attr{};
  attr.size = sizeof attr;
  attr.type = PERF_TYPE_SOFTWARE;
  attr.config = PERF_COUNT_SW_BPF_OUTPUT;
  attr.sample_type = PERF_SAMPLE_RAW;
  // A watermark of one byte: every record wakes the reader, none waits for
  // a batch.
  attr.watermark = 1;
  attr.wakeup_watermark = 1;
  const long fd = ::syscall(SYS_perf_event_open, &attr, -1, cpu, -1, PERF_FLAG_FD_CLOEXEC);
  if (fd < 0) return Error::fromErrno(errno).wrap("can't create perf event");
  return Fd(static_cast<int>(fd));
}

// The smallest power-of-two number of pages that holds bytes; the kernel
// refuses any other data area size.
std::size_t dataPages(std::size_t bytes, std::size_t pageSize) {
  return std::bit_ceil(std::max<std::size_t>(1, (bytes + pageSize - 1) / pageSize));
}

}  // namespace

bool isReaderClosed(const Error& error) { return error.is(kReaderClosed); }

struct PerfReader::Ring {
  int cpu;
  Fd fd;
  Mapping mapping;
  perf_event_mmap_page* meta;
  std::span<const std::uint8_t> data;

  std::uint64_t head() const noexcept {
    // Acquire pairs with the kernel's publication of data_head: the entry
    // bytes below head are visible once head is.
    return std::atomic_ref<__u64>(meta->data_head).load(std::memory_order_acquire);
  }
  // Only this reader writes data_tail.
  std::uint64_t tail() const noexcept { return meta->data_tail; }
  bool hasEntry() const noexcept { return head() != tail(); }

  Status take(PerfRecord& out) {
    out.cpu = cpu;
    detail::TakenEntry taken = detail::takeEntry(data, tail(), head(), out);
    // Release: the kernel may reuse the space only after we are done copying.
    std::atomic_ref<__u64>(meta->data_tail).store(taken.tail, std::memory_order_release);
    if (!taken.status) return std::move(taken.status).error().wrap(fmt::format("CPU {} ring", cpu));
    return {};
  }

  static Result<Ring> create(int cpu, std::size_t pageSize, std::size_t pages) {
    Result<Fd> fd = openBpfOutputEvent(cpu);
    if (!fd) return std::move(fd).error();
    if (::fcntl(fd->get(), F_SETFL, O_NONBLOCK) != 0) {
      return Error::fromErrno(errno).wrap("can't make perf event non-blocking");
    }
    const std::size_t length = pageSize * (1 + pages);
    void* addr = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd->get(), 0);
    if (addr == MAP_FAILED) return Error::fromErrno(errno).flatten("can't mmap");
    Mapping mapping(addr, length);
    auto* meta = static_cast<perf_event_mmap_page*>(addr);
    // Kernels since 4.1 say where the data area is; before that it was the
    // rest of the mapping after the first page.
    std::size_t offset = meta->data_offset != 0 ? meta->data_offset : pageSize;
    std::size_t size = meta->data_size != 0 ? meta->data_size : pageSize * pages;
    std::span<const std::uint8_t> data(static_cast<const std::uint8_t*>(addr) + offset, size);
    return Ring{cpu, std::move(*fd), std::move(mapping), meta, data};
  }
};

PerfReader::PerfReader(Key) {}

PerfReader::~PerfReader() { (void)close(); }

Result<std::unique_ptr<PerfReader>> PerfReader::open(const MapHandle& events,
                                                     std::size_t perCpuBufferSize) {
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

  const std::size_t pageSize = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t pages = dataPages(perCpuBufferSize, pageSize);
  for (std::uint32_t slot = 0; slot < events.info().maxEntries; ++slot) {
    const int cpu = static_cast<int>(slot);
    Result<Ring> ring = Ring::create(cpu, pageSize, pages);
    if (!ring) {
      // ENODEV from perf_event_open: the CPU is offline, its slot stays empty.
      if (ring.error().errnum() == ENODEV) continue;
      return ring.error().flatten(fmt::format("failed to create perf ring for CPU {}", cpu));
    }
    epoll_event ringEvent{};
    ringEvent.events = EPOLLIN;
    ringEvent.data.u64 = kRingTag;
    if (::epoll_ctl(reader->epoll_.get(), EPOLL_CTL_ADD, ring->fd.get(), &ringEvent) != 0) {
      return Error::fromErrno(errno).flatten("add fd to epoll");
    }
    reader->rings_.push_back(std::move(*ring));
  }

  // The kernel drops the stored rings when the last descriptor of the map's
  // file goes away; our own duplicate keeps them in place for as long as we
  // read, whatever the object set does with its descriptor.
  reader->eventsMap_ = Fd(::fcntl(events.fd(), F_DUPFD_CLOEXEC, 0));
  if (!reader->eventsMap_) return Error::fromErrno(errno).wrap("can't clone map");

  for (std::size_t i = 0; i < reader->rings_.size(); ++i) {
    const Ring& ring = reader->rings_[i];
    const std::uint32_t key = static_cast<std::uint32_t>(ring.cpu);
    const std::uint32_t value = static_cast<std::uint32_t>(ring.fd.get());
    if (::bpf_map_update_elem(reader->eventsMap_.get(), &key, &value, BPF_ANY) != 0) {
      Error error = Error::fromErrno(errno).wrap(
          fmt::format("couldn't put event fd {} for CPU {}", ring.fd.get(), ring.cpu));
      // The slots filled so far would hold rings that nobody reads.
      for (std::size_t j = 0; j < i; ++j) {
        const std::uint32_t filled = static_cast<std::uint32_t>(reader->rings_[j].cpu);
        (void)::bpf_map_delete_elem(reader->eventsMap_.get(), &filled);
      }
      return error;
    }
  }

  std::reverse(reader->rings_.begin(), reader->rings_.end());
  reader->cursor_ = reader->rings_.size();
  reader->ready_.resize(reader->rings_.size() + 1);
  return reader;
}

Status PerfReader::read(PerfRecord& out) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return closedError();
    reading_ = true;
  }
  Status status = [&]() -> Status {
    for (;;) {
      while (cursor_ < rings_.size()) {
        Ring& ring = rings_[cursor_];
        if (ring.hasEntry()) return ring.take(out);
        ++cursor_;
      }
      // A pass is over. Records that came in meanwhile into rings already
      // passed start the next pass without waiting.
      const bool pending =
          std::any_of(rings_.begin(), rings_.end(), [](const Ring& r) { return r.hasEntry(); });
      if (!pending) {
        if (Status woken = waitForEntries(); !woken) return woken;
      }
      cursor_ = 0;
    }
  }();
  {
    // Notified under the lock: once close() sees reading_ false it may
    // release, and the destructor may follow, so nothing of this object is
    // touched after the unlock.
    std::lock_guard lock(mu_);
    reading_ = false;
    cv_.notify_all();
  }
  return status;
}

Status PerfReader::waitForEntries() {
  for (;;) {
    const int n = ::epoll_wait(epoll_.get(), ready_.data(), static_cast<int>(ready_.size()), -1);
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
  cv_.wait(lock, [this] { return !reading_; });
  Status status = release();
  released_ = true;
  cv_.notify_all();
  return status;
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
  keep(epoll_.close(), "close epoll fd");
  keep(wake_.close(), "close wake-up eventfd");
  keep(eventsMap_.close(), "close map clone");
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

}  // namespace detail

}  // namespace fam
