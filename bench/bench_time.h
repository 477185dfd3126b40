// What the benchmarks time by: a thread's own CPU time, and the median.
#pragma once

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace fam::bench {

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// This thread's own CPU time, the system calls' kernel time included: what
// other work on the pinned CPU takes while this thread waits is not counted.
inline std::uint64_t cpuNs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

}  // namespace fam::bench
