// Move-only owner of one mmap'd region.
#pragma once

#include <sys/mman.h>

#include <cerrno>
#include <cstddef>
#include <utility>

#include "error.h"

namespace fam {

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

}  // namespace fam
