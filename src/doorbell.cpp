#include "doorbell.h"

#include <bpf/libbpf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace fam {

namespace {

// The bell's records say nothing: that one came is all.
int ignoreRing(void*, void*, std::size_t) { return 0; }

Result<Fd> duplicate(int fd) {
  Fd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!copy) return Error::fromErrno(errno);
  return copy;
}

}  // namespace

void Doorbell::RingBufferFree::operator()(ring_buffer* rb) const noexcept { ring_buffer__free(rb); }

Doorbell::~Doorbell() = default;

Result<Doorbell> Doorbell::open(int stateFd, int bellFd) {
  Doorbell d;
  auto state = duplicate(stateFd);
  if (!state) return state.error().wrap("doorbell: can't clone state map");
  d.stateMap_ = std::move(*state);
  auto bell = duplicate(bellFd);
  if (!bell) return bell.error().wrap("doorbell: can't clone bell map");
  d.bellMap_ = std::move(*bell);

  const auto length = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  void* addr = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, d.stateMap_.get(), 0);
  if (addr == MAP_FAILED) return Error::fromErrno(errno).wrap("doorbell: can't mmap state");
  d.state_ = Mapping(addr, length);
  d.asleep_ = static_cast<std::uint32_t*>(addr);

  ring_buffer* rb = ring_buffer__new(d.bellMap_.get(), ignoreRing, nullptr, nullptr);
  if (rb == nullptr) return Error::fromErrno(errno).wrap("doorbell: can't map bell");
  d.bell_.reset(rb);
  return d;
}

void Doorbell::sleeping() noexcept {
  // A sequentially consistent store (xchg on x86), so that the loads of the
  // rings' heads that follow cannot pass it.
  std::atomic_ref<std::uint32_t>(*asleep_).store(1, std::memory_order_seq_cst);
}

void Doorbell::awake() noexcept {
  std::atomic_ref<std::uint32_t>(*asleep_).store(0, std::memory_order_relaxed);
  (void)ring_buffer__consume(bell_.get());
}

}  // namespace fam
