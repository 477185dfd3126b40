#include "huge_page_heap.h"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace fam {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
// glibc's defaults, which setting any of them would otherwise leave fixed at
// whatever this scope chose.
constexpr int kDefaultThreshold = 128 * 1024;
constexpr std::size_t kMaxThreshold = std::size_t{32} << 20;

constexpr std::uintptr_t roundUp(std::uintptr_t v, std::uintptr_t to) {
  return (v + to - 1) / to * to;
}

}  // namespace

HugePageHeap::HugePageHeap(std::size_t bytes) noexcept {
  // glibc takes no larger mapping threshold than 32 MiB.
  if (bytes == 0 || bytes + kHugePage > kMaxThreshold) return;
  // Blocks up to the room's size from the heap, and the heap kept at its
  // size while they come and go.
  if (mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes + kHugePage)) == 0) return;
  active_ = true;
  if (mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * bytes)) == 0) return;
  char* const before = static_cast<char*>(sbrk(0));
  // The block forces that extension; the allocator itself writes only the
  // new top's header, near the end of the new part.
  void* grow = std::malloc(bytes);
  char* const after = static_cast<char*>(sbrk(0));
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  char* const from = before + (page - reinterpret_cast<std::uintptr_t>(before) % page) % page;
  if (grow != nullptr && after > from + kHugePage) {
    // Only a hint: without transparent huge pages the kernel says no or
    // ignores it, and the pages stay small.
    (void)madvise(from, static_cast<std::size_t>(after - from), MADV_HUGEPAGE);
  }
  std::free(grow);
}

HugePageHeap::~HugePageHeap() {
  if (!active_) return;
  mallopt(M_TRIM_THRESHOLD, kDefaultThreshold);
  mallopt(M_MMAP_THRESHOLD, kDefaultThreshold);
  malloc_trim(0);
}

std::size_t HugePageHeap::roomForKernelBtf() noexcept {
  struct stat st {};
  if (stat("/sys/kernel/btf/vmlinux", &st) != 0 || st.st_size <= 0) return 0;
  // Twice the file (libbpf reads it, then keeps a copy of its own) and a
  // quarter more for the index and what else the load allocates.
  const auto size = static_cast<std::uintptr_t>(st.st_size);
  return roundUp(2 * size + size / 4, kHugePage);
}

}  // namespace fam
