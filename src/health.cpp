/*
 * Turns the monitor's counters into one log line and a Prometheus textfile. Health::tell() drives
 * the work: it gathers an interval's figures from the logger, the ring readers and the reading
 * thread's clock, adds them to running sums, then logs the interval and writes out the sums. It
 * keeps the previous record and processor readings, so a call reports only what came since the one
 * before. ReaderCpu spans two threads: the reading thread calls starts() and later ends(), while
 * another may ask seconds() before or after that thread has gone.
 */
#include "health.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

#include "error.h"
#include "fd.h"

namespace fam {

namespace {

std::uint64_t lines(const Logger::Counts& c, LogKind kind) {
  return c.lines[static_cast<std::size_t>(kind)];
}

std::uint64_t allLines(const Logger::Counts& c) {
  std::uint64_t sum = 0;
  for (const std::uint64_t n : c.lines) sum += n;
  return sum;
}

// Two log kinds tell of losses, so they are summed here and have no row in kShown.
std::uint64_t lossLines(const Logger::Counts& c) {
  return lines(c, LogKind::Loss) + lines(c, LogKind::Lost);
}

// The kinds a reader of the figures asks about; every other line counts
// in the sum alone.
struct Shown {
  std::string_view word;   // in the line, and the textfile's kind label
  std::string_view field;  // in the journal
  LogKind kind;
};
// The order is the order in the health line. Warning also marks where formatHealth() puts the
// losses figure, so without that row the figure would vanish from the line. No kind may appear
// twice, or healthMetrics() would subtract it twice from "other".
constexpr Shown kShown[] = {
    {"events", "FAM_HEALTH_EVENTS", LogKind::Event},
    {"opened", "FAM_HEALTH_OPENED", LogKind::Opened},
    {"refused", "FAM_HEALTH_REFUSED", LogKind::Refused},
    {"repeated", "FAM_HEALTH_REPEATED", LogKind::Repeated},
    {"changed", "FAM_HEALTH_CHANGED", LogKind::Changed},
    {"warnings", "FAM_HEALTH_WARNINGS", LogKind::Warning},
};

std::uint64_t shownLines(const Logger::Counts& c, const Shown& s) { return lines(c, s.kind); }

}  // namespace

void formatHealth(const HealthFigures& f, LogEntry& out) {
  out.reset(LogKind::Health);
  auto to = std::back_inserter(out.message);
  const std::uint64_t all = allLines(f.counts);
  fmt::format_to(to, "Health: lines={}", all);
  out.addField("FAM_HEALTH_LINES", all);
  for (const Shown& s : kShown) {
    const std::uint64_t n = shownLines(f.counts, s);
    // Losses go in just ahead of warnings: "... changed=0 losses=2 warnings=1".
    if (s.kind == LogKind::Warning) {
      fmt::format_to(to, " losses={}", lossLines(f.counts));
      out.addField("FAM_HEALTH_LOSSES", lossLines(f.counts));
    }
    fmt::format_to(to, " {}={}", s.word, n);
    out.addField(s.field, n);
  }
  fmt::format_to(to, " records={} lost={} folded={}", f.records, f.counts.lost, f.counts.folded);
  out.addField("FAM_HEALTH_RECORDS", f.records);
  out.addField("FAM_HEALTH_LOST", f.counts.lost);
  out.addField("FAM_HEALTH_FOLDED", f.counts.folded);
  // The message shows a percentage and the field keeps the share: a ringMax of 0.125 reads "12.5%"
  // here and "0.125" in FAM_HEALTH_RING_MAX.
  fmt::format_to(to, " ring_max={:.1f}% cpu={:.3f}s", f.ringMax * 100, f.cpuSeconds);
  out.addField("FAM_HEALTH_RING_MAX", fmt::format("{:.3f}", f.ringMax));
  out.addField("FAM_HEALTH_CPU", fmt::format("{:.3f}", f.cpuSeconds));
}

std::string healthMetrics(const HealthFigures& totals, double ringMax, std::time_t at) {
  std::string out;
  auto to = std::back_inserter(out);
  // Writes a metric's HELP and TYPE lines, which belong once before its samples; the samples of
  // lines_total share one such header and differ by their kind label.
  const auto metric = [&](std::string_view name, std::string_view type, std::string_view help) {
    fmt::format_to(to, "# HELP file_access_monitor_{} {}\n# TYPE file_access_monitor_{} {}\n", name,
                   help, name, type);
  };
  metric("lines_total", "counter", "Lines the monitor wrote since it started, by kind.");
  std::uint64_t shown = 0;
  for (const Shown& s : kShown) {
    const std::uint64_t n = shownLines(totals.counts, s);
    shown += n;
    fmt::format_to(to, "file_access_monitor_lines_total{{kind=\"{}\"}} {}\n", s.word, n);
  }
  const std::uint64_t losses = lossLines(totals.counts);
  fmt::format_to(to, "file_access_monitor_lines_total{{kind=\"losses\"}} {}\n", losses);
  // The remainder makes the kinds add up to the total: of 10 lines with 6 shown and 1 loss, 3 are
  // "other". It cannot wrap below zero, as the shown kinds and the losses don't overlap.
  fmt::format_to(to, "file_access_monitor_lines_total{{kind=\"other\"}} {}\n",
                 allLines(totals.counts) - shown - losses);
  metric("records_total", "counter", "Records taken from the rings.");
  fmt::format_to(to, "file_access_monitor_records_total {}\n", totals.records);
  metric("lost_records_total", "counter", "Records the kernel dropped, as loss lines told them.");
  fmt::format_to(to, "file_access_monitor_lost_records_total {}\n", totals.counts.lost);
  metric("folded_opens_total", "counter", "Repeated opens counted in Repeated lines.");
  fmt::format_to(to, "file_access_monitor_folded_opens_total {}\n", totals.counts.folded);
  metric("ring_fill_ratio", "gauge", "The fullest ring's share found waiting, last interval.");
  fmt::format_to(to, "file_access_monitor_ring_fill_ratio {:.3f}\n", ringMax);
  metric("reader_cpu_seconds_total", "counter", "Processor time of the reading thread.");
  fmt::format_to(to, "file_access_monitor_reader_cpu_seconds_total {:.3f}\n", totals.cpuSeconds);
  metric("health_timestamp_seconds", "gauge", "When the last health line was made.");
  fmt::format_to(to, "file_access_monitor_health_timestamp_seconds {}\n",
                 static_cast<long long>(at));
  return out;
}

void ReaderCpu::starts() noexcept {
  // This clock id names the calling thread's clock in a form that other threads can read, whereas
  // CLOCK_THREAD_CPUTIME_ID would measure whoever asks.
  known_ = ::pthread_getcpuclockid(::pthread_self(), &clock_) == 0;
}

void ReaderCpu::ends() noexcept {
  timespec ts{};
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) == 0) {
    // Kept as whole nanoseconds so that one atomic holds it: 2 s and 500,000,000 ns become
    // 2,500,000,000. If the clock can't be read, the value stays at -1, which seconds() takes as
    // not ended.
    endedNs_.store(std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec, std::memory_order_release);
  }
}

