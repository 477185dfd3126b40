#include "perf_reader.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <gtest/gtest.h>
#include <linux/perf_event.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "emit.h"
#include "kernel_util.h"
#include "perf_emit_object.h"

namespace fam {
namespace {

using namespace std::chrono_literals;
using test::countOpenDescriptors;
using test::CpuOffline;
using test::onlineCpus;

const std::size_t kPage = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));

std::vector<std::uint8_t> pattern(std::size_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<std::uint8_t>(std::size_t{seed} * 131 + i * 7 + (i >> 8));
  }
  return bytes;
}

// An 8-byte record naming where and in which order it was written.
std::vector<std::uint8_t> tagged(int cpu, std::uint32_t seq) {
  std::vector<std::uint8_t> bytes(8);
  const auto c = static_cast<std::uint32_t>(cpu);
  std::memcpy(bytes.data(), &c, 4);
  std::memcpy(bytes.data() + 4, &seq, 4);
  return bytes;
}

::testing::AssertionResult readInto(PerfReader& reader, PerfRecord& rec) {
  Status st = reader.read(rec);
  if (st) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "read: " << st.error().text();
}

// A read that waits a few seconds at the most: then the reader is closed,
// which ends the read with the closed condition, and the test fails instead
// of waiting for a record that never comes.
::testing::AssertionResult readWithin(PerfReader& reader, PerfRecord& rec,
                                      std::chrono::seconds limit = 5s) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, limit, [&] { return done; })) (void)reader.close();
  });
  auto result = readInto(reader, rec);
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_one();
  watchdog.join();
  return result;
}

std::pair<int, std::uint32_t> tagOf(const PerfRecord& rec) {
  std::uint32_t c = 0, seq = 0;
  if (rec.raw.size() >= 8) {
    std::memcpy(&c, rec.raw.data(), 4);
    std::memcpy(&seq, rec.raw.data() + 4, 4);
  }
  return {static_cast<int>(c), seq};
}

// A perf event array of our own, one slot per possible CPU as the probe's
// has, and the emit program writing into it on the CPU a test picks.
class PerfReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "perf events and eBPF maps need root";
    const int possible = libbpf_num_possible_cpus();
    ASSERT_GT(possible, 0);
    const int mapFd = bpf_map_create(BPF_MAP_TYPE_PERF_EVENT_ARRAY, "events", 4, 4,
                                     static_cast<std::uint32_t>(possible), nullptr);
    ASSERT_GE(mapFd, 0) << std::strerror(errno);
    MapInfo info;
    info.name = "events";
    info.type = BPF_MAP_TYPE_PERF_EVENT_ARRAY;
    info.keySize = 4;
    info.valueSize = 4;
    info.maxEntries = static_cast<std::uint32_t>(possible);
    events_ = MapHandle(Fd(mapFd), info);

    obj_.reset(bpf_object__open_mem(perfEmitObject().data(), perfEmitObject().size(), nullptr));
    ASSERT_NE(obj_, nullptr) << std::strerror(errno);
    bpf_map* events = bpf_object__find_map_by_name(obj_.get(), "events");
    ASSERT_NE(events, nullptr);
    ASSERT_EQ(bpf_map__reuse_fd(events, events_.fd()), 0);
    ASSERT_EQ(bpf_object__load(obj_.get()), 0) << std::strerror(errno);
    progFd_ = bpf_program__fd(bpf_object__find_program_by_name(obj_.get(), "emit"));
    recordFd_ = bpf_map__fd(bpf_object__find_map_by_name(obj_.get(), "emit_record"));
    stateFd_ = bpf_map__fd(bpf_object__find_map_by_name(obj_.get(), "emit_state"));
    bellFd_ = bpf_map__fd(bpf_object__find_map_by_name(obj_.get(), "emit_bell"));
    ASSERT_GE(progFd_, 0);
    ASSERT_GE(recordFd_, 0);
    cpus_ = onlineCpus();
    ASSERT_FALSE(cpus_.empty());
  }

  // With doorbell, rings that wake the reader every half ring and the emit
  // program's doorbell for the rest.
  std::unique_ptr<PerfReader> openReader(std::size_t bufferSize = kPage, bool doorbell = false) {
    std::optional<Doorbell> bell;
    if (doorbell) {
      auto opened = Doorbell::open(stateFd_, bellFd_);
      if (!opened) {
        ADD_FAILURE() << opened.error().text();
        return nullptr;
      }
      bell = std::move(*opened);
    }
    auto reader = PerfReader::open(events_, bufferSize, std::move(bell));
    if (!reader) {
      ADD_FAILURE() << reader.error().text();
      return nullptr;
    }
    return std::move(reader).value();
  }

  // Round after round, a thread reads with readUntilFailure (which sets
  // started once it reads) while this one writes records, from none to
  // three, on the CPUs in turn and closes the reader; the thread must end
  // with the closed condition. waitForStart: close only once it reads.
  void closeRacing(int rounds, bool waitForStart,
                   const std::function<Status(PerfReader&, std::atomic<bool>&)>& readUntilFailure,
                   const std::function<int(int, std::uint32_t)>& emitOn) {
    for (int round = 0; round < rounds; ++round) {
      SCOPED_TRACE(round);
      auto reader = openReader();
      ASSERT_NE(reader, nullptr);
      Status last;
      std::atomic<bool> started = false;
      std::thread t([&] { last = readUntilFailure(*reader, started); });
      while (waitForStart && !started) std::this_thread::yield();
      for (int i = 0; i < round % 4; ++i) EXPECT_EQ(emitOn(i, static_cast<std::uint32_t>(i)), 0);
      EXPECT_TRUE(reader->close());
      t.join();
      ASSERT_FALSE(last);
      EXPECT_TRUE(isReaderClosed(last.error())) << last.error().text();
    }
  }

  // Records tagged 0 to count-1 on each online CPU in turn; the (CPU,
  // tag) pairs that went into the rings, in that order.
  std::vector<std::pair<int, std::uint32_t>> emitOnEachCpu(std::uint32_t count) {
    std::vector<std::pair<int, std::uint32_t>> sent;
    for (int cpu : cpus_) {
      for (std::uint32_t i = 0; i < count; ++i) {
        if (const int rc = emit(cpu, tagged(cpu, i)); rc != 0) {
          ADD_FAILURE() << "emit on CPU " << cpu << ": " << rc;
          return sent;
        }
        sent.emplace_back(cpu, i);
      }
    }
    return sent;
  }

  // The run's return value: the output helper's result, 0 when the record
  // went into the ring.
  int emit(int cpu, const std::vector<std::uint8_t>& bytes) {
    emit_record rec{};
    rec.size = static_cast<__u32>(bytes.size());
    std::memcpy(rec.data, bytes.data(), bytes.size());
    const std::uint32_t key = 0;
    if (bpf_map_update_elem(recordFd_, &key, &rec, BPF_ANY) != 0) {
      ADD_FAILURE() << "emit_record: " << std::strerror(errno);
      return INT_MIN;
    }
    bpf_test_run_opts opts{};
    opts.sz = sizeof opts;
    opts.flags = BPF_F_TEST_RUN_ON_CPU;
    opts.cpu = static_cast<__u32>(cpu);
    if (bpf_prog_test_run_opts(progFd_, &opts) != 0) {
      ADD_FAILURE() << "run on CPU " << cpu << ": " << std::strerror(errno);
      return INT_MIN;
    }
    return static_cast<int>(opts.retval);
  }

  MapHandle events_;
  BpfObjectPtr obj_;
  int progFd_ = -1;
  int recordFd_ = -1;
  int stateFd_ = -1;
  int bellFd_ = -1;
  std::vector<int> cpus_;
};

