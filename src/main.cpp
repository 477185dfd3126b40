// The monitor's entry point: start-up in its fixed order, then wait for
// SIGINT or SIGTERM and take everything down in reverse.
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "access_policy.h"
#include "attachment.h"
#include "capabilities.h"
#include "command_line.h"
#include "config.h"
#include "event.h"
#include "event_loop.h"
#include "health.h"
#include "huge_page_heap.h"
#include "identity_loop.h"
#include "identity_probe.h"
#include "identity_watch.h"
#include "journal.h"
#include "kernel_pid.h"
#include "logger.h"
#include "losses.h"
#include "memlock.h"
#include "perf_reader.h"
#include "quote.h"
#include "repeats.h"
#include "running_config.h"
#include "service_notify.h"
#include "together.h"
#include "tracepoint_bpfel.h"
#include "user_cache.h"
#include "users.h"
#include "watched_paths.h"

namespace fam {
namespace {

constexpr std::uint32_t kMapValue = 1;

// How long the main thread gives standard error to take "Shutting down..."
// (and the lines queued before it) before the releases run regardless; with
// them, the monitor ends well within two seconds of the signal.
constexpr auto kShutdownLineTime = std::chrono::seconds(1);
// How long the main thread waits on standard error at a time, between two
// looks for a signal, while "Monitoring started" is not yet written.
constexpr auto kStartLineSlice = std::chrono::milliseconds(100);

// Data pages of each CPU's ring: 256 KiB with 4 KiB pages, some 840 records,
// enough for a burst of opens while the reader waits on name lookups.
constexpr std::size_t kRingPages = 64;

// A fatal start-up error: one line, status 1, no release. The kernel frees
// the probe's objects as the process's descriptors close.
[[noreturn]] void fatal(Logger& logger, std::string_view line) {
  logger.log(LogKind::Fatal, line);
  std::exit(1);
}

// Reads config.yaml again and makes it the running configuration, or says
// in one line why the running one stays. Under a unit of Type=notify,
// systemctl reload waits for the end. Each line waits on standard error
// only briefly: what is not written by then goes later, and a signal still
// ends the monitor.
void reload(RunningConfig& running, Logger& logger, const std::string& configPath) {
  (void)notifyServiceManager(fmt::format("RELOADING=1\nMONOTONIC_USEC={}",
                                         std::chrono::duration_cast<std::chrono::microseconds>(
                                             std::chrono::steady_clock::now().time_since_epoch())
                                             .count()));
  const Say say = [&logger](LogKind kind, std::string_view line) {
    (void)logger.logBefore(LogEntry(kind, line),
                           std::chrono::steady_clock::now() + kStartLineSlice);
  };
  auto next = loadConfig(configPath);
  Status done = next.ok() ? running.reload(std::move(next).value(), say)
                          : Status(next.error().wrap("Failed to load config"));
  if (done.ok()) {
    logWatchedPaths(*running.live().current(), [&logger](const LogEntry& line) {
      (void)logger.logBefore(line, std::chrono::steady_clock::now() + kStartLineSlice);
    });
    say(LogKind::Reloaded, "Configuration reloaded.");
  } else {
    say(LogKind::Warning,
        fmt::format("Reload failed, the running configuration stays: {}", done.error().text()));
  }
  (void)notifyServiceManager("READY=1");
}

int run(const std::string& configPath) {
  // SIGHUP asks for a reload, never an end, from the first moment: until
  // the reload can be made it waits, blocked, and every thread started from
  // here on inherits the mask. The other signals whose default would end
  // the monitor without a word (and without "Shutting down...") are
  // ignored: monitoring does not stop on a stray signal. SIGINT and SIGTERM
  // end it; SIGQUIT and the faults keep their default, which leaves a core
  // and a failed unit.
  {
    sigset_t hup;
    sigemptyset(&hup);
    sigaddset(&hup, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &hup, nullptr);
    for (const int quiet :
         {SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSTKFLT}) {
      signal(quiet, SIG_IGN);
    }
    for (int rt = SIGRTMIN; rt <= SIGRTMAX; ++rt) signal(rt, SIG_IGN);
  }
  // Whether eBPF memory is charged to RLIMIT_MEMLOCK is settled before
  // anything else; the memory-lock step only acts on the answer.
  const Result<MemlockAccounting> accounting = detectMemlockAccounting();
  Logger logger;
  // A standard error whose reader is gone fails writes with EPIPE, and one
  // at the file size limit with EFBIG: lines are lost, the monitor goes on.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  // Under systemd with standard error in the journal, lines become journal
  // entries with their fields; anywhere else they stay lines.
  // The journal's writer thread starts now, with start-up's capabilities:
  // it gives them up at once, as this thread does once the probes are
  // attached (it needs none to send a datagram).
  if (isJournalStream(STDERR_FILENO)) {
    logger.useJournal(JournalSocket::open(), [] { (void)dropCapabilities(); });
  }

  auto cfg = loadConfig(configPath);
  if (!cfg.ok()) fatal(logger, fmt::format("Failed to load config: {}", cfg.error().text()));
  keepFirstOfEach(*cfg);

  if (Status st = removeMemlockLimit(accounting); !st.ok()) fatal(logger, st.error().text());

  // The rings are mapped on a thread of their own while the probe loads:
  // the kernel allocates and clears their pages at the mapping, some 2 ms
  // for 64 pages on each of 15 CPUs, which the load (mostly parsing the
  // kernel's BTF) hides. They need no map until they are published below,
  // where their errors are told in their place. Where the system refuses
  // the thread they are made there instead. A fatal line before then waits
  // for the thread, which must not outlive what it uses.
  const auto pageSize = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  Result<std::unique_ptr<PerfReader>> made = Error("perf rings not made");
  const auto slots = libbpf_num_possible_cpus();
  std::thread ringMaker;
  if (slots > 0) {
    try {
      ringMaker = std::thread([&made, slots, pageSize] {
        made = PerfReader::make(static_cast<std::uint32_t>(slots), kRingPages * pageSize,
                                PerfReader::Wakeup::halfRing);
      });
    } catch (const std::system_error&) {
    }
  }
  const auto fail = [&](std::string_view line) {
    if (ringMaker.joinable()) ringMaker.join();
    fatal(logger, line);
  };

  // Releases run last-registered first at shutdown; their results are not
  // examined.
  std::vector<std::function<void()>> releases;

  // The probes' loads allocate most of what start-up allocates, in a few
  // large blocks; they get the heap's huge pages until the last load is done.
  std::optional<HugePageHeap> loadHeap(std::in_place, HugePageHeap::roomForKernelBtf());

  tracepointObjects objs;
  if (Status st = loadTracepointObjects(objs, nullptr); !st.ok()) {
    fail(fmt::format("Loading objects: {}", st.error().text()));
  }
  releases.emplace_back([&objs] { (void)objs.Close(); });

  // Records name processes as the kernel's first PID namespace does; in a
  // PID namespace of its own (a container) getpid() says something else,
  // and the monitor would drop another process's opens and alert on its own.
  const Result<std::uint32_t> ownPid = kernelPid();
  if (!ownPid.ok()) {
    fail(fmt::format("Learning the monitor's process id: {}", ownPid.error().text()));
  }

  for (const std::string& path : cfg->MonitoredFiles) {
    if (Status st = objs.TargetHashesMap.update(simpleHash(path), kMapValue, BPF_ANY); !st.ok()) {
      // The path is the file's text, escaped as in an alert line.
      std::string line = "Failed to add hash for ";
      appendEscaped(line, path);
      fail(fmt::format("{}: {}", line, st.error().text()));
    }
  }

  const Say sayNow = [&logger](LogKind kind, std::string_view line) { logger.log(kind, line); };
  auto users = ignoredUidsOf(cfg->IgnoreUsers, sayNow);
  if (!users.ok()) fail(users.error().text());
  std::vector<std::uint32_t> ignoredUids;
  for (const std::uint32_t uid : *users) {
    if (Status st = objs.IgnoreUidsMap.update(uid, kMapValue, BPF_ANY); !st.ok()) {
      logger.logf(LogKind::Warning, "Failed to ignore UID {}: {}", uid, st.error().text());
    } else {
      ignoredUids.push_back(uid);
    }
  }

  auto tp = TracepointAttachment::attach("syscalls", "sys_enter_openat", objs.TraceOpenat);
  if (!tp.ok()) fail(tp.error().text());
  releases.emplace_back([&tp] { (void)tp->release(); });

  Result<std::unique_ptr<PerfReader>> rd = Error("perf rings not made");
  auto doorbell = Doorbell::open(objs.ReaderState.fd(), objs.ReaderBell.fd());
  const bool threaded = ringMaker.joinable();
  if (threaded) ringMaker.join();
  if (!doorbell.ok()) {
    rd = doorbell.error();
  } else if (threaded) {
    rd = std::move(made);
    if (rd.ok()) {
      if (Status st = (*rd)->publish(objs.Events, std::move(*doorbell)); !st.ok()) {
        rd = std::move(st).error();
      }
    }
  } else {
    rd = PerfReader::open(objs.Events, kRingPages * pageSize, std::move(*doorbell));
  }
  if (!rd.ok()) fatal(logger, rd.error().text());
  PerfReader& reader = **rd;
  releases.emplace_back([&reader] { (void)reader.close(); });
  const std::size_t pages = reader.ringPages();
  std::string ringLine =
      fmt::format("Perf ring: {} pages ({} KiB) per CPU", pages, pages * pageSize / 1024);
  if (pages < kRingPages) {
    ringLine += fmt::format(", reduced from {} for lack of locked memory", kRingPages);
  }
  logger.log(LogKind::RingSize, ringLine);

  // The identity probe, only where asked for: after the text probe, which
  // stays as it is, and with its maps filled before it runs.
  std::unique_ptr<IdentityProbe> identity;
  std::unique_ptr<IdentityWatch> watch;
  std::unique_ptr<AccessPolicy> policy;
  std::unique_ptr<PerfReader> identityReader;
  if (cfg->AnyName) {
    auto probe =
        IdentityProbe::load(IdentityProbe::kForms, IdentityProbe::kAllChecks, !cfg->EveryOpen);
    if (!probe.ok()) fatal(logger, probe.error().text());
    identity = std::move(probe).value();
    releases.emplace_back([&identity] { (void)identity->close(); });
    logger.log(LogKind::ProbeForm, "Identity probe: " + identity->describe());
    for (const std::uint32_t uid : ignoredUids) {
      if (Status st = identity->maps.IgnoreUids.update(uid, kMapValue, BPF_ANY); !st.ok()) {
        fatal(logger, fmt::format("Identity probe: ignoring UID {}: {}", uid, st.error().text()));
      }
    }
    // The names the text probe watches, for the openats of them that open
    // no watched file: the identity probe tells those in its place.
    for (const std::string& path : cfg->MonitoredFiles) {
      if (Status st = identity->maps.TextHashes.update(simpleHash(path), kMapValue, BPF_ANY);
          !st.ok()) {
        fatal(logger, fmt::format("Identity probe: watched names: {}", st.error().text()));
      }
    }
    auto w = IdentityWatch::start(cfg->MonitoredFiles, identity->maps);
    if (!w.ok()) fatal(logger, w.error().text());
    watch = std::move(w).value();
    releases.emplace_back([&watch] { watch->stop(); });
    // Each path's policy in place before any open is seen.
    policy = std::make_unique<AccessPolicy>(*identity, *watch);
    {
      std::vector<IdentityWatch::IndexedPath> indexed;
      for (std::uint32_t i = 0; i < cfg->MonitoredFiles.size(); ++i) {
        indexed.push_back({i, cfg->MonitoredFiles[i]});
      }
      if (Status st = policy->apply(*cfg, indexed, sayNow); !st.ok()) {
        fatal(logger, fmt::format("Access policy: {}", st.error().text()));
      }
    }
    if (Status st = identity->attach(); !st.ok()) fatal(logger, st.error().text());
    auto bell = Doorbell::open(identity->maps.State.fd(), identity->maps.Bell.fd());
    if (!bell.ok()) fatal(logger, fmt::format("Identity probe: {}", bell.error().text()));
    auto ird = PerfReader::open(identity->maps.Events, kRingPages * pageSize, std::move(*bell));
    if (!ird.ok()) fatal(logger, fmt::format("Identity probe: {}", ird.error().text()));
    identityReader = std::move(ird).value();
    releases.emplace_back([&identityReader] { (void)identityReader->close(); });
    // From here on the identity probe tells every access, an open by its
    // file or an attempt by its name, once: the text probe's records would
    // tell the same opens again, so its rings take no more. What they took
    // meanwhile is still read.
    reader.retire();
  }
  // What each watched path names now, seen with start-up's capabilities as
  // the identity watch first resolves it.
  logWatchedPaths(*cfg, [&logger](const LogEntry& line) { logger.log(line); });

  loadHeap.reset();

  // The probe is attached and the rings are open: from here on only a ring
  // for a CPU that comes online needs a capability, and a reload reading
  // config.yaml and resolving paths the right to read and search. Dropped
  // before any thread starts, since capabilities belong to each thread; the
  // reading thread gives up the last as it starts.
  if (Status st = dropCapabilities(KeepReadSearch::kYes); !st.ok()) {
    fatal(logger, st.error().text());
  }

  RunningConfig running(*cfg, ignoredUids,
                        ConfigMaps{objs.TargetHashesMap, objs.IgnoreUidsMap, identity.get(),
                                   watch.get(), policy.get()});

  // From here on SIGINT and SIGTERM wait, blocked, until the main thread
  // takes one; the event-loop thread inherits the mask. Standard signals do
  // not queue, so at most one of each is ever pending, and the one the main
  // thread takes is the only one anybody reads.
  sigset_t sig;
  sigemptyset(&sig);
  sigaddset(&sig, SIGINT);
  sigaddset(&sig, SIGTERM);
  // SIGUSR1 asks for a health line now: blocked in every thread, so that
  // the main thread takes it, though its disposition stays SIG_IGN.
  sigaddset(&sig, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &sig, nullptr);

  // The system can refuse the event loop's thread (a cgroup's pids.max,
  // RLIMIT_NPROC, memory): a fatal start-up error like any other, not an
  // abort. The names live as long as the process, like the configuration.
  std::optional<UserCache> names;
  // The identity reader's summaries, told by its thread and, at the end, by
  // it once more before it says it is done.
  std::optional<Repeats> repeats;
  std::optional<Losses> losses;
  std::promise<void> loopDone;
  std::future<void> loopEnded = loopDone.get_future();
  // The reading thread has given up what only the main thread keeps.
  std::promise<void> loopDropped;
  std::future<void> loopReady = loopDropped.get_future();
  ReaderCpu readerCpu;
  try {
    names.emplace();
    if (identity) {
      // Always, since a reload can turn folding on; without groups it only
      // looks at an empty map now and then.
      repeats.emplace(identity->maps.Folds.fd(), identity->maps.FoldProcs.fd());
      losses.emplace(identity->maps.Lost.fd(), identity->maps.LostWhat.fd(),
                     identity->maps.LostUnknown.fd());
      const Summaries summaries{&*repeats, &*losses};
      // One thread reads both probes, so that each open's lines keep the
      // order of its records. It reads what the kernel and other processes
      // send, and holds no right beyond the rings'.
      std::thread([&, summaries, pid = *ownPid] {
        (void)dropCapabilities();
        readerCpu.starts();
        loopDropped.set_value();
        bothProbesLoop(reader, *identityReader, running.live(), logger, *names, pid, summaries,
                       [&loopDone, &readerCpu] {
                         readerCpu.ends();
                         loopDone.set_value();
                       });
      }).detach();
      std::thread(&IdentityWatch::run, watch.get()).detach();
    } else {
      std::thread([&, pid = *ownPid] {
        (void)dropCapabilities();
        readerCpu.starts();
        loopDropped.set_value();
        eventLoop(reader, running.live(), logger, *names, pid);
        readerCpu.ends();
        loopDone.set_value();
      }).detach();
    }
  } catch (const std::system_error& e) {
    // Unblocked first: a signal while the line waits on a full standard
    // error ends the process, as before signal handling.
    pthread_sigmask(SIG_UNBLOCK, &sig, nullptr);
    fatal(logger, fmt::format("Starting event loop: {}", Error::errnoText(e.code().value())));
  }

  // Nothing counts as started while the thread that reads what others
  // send still holds more than it needs.
  loopReady.wait();

  // From here on the main thread waits on standard error only with a
  // deadline: a writer blocked on it for good must not keep a signal from
  // ending the monitor.
  bool started = logger.logBefore(LogKind::Start, "Monitoring started. Ctrl+C to exit.",
                                  std::chrono::steady_clock::now() + kStartLineSlice);
  // A unit of Type=notify counts as started from here; outside a service
  // manager this does nothing. A failed notice leaves systemd to time out.
  (void)notifyServiceManager("READY=1");

  std::vector<PerfReader*> readers{&reader};
  if (identityReader) readers.push_back(identityReader.get());
  Health health(logger, std::move(readers), readerCpu);
  const auto tellHealth = [&health] {
    health.tell(std::chrono::steady_clock::now() + kStartLineSlice);
  };
  auto healthDue = std::chrono::steady_clock::now() + kHealthInterval;

  // SIGHUP reloads config.yaml, as often as it comes, and SIGUSR1 asks for
  // a health line; SIGINT and SIGTERM end the wait. The health line is due
  // every kHealthInterval from the last one.
  sigset_t waited = sig;
  sigaddset(&waited, SIGHUP);
  int signo = -1;
  while (signo < 0) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= healthDue) {
      tellHealth();
      healthDue = std::chrono::steady_clock::now() + kHealthInterval;
      continue;
    }
    auto wait = std::chrono::ceil<std::chrono::nanoseconds>(healthDue - now);
    if (!started) wait = std::min<std::chrono::nanoseconds>(wait, kStartLineSlice);
    const auto secs = std::chrono::floor<std::chrono::seconds>(wait);
    timespec slice{static_cast<time_t>(secs.count()), static_cast<long>((wait - secs).count())};
    signo = sigtimedwait(&waited, nullptr, &slice);
    if (signo < 0 && !started) {
      started = logger.flushBefore(std::chrono::steady_clock::now() + kStartLineSlice);
    }
    if (signo == SIGHUP) {
      reload(running, logger, configPath);
      signo = -1;
    } else if (signo == SIGUSR1) {
      tellHealth();
      healthDue = std::chrono::steady_clock::now() + kHealthInterval;
      signo = -1;
    }
  }