double ReaderCpu::seconds() const noexcept {
  const auto ended = [this]() -> double {
    const std::int64_t ns = endedNs_.load(std::memory_order_acquire);
    return ns < 0 ? 0 : static_cast<double>(ns) / 1e9;
  };
  if (!known_) return 0;
  // The final reading comes first, because the thread's clock id is no longer valid once the
  // thread is gone.
  if (const std::int64_t ns = endedNs_.load(std::memory_order_acquire); ns >= 0) return ended();
  timespec ts{};
  // The thread may end between the two looks: then its last reading is there.
  if (::clock_gettime(clock_, &ts) != 0) return ended();
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Keeps references to logger and cpu and bare pointers to the readers, so all of them must outlive
// this object.
Health::Health(Logger& logger, std::vector<PerfReader*> readers, const ReaderCpu& cpu,
               std::string dir)
    : logger_(logger), readers_(std::move(readers)), cpu_(cpu), dir_(std::move(dir)) {}

namespace {

// The textfile, whole or not at all: node-exporter may read it at any
// moment, so it is written beside its place and renamed there. The
// directory is never made: without node-exporter there is none.
Status writeTextfile(const std::string& dir, std::string_view text) {
  // Later steps work relative to this descriptor, so the temporary file and the rename stay in one
  // directory even if the path comes to name another.
  const Fd at(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!at.valid()) {
    // No directory means nothing to export, which counts as success and so causes no warning.
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return Error::fromErrno(errno).wrap(fmt::format("textfile directory {}", dir));
  }
  // node-exporter reads only names that end in ".prom".
  const std::string temp = fmt::format(".{}.tmp", kTextfileName);
  const std::string name(kTextfileName);
  const std::string path = fmt::format("{}/{}", dir, name);
  {
    // O_TRUNC clears what an interrupted write left under the temporary name, and O_NOFOLLOW
    // refuses a symbolic link there. The enclosing block closes the file before the rename.
    const Fd f(::openat(at.get(), temp.c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!f.valid()) return Error::fromErrno(errno).wrap(fmt::format("textfile {}", path));
    std::size_t done = 0;
    while (done < text.size()) {
      // A write may take only part: if 60 of 100 bytes go out, the next round starts at offset 60.
      const ssize_t n = ::write(f.get(), text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Saved first, since unlinkat() may overwrite errno.
        const int err = errno;
        (void)::unlinkat(at.get(), temp.c_str(), 0);
        return Error::fromErrno(err).wrap(fmt::format("textfile {}", path));
      }
      done += static_cast<std::size_t>(n);
    }
  }
  if (::renameat(at.get(), temp.c_str(), at.get(), name.c_str()) != 0) {
    const int err = errno;
    (void)::unlinkat(at.get(), temp.c_str(), 0);
    return Error::fromErrno(err).wrap(fmt::format("textfile {}", path));
  }
  return {};
}

}  // namespace

void Health::tell(Logger::Clock::time_point deadline) {
  HealthFigures f;
  f.counts = logger_.takeCounts();
  std::uint64_t records = 0;
  for (PerfReader* r : readers_) {
    records += r->samplesTaken();
    f.ringMax = std::max(f.ringMax, r->takeFullest());
  }
  // samplesTaken() is used as a running total, so the interval is the difference: 500 before and
  // 620 now give 120.
  f.records = records - recordsBefore_;
  recordsBefore_ = records;
  const double cpu = cpu_.seconds();
  // A failed clock reading can give 0 after a larger value. The interval then counts as 0 and the
  // highest reading is kept, so with 5 s before, readings of 0 and then 6 add 0 and 1, not 6.
  f.cpuSeconds = std::max(0.0, cpu - cpuBefore_);
  cpuBefore_ = std::max(cpu, cpuBefore_);

  for (std::size_t i = 0; i < kLogKinds; ++i) totals_.counts.lines[i] += f.counts.lines[i];
  totals_.counts.lost += f.counts.lost;
  totals_.counts.folded += f.counts.folded;
  totals_.records += f.records;
  totals_.cpuSeconds += f.cpuSeconds;

  LogEntry line;
  formatHealth(f, line);
  (void)logger_.logBefore(line, deadline);

  // The ring figure is passed by itself because totals_ never gathers one: a maximum can't be
  // summed like the counters.
  const Status st = writeTextfile(dir_, healthMetrics(totals_, f.ringMax, std::time(nullptr)));
  // The exchange runs only on failure, so the first failure sets the flag and warns, and those
  // right after it stay silent. Fail, fail, success, fail warns at the first and the fourth.
  if (!st.ok() && !std::exchange(textfileFailed_, true)) {
    (void)logger_.logBefore(
        LogEntry(LogKind::Warning, fmt::format("Health: {}", st.error().text())), deadline);
  } else if (st.ok()) {
    textfileFailed_ = false;
  }
}

}  // namespace fam
