// Room at the top of the heap, backed by 2 MiB pages where the kernel has
// them, for the few large blocks of a probe load.
//
// Loading a CO-RE probe reads the kernel's BTF (some 5 MB), copies it and
// indexes it: close to 3,000 fresh 4 KiB pages, each cleared by the kernel at
// its first touch. On a virtual machine that first touch costs 3-4 us a page,
// a third of the monitor's start-up; with transparent huge pages the same
// memory arrives in a handful of faults.
#pragma once

#include <cstddef>

namespace fam {

class HugePageHeap {
 public:
  // Grows the heap by `bytes` now, asks for huge pages over the new part, and
  // serves blocks up to that size from the heap instead of their own
  // mappings until destruction. Does nothing for 0 bytes or more than 30
  // MiB; where the heap is not glibc's or the kernel has no transparent huge
  // pages, blocks simply come in 4 KiB pages as before.
  explicit HugePageHeap(std::size_t bytes) noexcept;
  // Back to the allocator's usual thresholds, and the free memory at the top
  // of the heap back to the kernel.
  ~HugePageHeap();
  HugePageHeap(const HugePageHeap&) = delete;
  HugePageHeap& operator=(const HugePageHeap&) = delete;

  // Room for loading a probe against the running kernel's BTF: the file read
  // whole, its copy and the type index; 0 where there is no such file.
  static std::size_t roomForKernelBtf() noexcept;

 private:
  bool active_ = false;
};

}  // namespace fam