  // The rings stop being read first: what they lost that no notice told
  // (the notice comes only with a CPU's next record) is told before the
  // shutdown line. The lines queued before that go first, and nothing
  // follows it. All of it is given up at the deadline when standard error
  // takes nothing.
  const auto deadline = std::chrono::steady_clock::now() + kShutdownLineTime;
  (void)reader.close();
  for (const RingLoss& loss : reader.untoldLosses()) {
    (void)logger.logBefore(lossEntry(loss.records, loss.cpu), deadline);
  }
  if (identityReader) {
    (void)identityReader->close();
    // The reader's last summaries (the counts the kernel folded or lost
    // since it last told them) are queued before what follows: on standard
    // error they come first, and in the journal, where summaries wait
    // behind every other entry, before the shutdown line still.
    (void)loopEnded.wait_until(deadline);
    for (const RingLoss& loss : identityReader->untoldLosses()) {
      (void)logger.logBefore(lossEntry(loss.records, loss.cpu), deadline);
    }
    if (const std::uint64_t deep = identity->tooDeep(); deep != 0) {
      LogEntry line;
      line.reset(LogKind::Warning);
      line.message = fmt::format(
          "Identity probe: {} opens too deep below their file system's root to be checked "
          "against watched trees",
          deep);
      (void)logger.logBefore(line, deadline);
    }
  }
  // The last health line counts every line but the shutdown's: the reader
  // has queued its last by then.
  if (!identityReader) (void)loopEnded.wait_until(deadline);
  health.tell(deadline);
  (void)logger.logLast(LogKind::Shutdown, "Shutting down...", deadline);
  (void)notifyServiceManager("STOPPING=1");
  // The rings are read no more: the probes are detached, both at the same
  // time, since each detach waits in the kernel for a grace period and
  // under load those waits took seconds one after another (see
  // IdentityProbe::detach()). Then the releases, last registered first:
  // the probe's objects close after it is detached, and what was detached
  // here is left as it is.
  {
    const std::function<void()> detaches[] = {
        [&tp] { (void)tp->release(); },
        [&identity] {
          if (identity) (void)identity->detach();
        },
    };
    runTogether(detaches);
  }
  while (!releases.empty()) {
    releases.back()();
    releases.pop_back();
  }

  // The event-loop task ends with the process: nothing may tear down the
  // configuration or the logger under it.
  _exit(0);
}

}  // namespace
}  // namespace fam

int main(int argc, char** argv) {
  const auto line = fam::parseCommandLine(fam::Program::kMonitor, argc - 1, argv + 1);
  if (const auto status = fam::answerCommandLine(fam::Program::kMonitor, line)) return *status;
  return fam::run(line->configPath);
}