// The kernel wakes a reader from an interrupt it raises on the writing
// CPU, a moment after the write: a wake-up that does not come within 50 ms
// is taken as none.
bool pollsReadable(const PerfReader& reader) {
  pollfd p{reader.waitFd(), POLLIN, 0};
  return ::poll(&p, 1, 50) == 1;
}

TEST_F(PerfReaderTest, SampleComesBackWholePaddedToEightBytes) {
  const struct {
    std::size_t size;
    std::size_t wantRaw;
  } cases[] = {{1, 4}, {4, 4}, {5, 12}, {296, 300}, {300, 300}, {EMIT_MAX_SIZE, 2052}};
  auto reader = openReader();
  ASSERT_NE(reader, nullptr);
  const int cpu = cpus_.front();
  PerfRecord rec;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const auto bytes = pattern(c.size, static_cast<std::uint32_t>(c.size));
    ASSERT_EQ(emit(cpu, bytes), 0);
    ASSERT_TRUE(readInto(*reader, rec));
    EXPECT_EQ(rec.cpu, cpu);
    EXPECT_EQ(rec.lostSamples, 0u);
    ASSERT_EQ(rec.raw.size(), c.wantRaw);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), rec.raw.begin()));
  }
}

// A ring in the wrong slot would make the kernel refuse the write; a record
// that arrives tagged with the CPU it was written on is in the right one.
TEST_F(PerfReaderTest, EachOnlineCpuWritesIntoItsOwnRing) {
  auto reader = openReader();
  ASSERT_NE(reader, nullptr);
  PerfRecord rec;
  for (int cpu : cpus_) {
    SCOPED_TRACE(cpu);
    ASSERT_EQ(emit(cpu, tagged(cpu, 0)), 0);
    ASSERT_TRUE(readInto(*reader, rec));
    EXPECT_EQ(rec.cpu, cpu);
    EXPECT_EQ(tagOf(rec), std::make_pair(cpu, 0u));
  }
}

TEST_F(PerfReaderTest, DrainsHighestCpuFirstAndEmptiesEachRingBeforeTheNext) {
  if (cpus_.size() < 2) GTEST_SKIP() << "needs two online CPUs";
  // Three CPUs where there are, written low, high, middle; two show the
  // same with low and high.
  const std::vector<int> used(cpus_.begin(),
                              cpus_.begin() + std::min<std::ptrdiff_t>(3, std::ssize(cpus_)));
  const int low = used.front(), high = used.back();
  std::vector<int> written = {low, high};
  if (used.size() == 3) written.push_back(used[1]);
  auto reader = openReader();
  ASSERT_NE(reader, nullptr);
  std::uint32_t seq = 0;
  std::map<int, std::vector<std::uint32_t>> sent;
  for (int cpu : written) {
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(emit(cpu, tagged(cpu, seq)), 0);
      sent[cpu].push_back(seq++);
    }
  }
  std::vector<std::pair<int, std::uint32_t>> got;
  PerfRecord rec;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(readInto(*reader, rec));
    got.push_back(tagOf(rec));
  }
  // Written into a ring this pass has already left: it waits for the next.
  const std::vector<std::uint32_t> later = {seq, seq + 1};
  for (std::uint32_t s : later) ASSERT_EQ(emit(high, tagged(high, s)), 0);
  const std::size_t total = 3 * written.size() + later.size();
  while (got.size() < total) {
    ASSERT_TRUE(readInto(*reader, rec));
    got.push_back(tagOf(rec));
  }
  std::vector<std::pair<int, std::uint32_t>> want;
  const std::vector<int> highestFirst(used.rbegin(), used.rend());
  for (int cpu : highestFirst) {
    for (std::uint32_t s : sent[cpu]) want.emplace_back(cpu, s);
  }
  for (std::uint32_t s : later) want.emplace_back(high, s);
  EXPECT_EQ(got, want);
}

