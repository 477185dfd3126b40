// Ring contents as a faulty or hostile writer might leave them: taking an
// entry never reads outside the data area, always moves the tail past what
// it looked at and never beyond the head, and hands over no more bytes than
// the entry holds.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "perf_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The tail, then how far the head is ahead of it, then the data area.
  constexpr std::size_t kFront = sizeof(std::uint64_t) + sizeof(std::uint32_t);
  if (size <= kFront) return 0;
  std::uint64_t tail;
  std::uint32_t ahead;
  std::memcpy(&tail, data, sizeof tail);
  std::memcpy(&ahead, data + sizeof tail, sizeof ahead);
  // A copy of exactly the data area's size, so that the address sanitizer
  // sees any byte read outside it.
  const std::size_t ringSize = std::bit_floor(size - kFront);
  const std::vector<std::uint8_t> ring(data + kFront, data + kFront + ringSize);
  // Mostly within the ring, sometimes beyond it.
  const std::uint64_t head = tail + ahead % (2 * ringSize + 1);

  fam::PerfRecord out;
  out.raw.assign(3, 0xee);  // stale bytes that must not survive
  out.lostSamples = 99;
  const fam::detail::TakenEntry taken = fam::detail::takeEntry(ring, tail, head, out);
  const std::uint64_t moved = taken.tail - tail;
  if (head != tail && (moved == 0 || moved > head - tail)) std::abort();
  if (head == tail && moved != 0) std::abort();
  if (!taken.status.ok()) return 0;
  if (moved < 8) std::abort();
  // A sample's raw bytes sit behind the 8-byte header and the size word.
  if (!out.raw.empty() && (out.lostSamples != 0 || out.raw.size() + 12 > moved)) std::abort();
  return 0;
}
