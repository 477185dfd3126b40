#include "tracepoint_bpfel.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#include <cerrno>

namespace fam {

Status Handle::Close() noexcept {
  if (state_ != State::live) return {};
  state_ = State::released;
  return fd_.close();
}

Status MapHandle::update(std::span<const std::uint8_t> key, std::span<const std::uint8_t> value,
                         std::uint64_t flags) const {
  if (key.size() != info_.keySize || value.size() != info_.valueSize) {
    return Error::fromErrno(EINVAL).wrap("update");
  }
  if (bpf_map_update_elem(fd(), key.data(), value.data(), flags) != 0) {
    const int err = errno;
    Error e = Error::fromErrno(err);
    if (err == E2BIG) e = std::move(e).wrap("key too big for map");
    return std::move(e).wrap("update");
  }
  return {};
}

Status MapHandle::update(std::uint32_t key, std::uint32_t value, std::uint64_t flags) const {
  // Host order is the probe's order: both are little-endian here.
  return update(std::span(reinterpret_cast<const std::uint8_t*>(&key), sizeof key),
                std::span(reinterpret_cast<const std::uint8_t*>(&value), sizeof value), flags);
}

void bpf_object_deleter::operator()(bpf_object* obj) const noexcept { bpf_object__close(obj); }

}  // namespace fam
