/*
 * Checks that a HugePageHeap, while it lives, makes glibc serve large blocks from a heap grown in
 * advance, and that its end undoes this. The tests see the effect from outside: they compare the
 * program break before and after, and read the mapping flags in /proc/self/smaps. A last test
 * checks how the room for the kernel's BTF is sized.
 */
#include "huge_page_heap.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace fam {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kGlibcHeap = false;
#else
constexpr bool kGlibcHeap = true;
#endif

// The 12 MiB block fits in the 16 MiB room, yet is over half of it, which the shrink check below
// relies on.
constexpr std::size_t kRoom = std::size_t{16} << 20;
constexpr std::size_t kBlock = std::size_t{12} << 20;

std::uintptr_t brkNow() { return reinterpret_cast<std::uintptr_t>(sbrk(0)); }

// The flags of the mapping that holds addr, as /proc/self/smaps lists them
// ("hg": huge pages asked for), or "" where no mapping holds it.
std::string vmFlagsAt(const void* addr) {
  const auto at = reinterpret_cast<std::uintptr_t>(addr);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    std::uintptr_t lo = 0, hi = 0;
    char dash = 0;
    std::istringstream head(line);
    // Only a mapping's header starts with two hex numbers joined by a dash. "AnonHugePages:"
    // yields the digit A, but then n where the dash should be.
    if (head >> std::hex >> lo >> dash >> hi && dash == '-') {
      inside = lo <= at && at < hi;
    } else if (inside && line.starts_with("VmFlags:")) {
      // Keeps the space after the colon and adds one at the end, so that a search for " hg "
      // matches a whole flag in any position.
      return line.substr(8) + " ";
    }
  }
  return {};
}

std::string transparentHugePages() {
  std::ifstream f("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string mode;
  std::getline(f, mode);
  return mode;
}

class HugePageHeapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kGlibcHeap) GTEST_SKIP() << "a sanitizer's allocator replaces glibc's heap";
  }
};

TEST_F(HugePageHeapTest, LargeBlocksComeFromTheGrownHeapWithHugePagesAsked) {
  const std::uintptr_t before = brkNow();
  HugePageHeap heap(kRoom);
  EXPECT_GE(brkNow(), before + kRoom) << "the heap grows by the whole room at once";

  // A block that would otherwise get a mapping of its own.
  void* block = std::malloc(kBlock);
  ASSERT_NE(block, nullptr);
  const auto at = reinterpret_cast<std::uintptr_t>(block);
  // Compares the block's end, not its start, because malloc may begin the block in free space left
  // below the old break.
  EXPECT_GE(at + kBlock, before);
  EXPECT_LE(at + kBlock, brkNow()) << "the block lies below the break, in the heap";
  // An unreadable file gives an empty mode, which also lacks "[never]", so the file's presence is
  // tested separately.
  if (transparentHugePages().find("[never]") == std::string::npos &&
      std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled")) {
    // Past the first 2 MiB, which may share a mapping with the old heap.
    EXPECT_NE(vmFlagsAt(static_cast<char*>(block) + kBlock - 1).find(" hg "), std::string::npos)
        << "huge pages are asked for over the block";
  }
  std::memset(block, 1, kBlock);
  std::free(block);
}

TEST_F(HugePageHeapTest, AfterItTheHeapShrinksAndLargeBlocksAreMappedAgain) {
  const std::uintptr_t before = brkNow();
  {
    HugePageHeap heap(kRoom);
    std::free(std::malloc(kBlock));
  }
  // The limit is 8 MiB above the old break, so a heap still holding the freed 12 MiB would fail.
  EXPECT_LT(brkNow(), before + kRoom / 2) << "the room goes back to the kernel";
  void* block = std::malloc(kBlock);
  ASSERT_NE(block, nullptr);
  const auto at = reinterpret_cast<std::uintptr_t>(block);
  EXPECT_TRUE(at > brkNow() || at + kBlock < before) << "a large block has its own mapping";
  std::free(block);
}

TEST_F(HugePageHeapTest, NoRoomAndTooMuchRoomChangeNothing) {
  // No room and 64 MiB must both leave the break alone; the 1 MiB of slack allows for ordinary
  // small allocations.
  for (const std::size_t room : {std::size_t{0}, std::size_t{64} << 20}) {
    const std::uintptr_t before = brkNow();
    HugePageHeap heap(room);
    EXPECT_LT(brkNow(), before + (std::size_t{1} << 20)) << room;
  }
}

// Uses no fixture, as it only computes a size and so holds under a sanitizer too. A BTF of 5.5 MiB
// needs 11 MiB, so the least room that passes is 12 MiB, the next multiple of 2 MiB.
TEST(HugePageHeapRoom, HoldsTheKernelsBtfTwice) {
  struct stat st {};
  if (stat("/sys/kernel/btf/vmlinux", &st) != 0) {
    EXPECT_EQ(HugePageHeap::roomForKernelBtf(), 0U);
    GTEST_SKIP() << "this kernel has no /sys/kernel/btf/vmlinux";
  }
  const std::size_t room = HugePageHeap::roomForKernelBtf();
  EXPECT_GE(room, 2 * static_cast<std::size_t>(st.st_size));
  EXPECT_EQ(room % (std::size_t{2} << 20), 0U);
}

}  // namespace
}  // namespace fam