// Entry sizes that don't divide the ring, so after the first round the
// entries straddle the end of the data area at shifting points.
TEST_F(PerfReaderTest, RecordsRunningOverTheRingEndComeBackByteExact) {
  const std::size_t sizes[] = {60, 300, 1020, 2044};  // entries of 72, 312, 1032, 2056 bytes
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::size_t entry = 8 + 4 + size;
    ASSERT_NE(kPage % entry, 0u);
    const std::size_t perRound = kPage / entry;
    auto reader = openReader();
    ASSERT_NE(reader, nullptr);
    PerfRecord rec;
    for (std::uint32_t round = 0; round < 4; ++round) {
      std::vector<std::vector<std::uint8_t>> sent;
      for (std::size_t i = 0; i < perRound; ++i) {
        sent.push_back(pattern(size, round * 1000 + static_cast<std::uint32_t>(i)));
        ASSERT_EQ(emit(cpus_.front(), sent.back()), 0);
      }
      for (const auto& bytes : sent) {
        ASSERT_TRUE(readInto(*reader, rec));
        ASSERT_EQ(rec.raw, bytes) << "round " << round;
      }
    }
  }
}

TEST_F(PerfReaderTest, OverflowGivesOneLostNoticeWithItsCountThenTheNextRecord) {
  auto reader = openReader();
  ASSERT_NE(reader, nullptr);
  const int cpu = cpus_.front();
  const std::size_t attempts = 2 * kPage / 312;  // twice what one ring holds
  std::uint64_t lost = 0;
  std::vector<std::uint32_t> stored;
  for (std::uint32_t seq = 0; seq < attempts; ++seq) {
    auto bytes = pattern(296, seq);
    std::memcpy(bytes.data(), &seq, 4);
    const int rc = emit(cpu, bytes);
    ASSERT_TRUE(rc == 0 || rc == -ENOSPC) << rc;
    if (rc == 0) {
      stored.push_back(seq);
    } else {
      ++lost;
    }
  }
  ASSERT_GT(lost, 0u);
  PerfRecord rec;
  std::uint32_t seq = 0;
  for (std::uint32_t want : stored) {
    ASSERT_TRUE(readWithin(*reader, rec));
    ASSERT_EQ(rec.raw.size(), 300u);
    std::memcpy(&seq, rec.raw.data(), 4);
    EXPECT_EQ(seq, want);
  }
  // The kernel notes the loss in front of the next record that fits.
  auto next = pattern(296, 7777);
  ASSERT_EQ(emit(cpu, next), 0);
  ASSERT_TRUE(readWithin(*reader, rec));
  EXPECT_EQ(rec.cpu, cpu);
  EXPECT_TRUE(rec.raw.empty());
  EXPECT_EQ(rec.lostSamples, lost);
  ASSERT_TRUE(readWithin(*reader, rec));
  EXPECT_EQ(rec.lostSamples, 0u);
  ASSERT_EQ(rec.raw.size(), 300u);
  EXPECT_TRUE(std::equal(next.begin(), next.end(), rec.raw.begin()));
}

// Whether the kernel counts each event's dropped records (PERF_FORMAT_LOST,
// Linux 6.0 and later).
bool kernelCountsDrops() {
  perf_event_attr attr{};
  attr.size = sizeof attr;
  attr.type = PERF_TYPE_SOFTWARE;
  attr.config = PERF_COUNT_SW_BPF_OUTPUT;
  attr.read_format = PERF_FORMAT_LOST;
  const long fd = ::syscall(SYS_perf_event_open, &attr, -1, 0, -1, PERF_FLAG_FD_CLOEXEC);
  if (fd < 0) return errno != EINVAL;
  ::close(static_cast<int>(fd));
  return true;
}

