// The per-alert work of the monitor's event loop in user space, split into
// its parts: taking the record out of its ring, decoding it, the names (kept,
// and a lookup as before they were kept), formatting the line and the
// logger's write (to /dev/null), one line a write or in batches. Needs no
// privileges.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/perf_event.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "event.h"
#include "event_loop.h"
#include "journal.h"
#include "logger.h"
#include "perf_reader.h"

namespace {

constexpr char kPath[] = "/etc/fam-bench/watched.txt";

// A raw sample as the kernel hands it over: 296 bytes padded to 300.
std::vector<std::uint8_t> rawSample(std::uint32_t uid, std::uint32_t loginuid) {
  namespace L = fam::event_layout;
  std::vector<std::uint8_t> raw(300, 0);
  const std::uint32_t pid = 4242, flags = 0x80000;
  std::memcpy(raw.data() + L::kPid, &pid, 4);
  std::memcpy(raw.data() + L::kUid, &uid, 4);
  std::memcpy(raw.data() + L::kLoginuid, &loginuid, 4);
  std::memcpy(raw.data() + L::kComm, "opener", 6);
  std::memcpy(raw.data() + L::kFilename, kPath, sizeof kPath - 1);
  std::memcpy(raw.data() + L::kFlags, &flags, 4);
  return raw;
}

fam::Config config() {
  fam::Config c;
  c.MonitoredFiles = {"/etc/shadow", "/etc/sudoers", "/etc/passwd", kPath};
  return c;
}

// The reader's bookkeeping for one record: the entry taken out of a ring's
// data area (header, size, the copy of the raw bytes), the ring as the
// kernel fills it, records of 312 bytes wrapping round its 64 pages.
void BM_TakeEntry(benchmark::State& state) {
  constexpr std::size_t kData = std::size_t{64} * 4096;
  std::vector<std::uint8_t> data(kData);
  const auto raw = rawSample(0, 4294967295u);
  constexpr std::uint16_t kEntry = 8 + 4 + 300;
  for (std::size_t at = 0; at + kEntry <= kData; at += kEntry) {
    const perf_event_header header{PERF_RECORD_SAMPLE, 0, kEntry};
    const std::uint32_t size = 300;
    std::memcpy(data.data() + at, &header, sizeof header);
    std::memcpy(data.data() + at + 8, &size, 4);
    std::memcpy(data.data() + at + 12, raw.data(), raw.size());
  }
  constexpr std::uint64_t kUsed = kData / kEntry * kEntry;
  fam::PerfRecord record;
  std::uint64_t tail = 0;
  for (auto _ : state) {
    const auto taken = fam::detail::takeEntry(data, tail % kUsed, tail % kUsed + kEntry, record);
    tail = taken.tail;
    benchmark::DoNotOptimize(record.raw.data());
  }
}
BENCHMARK(BM_TakeEntry);

void BM_Decode(benchmark::State& state) {
  const auto raw = rawSample(0, 0);
  fam::event e;
  for (auto _ : state) {
    benchmark::DoNotOptimize(fam::decodeEvent(raw, e));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Decode);

// One getpwuid_r, as a line cost before names were kept: an existing
// account, and a uid without one (the kernel's unset login uid), which is
// what an opener without a login session shows.
void BM_Lookup(benchmark::State& state) {
  std::vector<char> buf;
  const auto uid = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(fam::lookupUid(uid, buf));
}
BENCHMARK(BM_Lookup)->Arg(65534)->Arg(4294967295);

// A name as the event loop gets it now: kept, so a hit in the cache.
void BM_CachedName(benchmark::State& state) {
  fam::UserCache names;
  const auto uid = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(names.name(uid));
}
BENCHMARK(BM_CachedName)->Arg(65534)->Arg(4294967295);

// formatAlert: uid 0 and login uid 0 make no lookup; uid 0 with login uid
// 4294967295 makes one, uid 65534 with 4294967295 makes two.
void BM_Format(benchmark::State& state) {
  const fam::Config c = config();
  const auto raw = rawSample(static_cast<std::uint32_t>(state.range(0)),
                             static_cast<std::uint32_t>(state.range(1)));
  fam::event e;
  (void)fam::decodeEvent(raw, e);
  fam::UserCache names;
  fam::LogEntry alert;
  for (auto _ : state) benchmark::DoNotOptimize(fam::formatAlert(e, c, names, alert));
}
BENCHMARK(BM_Format)->Args({0, 0})->Args({0, 4294967295})->Args({65534, 4294967295});

// One line a write (0), or queued as the event loop queues a storm's lines
// and written in batches of 64 KiB (1).
void BM_LoggerWrite(benchmark::State& state) {
  const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  {
    fam::Logger logger(fd);
    const fam::LogEntry line(
        fam::LogKind::Event,
        "Event: PID=4242 UID=0 (0 (root) [Login: 4294967295 (unknown)]) CMD=opener "
        "FILE=/etc/fam-bench/watched.txt FLAGS=00080000");
    const bool batched = state.range(0) != 0;
    for (auto _ : state) {
      if (batched) {
        logger.queue(line);
      } else {
        logger.log(line);
      }
    }
  }
  close(fd);
}
BENCHMARK(BM_LoggerWrite)->Arg(0)->Arg(1);

// The whole path of one alert, as the event loop runs it.
void BM_Alert(benchmark::State& state) {
  const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  fam::Logger logger(fd);
  const fam::Config c = config();
  const auto raw = rawSample(static_cast<std::uint32_t>(state.range(0)),
                             static_cast<std::uint32_t>(state.range(1)));
  fam::event e;
  fam::UserCache names;
  fam::LogEntry alert;
  for (auto _ : state) {
    (void)fam::decodeEvent(raw, e);
    if (fam::formatAlert(e, c, names, alert)) logger.log(alert);
  }
  close(fd);
}
BENCHMARK(BM_Alert)->Args({0, 0})->Args({0, 4294967295})->Args({65534, 4294967295});

// The same alert handed to the journal, the ways side by side: as a line
// on a stream socket (what journald reads from a unit's standard error)
// written at once (way 0), and as a native entry with its fields, one
// datagram, written at once (way 1: log() waits for the logger's sender to
// have sent it) or queued as the reader queues alerts (way 2: the CPU time
// is the reader's own, the time the sender's, since every 4,096 entries the
// loop waits for all to be sent). A thread of the benchmark's own stands
// for journald and reads everything, so what is measured is the monitor's
// side: formatting, encoding and the send.
class Drain {
 public:
  explicit Drain(int fd)
      : fd_(fd), thread_([this] {
          std::vector<char> buf(1 << 16);
          while (::recv(fd_, buf.data(), buf.size(), 0) > 0) {
          }
        }) {}
  ~Drain() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  Drain(const Drain&) = delete;
  Drain& operator=(const Drain&) = delete;

 private:
  int fd_;
  std::thread thread_;
};

void BM_AlertToJournal(benchmark::State& state) {
  const bool native = state.range(0) != 0;
  const bool queued = state.range(0) == 2;
  const fam::Config c = config();
  // No name to look up: what differs is only the logging.
  const auto raw = rawSample(0, 0);
  fam::event e;
  (void)fam::decodeEvent(raw, e);
  fam::UserCache names;
  fam::LogEntry alert;
  int stream[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stream) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  std::optional<Drain> drain;
  std::optional<fam::Logger> logger;
  char dir[] = "/tmp/fam-bench-journal.XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    state.SkipWithError("mkdtemp");
    return;
  }
  const std::string path = std::string(dir) + "/socket";
  if (native) {
    const int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    if (::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      state.SkipWithError("bind");
      return;
    }
    drain.emplace(sock);
    logger.emplace(stream[1]);
    logger->useJournal(fam::JournalSocket::open(path));
  } else {
    drain.emplace(stream[0]);
    logger.emplace(stream[1]);
  }
  std::size_t n = 0;
  for (auto _ : state) {
    if (!fam::formatAlert(e, c, names, alert)) continue;
    if (!queued) {
      logger->log(alert);
    } else {
      logger->queue(alert);
      if (++n % 4096 == 0) (void)logger->flushBefore(fam::Logger::Clock::time_point::max());
    }
  }
  if (queued) (void)logger->flushBefore(fam::Logger::Clock::time_point::max());
  logger.reset();
  ::shutdown(stream[1], SHUT_WR);
  drain.reset();
  ::close(stream[1]);
  if (native) ::close(stream[0]);
  ::unlink(path.c_str());
  ::rmdir(dir);
}
BENCHMARK(BM_AlertToJournal)->ArgName("way")->Arg(0)->Arg(1)->Arg(2);

}  // namespace

BENCHMARK_MAIN();
