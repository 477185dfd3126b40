// The health line: what the monitor did since the last one (the lines it
// wrote by kind, the records it took, lost and folded, how full its
// fullest ring was, its reading thread's processor time), once every
// kHealthInterval, on SIGUSR1, and at shutdown before "Shutting down...".
// Where node-exporter's textfile directory exists, the same figures since
// start-up go there too, for Prometheus.
#pragma once

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "log_entry.h"
#include "logger.h"
#include "perf_reader.h"

namespace fam {

inline constexpr std::chrono::seconds kHealthInterval{60};
inline constexpr std::string_view kTextfileDir = "/var/lib/prometheus/node-exporter";
inline constexpr std::string_view kTextfileName = "file-access-monitor.prom";

// The figures of one health line, or their sums since start-up.
struct HealthFigures {
  Logger::Counts counts;
  std::uint64_t records = 0;  // samples taken from the rings
  double ringMax = 0;         // the fullest ring's share found waiting, 0 to 1
  double cpuSeconds = 0;      // the reading thread's processor time
};

// "Health: lines=... cpu=...s", and its FAM_HEALTH_* fields.
void formatHealth(const HealthFigures& f, LogEntry& out);

// The textfile's metrics, in Prometheus' text format: the sums since
// start-up, the last line's ring figure, and when it was made.
std::string healthMetrics(const HealthFigures& totals, double ringMax, std::time_t at);

// The reading thread's processor clock. A clock ends with its thread, so
// the thread also leaves its last reading as it ends.
class ReaderCpu {
 public:
  // On the reading thread, before anyone asks (a promise it sets after
  // orders them).
  void starts() noexcept;
  void ends() noexcept;
  // Its processor time so far, in seconds; 0 before starts().
  double seconds() const noexcept;

 private:
  clockid_t clock_{};
  bool known_ = false;
  std::atomic<std::int64_t> endedNs_{-1};
};

class Health {
 public:
  // readers: every ring reader; dir: the textfile's directory, which the
  // monitor never makes.
  Health(Logger& logger, std::vector<PerfReader*> readers, const ReaderCpu& cpu,
         std::string dir = std::string(kTextfileDir));

  // Writes the line for the figures since the last one, and the textfile.
  // A textfile that cannot be written is told once, in a warning, until it
  // can be again.
  void tell(Logger::Clock::time_point deadline);

 private:
  Logger& logger_;
  std::vector<PerfReader*> readers_;
  const ReaderCpu& cpu_;
  std::string dir_;
  std::uint64_t recordsBefore_ = 0;
  double cpuBefore_ = 0;
  HealthFigures totals_;
  bool textfileFailed_ = false;
};

}  // namespace fam