// Drops that a lost notice told are not told again at close; those whose
// notice never came (no record after them) are, for their CPU alone, and
// records still in the ring are not counted.
TEST_F(PerfReaderTest, CloseTellsOnlyTheDropsThatNoNoticeTold) {
  if (!kernelCountsDrops()) GTEST_SKIP() << "the kernel keeps no count of drops per event";
  auto reader = openReader();
  ASSERT_NE(reader, nullptr);
  const int cpu = cpus_.front();
  const std::size_t attempts = 2 * kPage / 312;  // twice what one ring holds
  // Records that went into the ring and records dropped.
  auto burst = [&] {
    std::pair<std::size_t, std::uint64_t> counts;
    for (std::uint32_t seq = 0; seq < attempts; ++seq) {
      const int rc = emit(cpu, pattern(296, seq));
      if (rc == 0) ++counts.first;
      if (rc == -ENOSPC) ++counts.second;
    }
    return counts;
  };
  const auto [stored, told] = burst();
  ASSERT_GT(told, 0u);
  PerfRecord rec;
  for (std::size_t i = 0; i < stored; ++i) ASSERT_TRUE(readWithin(*reader, rec));
  ASSERT_EQ(emit(cpu, pattern(296, 7777)), 0);
  ASSERT_TRUE(readWithin(*reader, rec));
  ASSERT_EQ(rec.lostSamples, told);
  ASSERT_TRUE(readWithin(*reader, rec));
  EXPECT_TRUE(reader->untoldLosses().empty()) << "told before the close";

  const std::uint64_t untold = burst().second;
  ASSERT_GT(untold, 0u);
  ASSERT_TRUE(reader->close().ok());
  const auto losses = reader->untoldLosses();
  ASSERT_EQ(losses.size(), 1u);
  EXPECT_EQ(losses[0].cpu, cpu);
  EXPECT_EQ(losses[0].records, untold);
}

// Drops at the end of a burst, with no record after them on that CPU, are
// told by a read that waits, from the kernel's count; the kernel's own
// notice of them, written with the CPU's next record, is then not told
// again, nor are they at close. A second burst shows the same once the
// first notice has come: each drop is told once, in the round it happened.
TEST_F(PerfReaderTest, DropsWithNoRecordAfterThemAreToldSoonAndOnce) {
  if (!kernelCountsDrops()) GTEST_SKIP() << "the kernel keeps no count of drops per event";
  auto reader = openReader();
  ASSERT_NE(reader, nullptr);
  const int cpu = cpus_.front();
  const std::size_t attempts = 2 * kPage / 312;  // twice what one ring holds
  PerfRecord rec;
  for (std::uint32_t round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::uint32_t> stored;
    std::uint64_t dropped = 0;
    for (std::uint32_t i = 0; i < attempts; ++i) {
      const std::uint32_t seq = round * 1000 + i;
      auto bytes = pattern(296, seq);
      std::memcpy(bytes.data(), &seq, 4);
      const int rc = emit(cpu, bytes);
      ASSERT_TRUE(rc == 0 || rc == -ENOSPC) << rc;
      if (rc == 0) stored.push_back(seq);
      if (rc != 0) ++dropped;
    }
    ASSERT_GT(dropped, 0u);
    // In order, the records that fitted, then the count: in the second
    // round the kernel's notice of the first round's drops comes first in
    // the ring, and gives nothing.
    for (const std::uint32_t want : stored) {
      ASSERT_TRUE(readWithin(*reader, rec));
      ASSERT_EQ(rec.lostSamples, 0u) << "before record " << want;
      std::uint32_t seq = 0;
      ASSERT_GE(rec.raw.size(), 4u);
      std::memcpy(&seq, rec.raw.data(), 4);
      EXPECT_EQ(seq, want);
    }
    // Nothing more is written on the CPU: the reader's check, once a
    // second, tells the drops.
    ASSERT_TRUE(readWithin(*reader, rec, 10s)) << "the drops were not told";
    EXPECT_EQ(rec.cpu, cpu);
    EXPECT_TRUE(rec.raw.empty());
    EXPECT_EQ(rec.lostSamples, dropped);
  }
  // The next record brings the kernel's notice of the second round's drops,
  // which gives nothing, and the record itself.
  const auto next = pattern(296, 7777);
  ASSERT_EQ(emit(cpu, next), 0);
  ASSERT_TRUE(readWithin(*reader, rec));
  EXPECT_EQ(rec.lostSamples, 0u);
  ASSERT_EQ(rec.raw.size(), 300u);
  EXPECT_TRUE(std::equal(next.begin(), next.end(), rec.raw.begin()));
  ASSERT_TRUE(reader->close().ok());
  EXPECT_TRUE(reader->untoldLosses().empty()) << "told at the close again";
}

// The thread's state in /proc: 'S' once it sleeps, here in the ring wait.
char threadState(long tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const auto paren = stat.rfind(')');
  return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}

// A read that may not wait: the records there are, from every ring, then
// the empty condition at once; the closed condition still wins after close.
TEST_F(PerfReaderTest, ReadWithoutWaitingTellsEmptyRings) {
  auto reader = openReader();
  ASSERT_NE(reader, nullptr);
  PerfRecord rec;
  Status st = reader->read(rec, false);
  ASSERT_FALSE(st);
  EXPECT_TRUE(isReaderEmpty(st.error())) << st.error().text();
  const auto emitted = emitOnEachCpu(2);
  ASSERT_FALSE(HasFailure());
  const std::set<std::pair<int, std::uint32_t>> sent(emitted.begin(), emitted.end());
  std::set<std::pair<int, std::uint32_t>> got;
  while ((st = reader->read(rec, false))) got.insert(tagOf(rec));
  EXPECT_TRUE(isReaderEmpty(st.error())) << st.error().text();
  EXPECT_EQ(got, sent);
  EXPECT_TRUE(reader->close());
  st = reader->read(rec, false);
  ASSERT_FALSE(st);
  EXPECT_TRUE(isReaderClosed(st.error()));
}

// A marked read takes what each ring held at the mark, highest CPU first
// and in each ring's order, and nothing written after it, however much
// keeps coming; a plain read then takes the rest, and a marked read of a
// closed reader is closed.
TEST_F(PerfReaderTest, MarkedReadTakesOnlyWhatTheRingsHeldAtTheMark) {
  auto reader = openReader();
  ASSERT_NE(reader, nullptr);
  PerfRecord rec;
  reader->mark();
  Status st = reader->readMarked(rec);
  ASSERT_FALSE(st);
  EXPECT_TRUE(isReaderEmpty(st.error())) << st.error().text();

  auto before = emitOnEachCpu(3);
  ASSERT_FALSE(HasFailure());
  std::vector<std::pair<int, std::uint32_t>> after;
  reader->mark();
  // Written after the mark, in a ring still to be taken and in one taken.
  for (std::uint32_t i = 3; i < 5; ++i) {
    for (int cpu : {cpus_.front(), cpus_.back()}) {
      ASSERT_EQ(emit(cpu, tagged(cpu, i)), 0);
      after.emplace_back(cpu, i);
    }
  }
  std::vector<std::pair<int, std::uint32_t>> got;
  while ((st = reader->readMarked(rec))) got.push_back(tagOf(rec));
  EXPECT_TRUE(isReaderEmpty(st.error())) << st.error().text();
  std::sort(before.begin(), before.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  EXPECT_EQ(got, before);

  std::set<std::pair<int, std::uint32_t>> rest;
  while ((st = reader->read(rec, false))) rest.insert(tagOf(rec));
  EXPECT_EQ(rest, std::set(after.begin(), after.end()));
  EXPECT_TRUE(reader->close());
  st = reader->readMarked(rec);
  ASSERT_FALSE(st);
  EXPECT_TRUE(isReaderClosed(st.error()));
}

// A retired reader's probe writes into none of its rings, and the reader
// gives what they held, by marked and by plain reads, however long after;
// then nothing, and once closed the closed condition.
TEST_F(PerfReaderTest, RetiredReaderGivesWhatItsRingsHeldThenNothing) {
  auto reader = openReader();
  ASSERT_NE(reader, nullptr);
  auto held = emitOnEachCpu(3);
  ASSERT_FALSE(HasFailure());
  reader->retire();
  EXPECT_EQ(emit(cpus_.front(), tagged(cpus_.front(), 9)), -ENOENT);
  // Past the moment after which rings found empty are no longer looked at
  // on every read.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  PerfRecord rec;
  std::vector<std::pair<int, std::uint32_t>> got;
  reader->mark();
  Status st;
  // The first CPU's ring by marked reads, the rest by plain ones.
  while (got.size() < 3 && (st = reader->readMarked(rec))) got.push_back(tagOf(rec));
  while ((st = reader->read(rec, false))) got.push_back(tagOf(rec));
  EXPECT_TRUE(isReaderEmpty(st.error())) << st.error().text();
  std::sort(held.begin(), held.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  EXPECT_EQ(got, held);
  for (int i = 0; i < 3; ++i) {
    reader->mark();
    st = reader->readMarked(rec);
    ASSERT_FALSE(st);
    EXPECT_TRUE(isReaderEmpty(st.error()));
    st = reader->read(rec, false);
    ASSERT_FALSE(st);
    EXPECT_TRUE(isReaderEmpty(st.error()));
  }
  EXPECT_TRUE(reader->close());
  st = reader->read(rec, false);
  ASSERT_FALSE(st);
  EXPECT_TRUE(isReaderClosed(st.error()));
}

// With a doorbell a record wakes nobody while the reader is awake (it
// costs its writer no interrupt), rings the bell once the reader has said
// it sleeps, and a record that came before that is read rather than slept
// on.
TEST_F(PerfReaderTest, DoorbellWakesOnlyAReaderThatSleeps) {
  auto reader = openReader(kPage, true);
  ASSERT_NE(reader, nullptr);
  const int cpu = cpus_.front();
  PerfRecord rec;

  ASSERT_EQ(emit(cpu, tagged(cpu, 0)), 0);
  EXPECT_FALSE(pollsReadable(*reader)) << "an awake reader was woken";
  EXPECT_FALSE(reader->readyToWait()) << "a reader with a record pending was let sleep";
  EXPECT_FALSE(pollsReadable(*reader));
  ASSERT_TRUE(reader->read(rec, false));
  EXPECT_EQ(tagOf(rec), std::make_pair(cpu, 0u));

  ASSERT_TRUE(reader->readyToWait());
  ASSERT_EQ(emit(cpu, tagged(cpu, 1)), 0);
  EXPECT_TRUE(pollsReadable(*reader)) << "a sleeping reader was not woken";
  reader->woken();
  EXPECT_FALSE(pollsReadable(*reader)) << "the bell still rings once the reader is awake";
  ASSERT_EQ(emit(cpu, tagged(cpu, 2)), 0);
  EXPECT_FALSE(pollsReadable(*reader));
  for (std::uint32_t i = 1; i <= 2; ++i) {
    ASSERT_TRUE(reader->read(rec, false));
    EXPECT_EQ(tagOf(rec), std::make_pair(cpu, i));
  }

  // A read that waits is woken by a single record.
  std::thread writer([&] {
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(emit(cpu, tagged(cpu, 3)), 0);
  });
  EXPECT_TRUE(readWithin(*reader, rec));
  writer.join();
  EXPECT_EQ(tagOf(rec), std::make_pair(cpu, 3u));
}

// Record after record, each written at another moment of the reader's way
// to sleep, on every CPU in turn: each must wake it at once. A record that
// slips between the reader's last look and its saying that it sleeps would
// wait for the reader's next look at the CPUs, a second later.
TEST_F(PerfReaderTest, ARecordRacingTheReaderToSleepStillWakesIt) {
  auto reader = openReader(kPage, true);
  ASSERT_NE(reader, nullptr);
  std::atomic<std::uint32_t> received = 0;
  std::thread t([&] {
    PerfRecord rec;
    while (reader->read(rec)) received.fetch_add(1);
  });
  constexpr std::uint32_t kRounds = 3000;
  std::uint32_t late = 0;
  for (std::uint32_t i = 0; i < kRounds && late == 0; ++i) {
    const int cpu = cpus_[i % cpus_.size()];
    // From no delay to some 100 microseconds: the reader is anywhere
    // between the last record and its sleep.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(i % 97);
    while (std::chrono::steady_clock::now() < until) {
    }
    ASSERT_EQ(emit(cpu, tagged(cpu, i)), 0);
    const auto deadline = std::chrono::steady_clock::now() + 500ms;
    while (received.load() != i + 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    if (received.load() != i + 1) late = i + 1;
  }
  EXPECT_EQ(late, 0u) << "record " << late << " was not read within 500 ms";
  EXPECT_TRUE(reader->close());
  t.join();
}

TEST_F(PerfReaderTest, CloseEndsAWaitingReadWithTheClosedCondition) {
  auto reader = openReader();
  ASSERT_NE(reader, nullptr);
  std::atomic<long> tid{0};
  std::atomic<bool> done{false};
  Status result;
  std::thread t([&] {
    PerfRecord rec;
    tid = ::syscall(SYS_gettid);
    result = reader->read(rec);
    done = true;
  });
  // Give the close a read that is really waiting, if it gets that far; the
  // outcome must be the same if it doesn't.
  while (!done && (tid == 0 || threadState(tid) != 'S')) std::this_thread::yield();
  EXPECT_TRUE(reader->close());
  t.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(isReaderClosed(result.error())) << result.error().text();
}

TEST_F(PerfReaderTest, CloseRacingAReaderEndsItEveryTime) {
  closeRacing(
      20, false,
      [](PerfReader& reader, std::atomic<bool>& started) {
        PerfRecord rec;
        started = true;
        Status st;
        while ((st = reader.read(rec))) {
        }
        return st;
      },
      [this](int i, std::uint32_t seq) {
        return emit(cpus_[static_cast<std::size_t>(i) % cpus_.size()], tagged(i, seq));
      });
}

// A thread that marks and drains to the marks without ever waiting, as the
// reader of both probes does, meets a close with the closed condition and
// never touches rings that the close unmapped.
TEST_F(PerfReaderTest, CloseRacingMarkedReadsEndsThemEveryTime) {
  closeRacing(
      50, true,
      [](PerfReader& reader, std::atomic<bool>& started) {
        PerfRecord rec;
        for (;;) {
          reader.mark();
          (void)reader.takeFill();
          started = true;
          Status st;
          while ((st = reader.readMarked(rec))) {
          }
          if (isReaderClosed(st.error())) return st;
        }
      },
      [this](int i, std::uint32_t seq) { return emit(cpus_.front(), tagged(i, seq)); });
}

TEST_F(PerfReaderTest, WaitDescriptorStaysTheSameAndReadableAcrossClose) {
  // A thread that waits on several readers polls waitFd(), then reads
  // without waiting, while another thread may close the reader at any time.
  auto reader = openReader();
  ASSERT_NE(reader, nullptr);
  const int waitFd = reader->waitFd();
  std::atomic<int> polls{0};
  Status last;
  std::thread t([&] {
    PerfRecord rec;
    for (;;) {
      pollfd pfd{reader->waitFd(), POLLIN, 0};
      (void)::poll(&pfd, 1, 50);
      polls.fetch_add(1);
      last = reader->read(rec, false);
      if (!last && !isReaderEmpty(last.error())) return;
    }
  });
  while (polls.load() < 3) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(reader->close());
  t.join();
  ASSERT_FALSE(last);
  EXPECT_TRUE(isReaderClosed(last.error())) << last.error().text();
  EXPECT_EQ(reader->waitFd(), waitFd);
  pollfd pfd{reader->waitFd(), POLLIN, 0};
  EXPECT_EQ(::poll(&pfd, 1, 0), 1) << "readable for good once closed";
  EXPECT_EQ(pfd.revents & POLLNVAL, 0);
}

TEST_F(PerfReaderTest, ReadAfterCloseIsClosedEvenWithRecordsPending) {
  auto reader = openReader();
  ASSERT_NE(reader, nullptr);
  ASSERT_EQ(emit(cpus_.front(), tagged(cpus_.front(), 1)), 0);
  EXPECT_TRUE(reader->close());
  EXPECT_TRUE(reader->close()) << "a second close is a no-op";
  PerfRecord rec;
  Status st = reader->read(rec);
  ASSERT_FALSE(st);
  EXPECT_TRUE(isReaderClosed(st.error()));
}

TEST_F(PerfReaderTest, NoDescriptorStaysOpenAfterRelease) {
  for (bool explicitClose : {true, false}) {
    SCOPED_TRACE(explicitClose ? "close" : "destructor only");
    const int before = countOpenDescriptors();
    auto reader = openReader();
    ASSERT_NE(reader, nullptr);
    EXPECT_GT(countOpenDescriptors(), before + static_cast<int>(cpus_.size()));
    ASSERT_EQ(emit(cpus_.front(), tagged(cpus_.front(), 0)), 0);
    PerfRecord rec;
    ASSERT_TRUE(readInto(*reader, rec));
    if (explicitClose) {
      EXPECT_TRUE(reader->close());
    }
    reader.reset();
    EXPECT_EQ(countOpenDescriptors(), before);
  }
}

TEST_F(PerfReaderTest, FailedOpenLeavesNoDescriptorOpen) {
  const int arrayFd = bpf_map_create(BPF_MAP_TYPE_ARRAY, "not_perf", 4, 4, 1, nullptr);
  ASSERT_GE(arrayFd, 0) << std::strerror(errno);
  MapInfo oneSlot = events_.info();
  oneSlot.type = BPF_MAP_TYPE_ARRAY;
  const MapHandle array(Fd(arrayFd), oneSlot);
  const MapHandle bad(Fd(), events_.info());
  const int secondCpu = cpus_.size() > 1 ? cpus_[1] : -1;

  const struct {
    const char* name;
    const MapHandle& map;
    std::size_t bufferSize;
    std::string wantPrefix;
    int wantErrno;  // 0: whatever the kernel says
  } cases[] = {
      {"ring too large to map", events_, std::size_t{1} << 40,
       "failed to create perf ring for CPU " + std::to_string(cpus_.front()) + ": can't mmap: ", 0},
      {"no map descriptor", bad, kPage, "can't clone map: ", EBADF},
      // An array of one: the second CPU's ring has no slot to go into.
      {"slots run out", array, kPage, "couldn't put event fd ", E2BIG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.wantErrno == E2BIG && secondCpu < 0) continue;
    const int before = countOpenDescriptors();
    auto reader = PerfReader::open(c.map, c.bufferSize);
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().text().rfind(c.wantPrefix, 0), 0u) << reader.error().text();
    if (c.wantErrno != 0) {
      EXPECT_EQ(reader.error().errnum(), c.wantErrno);
    }
    EXPECT_EQ(countOpenDescriptors(), before);
  }
}

TEST_F(PerfReaderTest, OfflineCpuGetsNoRingAndTheOthersStillWork) {
  if (cpus_.size() < 2 || cpus_.back() < 1) GTEST_SKIP() << "needs a second online CPU";
  const int victim = cpus_.back();
  CpuOffline guard(victim);
  if (!guard.offline()) GTEST_SKIP() << "can't take CPU " << victim << " offline here";

  auto reader = openReader();
  ASSERT_NE(reader, nullptr);
  PerfRecord rec;
  const int other = cpus_.front();
  ASSERT_EQ(emit(other, tagged(other, 1)), 0);
  ASSERT_TRUE(readInto(*reader, rec));
  EXPECT_EQ(rec.cpu, other);

  // Back online, the CPU's slot is still empty: its records go nowhere.
  ASSERT_TRUE(guard.restore()) << "CPU " << victim << " stays offline";
  EXPECT_EQ(emit(victim, tagged(victim, 2)), -ENOENT);
  EXPECT_TRUE(reader->close());
}

// A thread that reads until the reader is closed, keeping what it got.
class ReadingThread {
 public:
  explicit ReadingThread(PerfReader& reader)
      : reader_(reader), thread_([this, &reader] {
          PerfRecord rec;
          for (;;) {
            Status st = reader.read(rec);
            std::lock_guard lock(mu_);
            if (!st && isReaderClosed(st.error())) return;
            if (st) {
              got_.push_back(tagOf(rec));
            } else {
              errors_.push_back(st.error().text());
            }
          }
        }) {}
  // Whatever the test did, the thread ends.
  ~ReadingThread() {
    (void)reader_.close();
    thread_.join();
  }

  bool has(std::pair<int, std::uint32_t> tag) {
    std::lock_guard lock(mu_);
    return std::find(got_.begin(), got_.end(), tag) != got_.end();
  }
  std::vector<std::string> errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<int, std::uint32_t>> got_;
  std::vector<std::string> errors_;
  PerfReader& reader_;
  std::thread thread_;
};

TEST_F(PerfReaderTest, CpuBroughtOnlineGetsARingWhileReading) {
  if (cpus_.size() < 2 || cpus_.back() < 1) GTEST_SKIP() << "needs a second online CPU";
  const int victim = cpus_.back();
  CpuOffline guard(victim);
  if (!guard.offline()) GTEST_SKIP() << "can't take CPU " << victim << " offline here";
  auto reader = openReader();
  ASSERT_NE(reader, nullptr);
  // Writes on the CPU until the kernel takes a record: the reader's check
  // comes about once a second.
  auto emitUntilStored = [&](std::uint32_t seq, int whileFailing) {
    for (int i = 0; i < 50; ++i) {
      const int rc = emit(victim, tagged(victim, seq));
      if (rc == 0) return true;
      EXPECT_EQ(rc, whileFailing);
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  {
    ReadingThread reading(*reader);
    ASSERT_TRUE(guard.restore()) << "CPU " << victim << " stays offline";
    // No ring in the slot yet.
    EXPECT_TRUE(emitUntilStored(1, -ENOENT));
    // Offline and back: the kernel no longer writes into the old ring.
    {
      CpuOffline again(victim);
      ASSERT_TRUE(again.offline());
      ASSERT_TRUE(again.restore());
    }
    EXPECT_TRUE(emitUntilStored(2, -EOPNOTSUPP));
    for (int i = 0; i < 100 && !(reading.has({victim, 1}) && reading.has({victim, 2})); ++i) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(reading.has({victim, 1}));
    EXPECT_TRUE(reading.has({victim, 2}));
    // The other CPUs' rings are the ones made at the start.
    const int other = cpus_.front();
    ASSERT_EQ(emit(other, tagged(other, 3)), 0);
    for (int i = 0; i < 100 && !reading.has({other, 3}); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(reading.has({other, 3}));
    EXPECT_TRUE(reader->close());
    EXPECT_TRUE(reading.errors().empty());
  }
}

TEST(CpuListTest, ParsesTheKernelsLists) {
  using V = std::vector<bool>;
  const struct {
    const char* text;
    std::uint32_t slots;
    std::optional<V> want;
  } cases[] = {
      {"0\n", 2, V{true, false}},
      {"0-3\n", 4, V{true, true, true, true}},
      {"0,2-3,5\n", 6, V{true, false, true, true, false, true}},
      {"1-7", 3, V{false, true, true}},  // CPUs beyond the slots left out
      {"", 2, std::nullopt},
      {"\n", 2, std::nullopt},
      {"0-", 2, std::nullopt},
      {"3-1", 4, std::nullopt},
      {"0,,1", 2, std::nullopt},
      {"x", 2, std::nullopt},
      {"0 1", 2, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::parseCpuList(c.text, c.slots), c.want) << '"' << c.text << '"';
  }
}

// Ring entries the kernel would not write, laid into a small data area.
std::vector<std::uint8_t> entry(std::uint32_t type, std::uint16_t size,
                                const std::vector<std::uint8_t>& body) {
  // Sized once: no growth, whose copy g++ 12 misreads as out of bounds.
  std::vector<std::uint8_t> bytes(sizeof(perf_event_header) + body.size());
  const perf_event_header header{type, 0, size};
  std::memcpy(bytes.data(), &header, sizeof header);
  std::copy(body.begin(), body.end(), bytes.begin() + sizeof header);
  return bytes;
}

std::vector<std::uint8_t> le(std::uint64_t value, std::size_t width) {
  std::vector<std::uint8_t> bytes(width);
  std::memcpy(bytes.data(), &value, width);
  return bytes;
}

std::vector<std::uint8_t> cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(PerfRingEntryTest, TakesOneEntryAndAlwaysMovesTheTail) {
  const auto raw12 = pattern(12, 3);
  const auto sample = entry(PERF_RECORD_SAMPLE, 24, cat({le(12, 4), raw12}));
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;  // laid in at tail, wrapping
    std::uint64_t tail;
    std::uint64_t pending;  // head - tail
    bool wantOk;
    std::vector<std::uint8_t> wantRaw;
    std::uint64_t wantLost;
    std::uint64_t wantAdvance;
  } cases[] = {
      {"sample", sample, 0, 24, true, raw12, 0, 24},
      {"sample over the end", sample, 48, 24, true, raw12, 0, 24},
      {"length word after the end", sample, 56, 24, true, raw12, 0, 24},
      {"header over the end", sample, 60, 24, true, raw12, 0, 24},
      {"sample with a later entry behind it", sample, 8, 48, true, raw12, 0, 24},
      {"lost notice",
       entry(PERF_RECORD_LOST, 24, cat({le(1, 8), le(7, 8)})),
       40,
       24,
       true,
       {},
       7,
       24},
      {"unknown type", entry(99, 16, le(0, 8)), 0, 16, false, {}, 0, 16},
      {"header cut short", entry(PERF_RECORD_SAMPLE, 24, {}), 0, 4, false, {}, 0, 4},
      {"size beyond head", sample, 0, 16, false, {}, 0, 16},
      {"size of zero", entry(PERF_RECORD_SAMPLE, 0, le(0, 8)), 0, 16, false, {}, 0, 16},
      {"raw size beyond entry",
       entry(PERF_RECORD_SAMPLE, 16, cat({le(100, 4), le(0, 4)})),
       0,
       16,
       false,
       {},
       0,
       16},
      {"lost notice cut short", entry(PERF_RECORD_LOST, 16, le(5, 8)), 0, 16, false, {}, 0, 16},
      {"more pending than the ring holds", sample, 0, 128, false, {}, 0, 128},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> data(64, 0xee);
    for (std::size_t i = 0; i < c.bytes.size(); ++i) data[(c.tail + i) % data.size()] = c.bytes[i];
    // A run of ring positions far from zero, as after hours of records.
    const std::uint64_t base = (std::uint64_t{1} << 40);
    PerfRecord out;
    out.raw = {1, 2, 3};
    out.lostSamples = 9;
    auto taken = detail::takeEntry(data, base + c.tail, base + c.tail + c.pending, out);
    EXPECT_EQ(taken.tail, base + c.tail + c.wantAdvance);
    ASSERT_EQ(static_cast<bool>(taken.status), c.wantOk)
        << (taken.status ? "" : taken.status.error().text());
    if (!c.wantOk) continue;
    EXPECT_EQ(out.raw, c.wantRaw);
    EXPECT_EQ(out.lostSamples, c.wantLost);
  }
}

}  // namespace
}  // namespace fam
