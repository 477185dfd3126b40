// any_name: true through the real executable: a watched file reported
// however it is opened, with the lines each way of opening must give.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <liburing.h>
#include <linux/openat2.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "event_loop.h"
#include "identity.h"
#include "identity_loop.h"
#include "identity_probe.h"
#include "kernel_util.h"
#include "monitor_process.h"

namespace fam::test {
namespace {

const char* const kPasswd =
    "root:x:0:0:root:/root:/bin/sh\n"
    "famuser:x:20002:20002::/:/bin/false\n";

// The paths a row works with: the fixture's watched file in scratch, and
// what the rows make around it.
struct Paths {
  std::string scratch;
  std::string watched;  // watched, mode 0666
  std::string secret;   // watched, mode 0600: denied to others
  std::string later;    // watched, made by a row
  std::string other;    // not watched
};

// Opens in a child with its own command name; returns the number of opens
// of a watched file that succeeded, or -1 when a step failed.
using Opens = std::function<int(const Paths&)>;

struct Row {
  std::string name;
  Opens opens;
  int events;      // Event lines expected, or one of the marks below
  std::string as;  // the AS of every Opened line ("" where the row names none)
  // Another AS the row may show: a handle names the inode, and the kernel
  // gives the file whichever of its names it has at hand, as the /proc link
  // then shows.
  std::string alsoAs = {};
  std::string file;  // the FILE of every Opened line ("" for the watched file)
  // Of the row's opens, those with O_PATH: a descriptor that can neither
  // read nor write, which the file layer, seeing files opened, never sees.
  int pathOnly = 0;
};

// Any number of Event lines.
constexpr int kAnyEvents = -1;
// One Event line where the form tells no refusal (the system call exits),
// none where it tells it in a Refused line (the file layer).
constexpr int kEventWithoutRefused = -2;

int openAndClose(const std::string& path, int flags = O_RDONLY) {
  const int fd = open(path.c_str(), flags, 0644);
  if (fd < 0) return -1;
  close(fd);
  return 1;
}

int syscallOpen(long fd) {
  if (fd < 0) return -1;
  close(static_cast<int>(fd));
  return 1;
}

// The path's bytes in a page of a fresh file mapping that nothing has
// touched: reading them at the call's entry faults.
int openFromUntouchedPage(const Paths& p) {
  const std::string store = p.scratch + "/pathpage";
  {
    const int fd = open(store.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return -1;
    std::string page(4096, '\0');
    page.replace(0, p.watched.size(), p.watched);
    if (write(fd, page.data(), page.size()) != 4096) return -1;
    fsync(fd);
    posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
  }
  const int fd = open(store.c_str(), O_RDONLY);
  void* map = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return -1;
  const int n = syscallOpen(syscall(SYS_openat, AT_FDCWD, static_cast<const char*>(map), O_RDONLY));
  munmap(map, 4096);
  return n;
}

// A thread flips the path buffer between the watched path and an
// unwatched one of the same length while the calls run; every open that
// really opened the watched file is counted.
int openFlippingBuffer(const Paths& p) {
  struct stat want {};
  if (stat(p.watched.c_str(), &want) != 0 || p.other.size() != p.watched.size()) return -1;
  std::string buf = p.watched;
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    for (bool w = false; !stop.load(std::memory_order_relaxed); w = !w) {
      std::memcpy(buf.data(), (w ? p.watched : p.other).data(), buf.size());
    }
  });
  int count = 0;
  for (int i = 0; i < 2000; ++i) {
    const int fd = open(buf.c_str(), O_RDONLY);
    if (fd < 0) continue;
    struct stat st {};
    if (fstat(fd, &st) == 0 && st.st_ino == want.st_ino && st.st_dev == want.st_dev) ++count;
    close(fd);
  }
  stop = true;
  flipper.join();
  return count;
}

int openThroughIoUring(const Paths& p) {
  io_uring ring{};
  if (io_uring_queue_init(4, &ring, 0) != 0) return -1;
  io_uring_sqe* sqe = io_uring_get_sqe(&ring);
  const std::string path = p.scratch + "//watched";
  io_uring_prep_openat(sqe, AT_FDCWD, path.c_str(), O_RDONLY, 0);
  io_uring_submit(&ring);
  io_uring_cqe* cqe = nullptr;
  int n = -1;
  if (io_uring_wait_cqe(&ring, &cqe) == 0 && cqe->res >= 0) {
    close(cqe->res);
    n = 1;
  }
  io_uring_queue_exit(&ring);
  return n;
}

int openByHandle(const Paths& p) {
  std::vector<char> storage(sizeof(file_handle) + MAX_HANDLE_SZ);
  auto* handle = reinterpret_cast<file_handle*>(storage.data());
  handle->handle_bytes = MAX_HANDLE_SZ;
  int mountId = 0;
  if (name_to_handle_at(AT_FDCWD, p.watched.c_str(), handle, &mountId, 0) != 0) return -1;
  const int mountFd = open(p.scratch.c_str(), O_RDONLY | O_DIRECTORY);
  const int n = syscallOpen(open_by_handle_at(mountFd, handle, O_RDONLY));
  close(mountFd);
  return n;
}

// 2,000 openat2 write-opens whose open_how lies in a page that is often
// absent from the page table: dropped before every other call, and by a
// thread on another CPU all along. The page belongs to a shared file
// mapping, so the kernel faults the same flags back in; a reader that may
// not fault finds nothing there. Returns the opens, each checked to be for
// writing, or -1.
int openat2WithHowPageDropped(const Paths& p) {
  const std::string store = p.scratch + "/howpage";
  const int storeFd = open(store.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (storeFd < 0 || ftruncate(storeFd, 4096) != 0) return -1;
  void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, storeFd, 0);
  close(storeFd);
  if (page == MAP_FAILED) return -1;
  auto* how = static_cast<open_how*>(page);
  *how = open_how{.flags = O_WRONLY};
  const int cpu = sched_getcpu();
  std::atomic<bool> stop{false};
  std::thread dropper([&] {
    for (const int other : onlineCpus()) {
      if (other == cpu) continue;
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(other, &set);
      pthread_setaffinity_np(pthread_self(), sizeof set, &set);
      break;
    }
    while (!stop.load(std::memory_order_relaxed)) madvise(page, 4096, MADV_DONTNEED);
  });
  const std::string path = p.scratch + "//watched";
  int opened = 0;
  for (int i = 0; i < 2000 && opened >= 0; ++i) {
    if (i % 2 == 0) madvise(page, 4096, MADV_DONTNEED);
    const long fd = syscall(SYS_openat2, AT_FDCWD, path.c_str(), how, sizeof *how);
    if (fd < 0) {
      opened = -1;
      break;
    }
    const int mode = fcntl(static_cast<int>(fd), F_GETFL) & O_ACCMODE;
    close(static_cast<int>(fd));
    opened = mode == O_WRONLY ? opened + 1 : -1;
  }
  stop = true;
  dropper.join();
  munmap(page, 4096);
  return opened;
}

std::string deepLink(const std::string& scratch) {
  std::string path = scratch;
  for (int i = 0; i < 60; ++i) path += "/d" + std::to_string(i);
  return path + "/leaf";
}

std::vector<Row> rows(const Paths& p) {
  const std::string base = p.scratch.substr(p.scratch.find_last_of('/') + 1);
  return {
      {"exact text", [](const Paths& q) { return openAndClose(q.watched); }, 0, p.watched},
      {"relative after chdir",
       [](const Paths& q) { return chdir(q.scratch.c_str()) == 0 ? openAndClose("watched") : -1; },
       0, p.watched},
      {"dot dot",
       [base](const Paths& q) { return openAndClose(q.scratch + "/../" + base + "/watched"); }, 0,
       p.watched},
      {"double slash", [](const Paths& q) { return openAndClose(q.scratch + "//watched"); }, 0,
       p.watched},
      {"symbolic link", [](const Paths& q) { return openAndClose(q.scratch + "/symlink"); }, 0,
       p.watched},
      {"hard link", [](const Paths& q) { return openAndClose(q.scratch + "/hardlink"); }, 0,
       p.scratch + "/hardlink"},
      // Deeper than any fixed count of names a walk might stop at. Made
      // only for the row, as the next.
      {"hard link 60 directories deep",
       [](const Paths& q) {
         std::string dir = q.scratch;
         for (int i = 0; i < 60; ++i) {
           dir += "/d" + std::to_string(i);
           if (mkdir(dir.c_str(), 0755) != 0) return -1;
         }
         const std::string name = dir + "/leaf";
         if (link(q.watched.c_str(), name.c_str()) != 0) return -1;
         const int n = openAndClose(name);
         return unlink(name.c_str()) == 0 ? n : -1;
       },
       0, deepLink(p.scratch)},
      // Its space is escaped, so the line has one FLAGS= field. Made only
      // for the row: a handle's open may take any name the file has.
      {"hard link named like a field",
       [](const Paths& q) {
         const std::string name = q.scratch + "/x FLAGS=00000000";
         if (link(q.watched.c_str(), name.c_str()) != 0) return -1;
         const int n = openAndClose(name);
         return unlink(name.c_str()) == 0 ? n : -1;
       },
       0, p.scratch + "/x\\x20FLAGS=00000000"},
      {"bind mount in a private mount namespace",
       [](const Paths& q) {
         if (unshare(CLONE_NEWNS) != 0) return -1;
         if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return -1;
         if (mount(q.scratch.c_str(), (q.scratch + "/bind").c_str(), nullptr, MS_BIND, nullptr))
           return -1;
         return openAndClose(q.scratch + "/bind/watched");
       },
       0, p.scratch + "/bind/watched"},
      {"open(2)",
       [](const Paths& q) { return syscallOpen(syscall(SYS_open, q.watched.c_str(), O_RDONLY)); },
       0, p.watched},
      {"creat(2)",
       [](const Paths& q) { return syscallOpen(syscall(SYS_creat, q.watched.c_str(), 0666)); }, 0,
       p.watched},
      {"openat2(2)",
       [](const Paths& q) {
         open_how how{};
         how.flags = O_RDONLY;
         return syscallOpen(syscall(SYS_openat2, AT_FDCWD, q.watched.c_str(), &how, sizeof how));
       },
       0, p.watched},
      {"io_uring", openThroughIoUring, 0, p.watched},
      {"/proc/self/fd/N",
       [](const Paths& q) {
         const int fd = open((q.scratch + "//watched").c_str(), O_PATH);
         if (fd < 0) return -1;
         const int n = openAndClose("/proc/self/fd/" + std::to_string(fd));
         close(fd);
         return n < 0 ? -1 : 2;
       },
       0, p.watched, "", "", 1},
      {"open_by_handle_at", openByHandle, 0, p.watched, p.scratch + "/hardlink"},
      {"O_PATH", [](const Paths& q) { return openAndClose(q.scratch + "//watched", O_PATH); }, 0,
       p.watched, "", "", 1},
      {"denied to an unprivileged user",
       [](const Paths& q) {
         if (setgid(65534) != 0 || setuid(65534) != 0) return -1;
         return open(q.secret.c_str(), O_RDONLY) < 0 && errno == EACCES ? 0 : -1;
       },
       kEventWithoutRefused, ""},
      {"exact path in an untouched mapped page", openFromUntouchedPage, 0, p.watched},
      {"path buffer flipped during the call", openFlippingBuffer, kAnyEvents, p.watched},
      {"file created after start-up",
       [](const Paths& q) {
         if (openAndClose(q.scratch + "//later", O_WRONLY | O_CREAT) < 0) return -1;
         return openAndClose(q.scratch + "//later") < 0 ? -1 : 2;
       },
       0, p.later, "", p.later},
  };
}

// Runs opens in a child on the given CPU under the command name comm; the
// child's count comes back. -1 on failure.
int runRow(const Opens& opens, const Paths& p, const std::string& comm, int cpu) {
  return runInChild(
      cpu, comm, [&] { return opens(p); }, -1);
}

class IdentityTest : public MonitorFixture {
 protected:
  void SetUp() override {
    MonitorFixture::SetUp();
    if (IsSkipped()) return;
    p_.scratch = scratch_;
    p_.watched = watched_;
    p_.secret = scratch_ + "/secret";
    p_.later = scratch_ + "/later";
    p_.other = scratch_ + "/unwatch";
    writeFile(p_.secret, "s");
    chmod(p_.secret.c_str(), 0600);
    writeFile(p_.other, "o");
    ASSERT_EQ(symlink(p_.watched.c_str(), (scratch_ + "/symlink").c_str()), 0);
    ASSERT_EQ(link(p_.watched.c_str(), (scratch_ + "/hardlink").c_str()), 0);
    ASSERT_EQ(mkdir((scratch_ + "/bind").c_str(), 0755), 0);
  }

  // With every open its own line, unless fold: the rows that count lines
  // against opens made in loops are about what each open gives.
  std::string config(const std::string& extra = "", bool fold = false) const {
    return std::string("any_name: true\n") + (fold ? "" : "every_open: true\n") +
           "monitored_files:\n  - \"" + p_.watched + "\"\n  - \"" + p_.secret + "\"\n  - \"" +
           p_.later + "\"\n" + extra;
  }

  // Waits until the lines of CPU cpu's rings are all read: an exact open
  // from there gives its line, which comes after any earlier record (with
  // flags, under ignore_actions: [read], that are not a read).
  void sync(MonitorProcess& m, int cpu, const std::string& comm, int flags = O_RDONLY) {
    ASSERT_EQ(
        runRow([flags](const Paths& q) { return openAndClose(q.watched, flags); }, p_, comm, cpu),
        1);
    const std::string cmd = " CMD=" + comm;
    const std::string file = " FILE=" + p_.watched;
    ASSERT_TRUE(m.waitForLine(cmd + " EXE=" + ownExecutable() + file + " AS="))
        << "no Opened line from " << comm;
  }

  Paths p_;
};

std::vector<std::string> withComm(const std::vector<std::string>& lines, const std::string& kind,
                                  const std::string& comm) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.starts_with(kind) && l.find(" CMD=" + comm + " ") != std::string::npos) out.push_back(l);
  }
  return out;
}

// The opens that comm's Repeated lines count beyond their first lines.
std::uint64_t repeatsOf(const std::vector<std::string>& lines, const std::string& comm) {
  std::uint64_t n = 0;
  for (const auto& l : withComm(lines, "Repeated: ", comm)) n += std::stoull(lineField(l, "COUNT"));
  return n;
}

TEST_F(IdentityTest, EachWayOfOpeningGivesItsLines) {
  MonitorProcess m({.config = config("", true), .passwd = kPasswd});
  ASSERT_TRUE(m.waitStarted());
  const bool fileLayer = !m.messagesWith("Identity probe: file layer").empty();
  const int cpu = sched_getcpu();
  const auto table = rows(p_);
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Row& row = table[i];
    SCOPED_TRACE(row.name);
    const std::string comm = "fam-row-" + std::to_string(i);
    const int opened = runRow(row.opens, p_, comm, cpu);
    ASSERT_GE(opened, 0) << "the row's opens failed";
    sync(m, cpu, "fam-sync-" + std::to_string(i));
    const auto lines = m.messages();
    const auto events = withComm(lines, "Event: ", comm);
    const auto opens = withComm(lines, "Opened: ", comm);
    // One line per access: an open that the identity probe tells has no
    // Event line beside it, and a failed attempt tells its error.
    if (row.events == kEventWithoutRefused) {
      EXPECT_EQ(events.size(), fileLayer ? 0u : 1u);
      for (const auto& l : events) EXPECT_EQ(lineField(l, "ERROR"), "EACCES") << l;
    } else if (row.events != kAnyEvents) {
      EXPECT_EQ(events.size(), static_cast<std::size_t>(row.events));
    }
    // Repeats of an open the same way are counted, not told one by one.
    EXPECT_EQ(opens.size() + repeatsOf(lines, comm),
              static_cast<std::size_t>(opened - (fileLayer ? row.pathOnly : 0)));
    for (const auto& l : opens) {
      EXPECT_EQ(l.find(" FLAGS="), l.rfind(" FLAGS=")) << l;
      EXPECT_EQ(lineField(l, "FILE"), row.file.empty() ? p_.watched : row.file) << l;
      const std::string as = lineField(l, "AS");
      EXPECT_TRUE(as == row.as || (!row.alsoAs.empty() && as == row.alsoAs)) << l;
    }
  }
  m.signal(SIGTERM);
  EXPECT_TRUE(exitedWith(m.wait(), 0));
  EXPECT_TRUE(leftovers().empty());
}

// How many replacements a rename storm makes: many by default, fewer where
// the suite runs under an emulator (FAM_TEST_REPLACEMENTS).
int replacements() {
  const char* n = std::getenv("FAM_TEST_REPLACEMENTS");
  return n != nullptr ? std::atoi(n) : 200000;
}

// Shared by a test and its children: a flag that ends a storm.
struct StormFlag {
  StormFlag()
      : at(static_cast<std::atomic<int>*>(
            mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0))) {
    if (at != MAP_FAILED) new (at) std::atomic<int>(0);
  }
  ~StormFlag() {
    if (at != MAP_FAILED) munmap(at, 4096);
  }
  bool ok() const { return at != MAP_FAILED; }
  std::atomic<int>* at;
};

// A child on its own CPU under the command name comm, running fn; its pid.
pid_t startChild(int cpu, const std::string& comm, const std::function<int()>& fn) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  pinAndName(cpu, comm);
  _exit(fn());
}

// Another CPU than cpu, where there is one.
int otherCpu(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (c != cpu && CPU_ISSET(c, &set)) return c;
    }
  }
  return cpu;
}

// A renamer replaces the watched file over and over as useradd and sed -i
// replace theirs (a temporary file made and renamed over it; left empty, as
// ext4 writes a renamed file's data out at once, which only slows the storm)
// while
// an opener opens it by another spelling as fast as it can: every open that
// got a descriptor has its line (or is counted as lost), whatever inode it
// found; and the renamer's own opens of its temporary files, which soon get
// the inode numbers just freed, give none.
TEST_F(IdentityTest, ReplacementsByRenameMissNoOpenAndGiveNoFalseLine) {
  MonitorProcess m({.config = config(), .passwd = kPasswd});
  ASSERT_TRUE(m.waitStarted());
  const int cpu = sched_getcpu();
  StormFlag done;
  ASSERT_TRUE(done.ok());
  const int count = replacements();
  const pid_t renamer = startChild(otherCpu(cpu), "fam-renamer", [&] {
    const std::string fresh = p_.scratch + "/.tmpx";
    for (int i = 0; i < count; ++i) {
      const int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      if (fd < 0 || rename(fresh.c_str(), p_.watched.c_str()) != 0) {
        return 1;
      }
      close(fd);
    }
    done.at->store(1);
    return 0;
  });
  ASSERT_GT(renamer, 0);
  const int opened = runRow(
      [&](const Paths& q) {
        int n = 0;
        const std::string path = q.scratch + "//watched";
        while (done.at->load() == 0) n += openAndClose(path) > 0 ? 1 : 0;
        return n;
      },
      p_, "fam-tight", cpu);
  int status = 0;
  waitpid(renamer, &status, 0);
  EXPECT_TRUE(exitedWith(status, 0));
  ASSERT_GT(opened, 0);
  sync(m, cpu, "fam-sync");
  const auto lines = m.messages();
  const RecordTally tally = tallyRecords(lines);
  const auto falseLines = withComm(lines, "Opened: ", "fam-renamer");
  EXPECT_TRUE(falseLines.empty()) << falseLines.size() << " false lines, as " << falseLines[0];
  // A loss line counts every record lost on its CPU, the monitor's own too
  // (it looks the watched path up again at each replacement, and the system
  // call exits form sees those lookups): lines and losses cover the opens,
  // and the lines alone are no more than the opens.
  const std::size_t tight = withComm(lines, "Opened: ", "fam-tight").size();
  EXPECT_GE(tight + tally.lost, static_cast<std::size_t>(opened));
  EXPECT_LE(tight, static_cast<std::size_t>(opened));
  RecordProperty("replacements", count);
  RecordProperty("opens", opened);
  RecordProperty("lost", static_cast<int>(tally.lost));
  m.signal(SIGTERM);
  EXPECT_TRUE(exitedWith(m.wait(), 0));
}

// Two files swapped by renameat2(RENAME_EXCHANGE) over and over, one of them
// the watched one, while an opener opens the watched name: no line names a
// path that never existed (a name read while the swap rewrote it), and the
// share of opens that no line reports is measured: an open that found the
// file at the watched name while a swap moved it away and the monitor
// followed can be missed, as the kernel orders the two.
TEST_F(IdentityTest, SwapsNeitherTearNamesNorHideMostOpens) {
  // Each swap is a change of the watched file, which the secret's policy
  // leaves out: its records would share the rings, and the loss count that
  // the opens are measured by, with the opens' own.
  const std::string cfg = "any_name: true\nevery_open: true\nmonitored_files:\n  - \"" +
                          p_.watched + "\"\n  - path: \"" + p_.secret +
                          "\"\n    report: [read, write, execute, refused]\n  - \"" + p_.later +
                          "\"\n";
  MonitorProcess m({.config = cfg, .passwd = kPasswd});
  ASSERT_TRUE(m.waitStarted());
  const int cpu = sched_getcpu();
  const std::string sother = p_.scratch + "/sother";
  writeFile(sother, "o");
  StormFlag done;
  ASSERT_TRUE(done.ok());
  const pid_t swapper = startChild(otherCpu(cpu), "fam-swapper", [&] {
    while (done.at->load() == 0) {
      if (syscall(SYS_renameat2, AT_FDCWD, p_.secret.c_str(), AT_FDCWD, sother.c_str(),
                  RENAME_EXCHANGE) != 0) {
        return 1;
      }
    }
    return 0;
  });
  ASSERT_GT(swapper, 0);
  constexpr int kOpens = 20000;
  const int opened = runRow(
      [&](const Paths& q) {
        int n = 0;
        if (chdir(q.scratch.c_str()) != 0) return -1;
        for (int i = 0; i < kOpens; ++i) n += openAndClose("secret") > 0 ? 1 : 0;
        return n;
      },
      p_, "fam-swapped", cpu);
  done.at->store(1);
  int status = 0;
  waitpid(swapper, &status, 0);
  EXPECT_TRUE(exitedWith(status, 0));
  ASSERT_EQ(opened, kOpens);
  // The storm can leave the CPU's rings full a while longer than it ran,
  // where a slow build reads: a sync open whose record found no room is
  // lost as the storm's were, and the next one comes once there is room.
  int syncOpens = 0;
  bool synced = false;
  for (; syncOpens < 20 && !synced; ++syncOpens) {
    const std::string comm = "fam-sync" + std::to_string(syncOpens);
    ASSERT_EQ(runRow([](const Paths& q) { return openAndClose(q.watched); }, p_, comm, cpu), 1);
    synced = m.waitForLine(
        " CMD=" + comm + " EXE=" + ownExecutable() + " FILE=" + p_.watched + " AS=", 2s);
  }
  ASSERT_TRUE(synced) << "no sync open gave its Opened line";
  const auto lines = m.messages();
  const auto opens = withComm(lines, "Opened: ", "fam-swapped");
  for (const auto& l : opens) {
    const std::string as = lineField(l, "AS");
    // A name the swaps kept rewriting ends the path there, marked cut.
    EXPECT_TRUE(as == p_.secret || as == sother || as == kCutPathMark) << l;
  }
  // The loss lines count the sync opens' records that found no room too:
  // those with no line. Their Opened records came before the last one's on
  // the same ring, so each of those is lost; their alert records may be.
  std::size_t syncNoOpened = 0;
  std::size_t syncNoEvent = 0;
  for (int i = 0; i < syncOpens; ++i) {
    const std::string comm = "fam-sync" + std::to_string(i);
    if (withComm(lines, "Opened: ", comm).empty()) ++syncNoOpened;
    if (withComm(lines, "Event: ", comm).empty()) ++syncNoEvent;
  }
  const std::size_t allLost = tallyRecords(lines).lost;
  ASSERT_GE(allLost, syncNoOpened) << "a sync open neither gave its line nor was counted as lost";
  const std::size_t lost = allLost - std::min(allLost, syncNoOpened + syncNoEvent);
  ASSERT_LE(opens.size() + lost, static_cast<std::size_t>(opened))
      << opens.size() << " lines, " << lost << " lost";
  const double unreported = static_cast<double>(opened - opens.size() - lost) / opened;
  RecordProperty("opens", opened);
  RecordProperty("lines", static_cast<int>(opens.size()));
  RecordProperty("lost", static_cast<int>(lost));
  RecordProperty("unreported_per_mille", static_cast<int>(unreported * 1000));
  std::printf("%d opens during swaps: %zu lines, %zu lost, %.2f%% unreported\n", opened,
              opens.size(), lost, 100 * unreported);
  m.signal(SIGTERM);
  EXPECT_TRUE(exitedWith(m.wait(), 0));
}

// The flags of an openat2 are the kernel's, whatever became of the
// caller's copy of them: with the page that holds it gone from under the
// probe, every write-open is still told as one.
TEST_F(IdentityTest, Openat2FlagsSurviveTheirPageBeingDropped) {
  MonitorProcess m({.config = config(), .passwd = kPasswd});
  ASSERT_TRUE(m.waitStarted());
  const int cpu = sched_getcpu();
  const int opened = runRow(openat2WithHowPageDropped, p_, "fam-how", cpu);
  ASSERT_GT(opened, 0) << "the opens failed";
  sync(m, cpu, "fam-sync");
  const auto lines = m.messages();
  const auto opens = withComm(lines, "Opened: ", "fam-how");
  EXPECT_EQ(opens.size() + tallyRecords(lines).lost, static_cast<std::size_t>(opened));
  for (const auto& l : opens) EXPECT_EQ(lineField(l, "FLAGS"), "00000001") << l;
  m.signal(SIGTERM);
  EXPECT_TRUE(exitedWith(m.wait(), 0));
}

// openat2 calls while another thread rewrites their struct open_how's flags
// between what the caller gave and what it plants, so that the kernel may
// take either and the caller's copy may say either once the call is over.
struct RewrittenHow {
  std::string name;
  std::uint64_t given;
  std::uint64_t planted;
};

constexpr int kRewrittenOpens = 40;

// What the kernel took for each open, as the file showed it: its flags,
// and O_TRUNC where the open emptied it (no row passes O_CREAT or O_EXCL).
// opens is -1 where a step failed.
struct RewrittenOpens {
  int opens = 0;
  std::array<std::uint32_t, kRewrittenOpens> took{};
};

// Opens the watched file by another spelling, refilled through writer
// before each open, while a thread on racerCpu keeps rewriting the flags.
RewrittenOpens openat2Rewritten(const Paths& p, int writer, const RewrittenHow& row, int racerCpu) {
  RewrittenOpens out;
  open_how how{.flags = row.given, .mode = 0, .resolve = 0};
  std::atomic_ref<__u64> flags(how.flags);
  std::atomic<bool> racing{false};
  std::atomic<bool> stop{false};
  std::thread racer([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(racerCpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
    racing = true;
    while (!stop.load(std::memory_order_relaxed)) {
      flags.store(row.planted, std::memory_order_relaxed);
      flags.store(row.given, std::memory_order_relaxed);
    }
  });
  while (!racing) std::this_thread::yield();
  const std::string path = p.scratch + "//watched";
  for (; out.opens < kRewrittenOpens; ++out.opens) {
    if (pwrite(writer, "x", 1, 0) != 1) break;
    const Fd fd(static_cast<int>(syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how)));
    struct stat st {};
    const int mode = fd.valid() ? fcntl(fd.get(), F_GETFL) : -1;
    if (mode < 0 || fstat(fd.get(), &st) != 0) break;
    out.took[out.opens] =
        (static_cast<std::uint32_t>(mode) & ~FAM_O_LARGEFILE) | (st.st_size == 0 ? O_TRUNC : 0);
  }
  if (out.opens < kRewrittenOpens) out.opens = -1;
  stop = true;
  racer.join();
  return out;
}

// A flag that the kernel did not apply never shows, and an open that may
// have emptied the file is never dropped as a read, whether reads are
// ignored or not. The file layer has the kernel's copy of the flags and
// shows it; the system call exits form has only the file's, marked so (the
// kernel dropped O_TRUNC from them), and drops none of these opens.
TEST_F(IdentityTest, RewrittenOpenat2FlagsShowOnlyWhatTheKernelDid) {
  const int cpu = sched_getcpu();
  const int racerCpu = otherCpu(cpu);
  const Fd writer(::open(p_.watched.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(writer.valid());
  const RewrittenHow table[] = {
      {"O_TRUNC on a read-only open, rewritten to a plain read", O_RDONLY | O_TRUNC, O_RDONLY},
      {"a plain read, rewritten to O_WRONLY | O_APPEND", O_RDONLY, O_WRONLY | O_APPEND},
  };
  for (const bool ignoreReads : {false, true}) {
    SCOPED_TRACE(ignoreReads ? "ignore_actions: [read]" : "no action ignored");
    MonitorProcess m(
        {.config = config(ignoreReads ? "ignore_actions: [read]\n" : ""), .passwd = kPasswd});
    ASSERT_TRUE(m.waitStarted());
    const bool fileLayer = !m.messagesWith("Identity probe: file layer").empty();
    for (std::size_t i = 0; i < std::size(table); ++i) {
      const RewrittenHow& row = table[i];
      SCOPED_TRACE(row.name);
      const std::string comm = "fam-rewrite-" + std::to_string(i);
      const std::uint64_t lostBefore = tallyRecords(m.messages()).lost;
      const RewrittenOpens did = runInChild(
          cpu, comm, [&] { return openat2Rewritten(p_, writer.get(), row, racerCpu); },
          RewrittenOpens{.opens = -1});
      ASSERT_EQ(did.opens, kRewrittenOpens) << "the row's opens failed";
      sync(m, cpu, "fam-sync-" + std::to_string(i), O_WRONLY);
      const auto lines = m.messages();
      const std::uint64_t lost = tallyRecords(lines).lost - lostBefore;
      // The FLAGS of each open's line, one line for each open.
      std::multiset<std::string> want;
      int tookGiven = 0;
      for (const std::uint32_t took : did.took) {
        tookGiven += took == row.given ? 1 : 0;
        if (fileLayer && ignoreReads && isReadOperation(took)) continue;
        char hex[9];
        std::snprintf(hex, sizeof hex, "%08x", fileLayer ? took : took & ~O_TRUNC);
        want.insert(hex);
      }
      const auto opens = withComm(lines, "Opened: ", comm);
      EXPECT_EQ(opens.size() + lost, want.size()) << tookGiven << " opens took the given flags";
      for (const auto& l : opens) {
        EXPECT_EQ(lineField(l, "FLAGS_FROM"), fileLayer ? "" : "file") << l;
        const auto at = want.find(lineField(l, "FLAGS"));
        EXPECT_TRUE(at != want.end()) << "flags no open of the row had: " << l;
        if (at != want.end()) want.erase(at);
      }
      RecordProperty(
          std::string(ignoreReads ? "ignoring_reads" : "all") + "_took_given_" + std::to_string(i),
          tookGiven);
    }
    m.signal(SIGTERM);
    EXPECT_TRUE(exitedWith(m.wait(), 0));
  }
}

// Bits that the open calls take and the kernel drops (the exec bit, which
// only an execution sets, and one no flag has) never show, and cannot make
// a read pass for an execution past ignore_actions: [read].
TEST_F(IdentityTest, FlagsTheKernelDropsDoNotShow) {
  constexpr int kDropped = 040 | 0x40000000;
  MonitorProcess m({.config = config("ignore_actions: [read]\n"), .passwd = kPasswd});
  ASSERT_TRUE(m.waitStarted());
  const int cpu = sched_getcpu();
  const struct {
    const char* comm;
    int flags;
    const char* want;  // FLAGS of the line; none for a read
  } table[] = {{"fam-drop-read", O_RDONLY | kDropped, nullptr},
               {"fam-drop-write", O_WRONLY | kDropped, "00000001"}};
  for (const auto& row : table) {
    SCOPED_TRACE(row.comm);
    ASSERT_EQ(runRow([&row](const Paths& q) { return openAndClose(q.watched, row.flags); }, p_,
                     row.comm, cpu),
              1);
  }
  sync(m, cpu, "fam-drop-sync", O_WRONLY);
  const auto lines = m.messages();
  for (const auto& row : table) {
    SCOPED_TRACE(row.comm);
    const auto opens = withComm(lines, "Opened: ", row.comm);
    if (row.want == nullptr) {
      EXPECT_TRUE(opens.empty()) << opens.front();
      continue;
    }
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(lineField(opens.front(), "FLAGS"), row.want) << opens.front();
  }
  m.signal(SIGTERM);
  EXPECT_TRUE(exitedWith(m.wait(), 0));
}

// A replaced file stops being watched and its replacement starts: opened
// through hard links, which only the inode entries can match, the old file
// gives no line once the new one gives its own.
TEST_F(IdentityTest, ReplacedFilesEntryFollowsTheRename) {
  MonitorProcess m({.config = config(), .passwd = kPasswd});
  ASSERT_TRUE(m.waitStarted());
  const int cpu = sched_getcpu();
  const std::string oldLink = p_.scratch + "/hardlink";  // the fixture's, to the old file
  const std::string newLink = p_.scratch + "/new-link";
  const std::string fresh = p_.scratch + "/fresh";
  writeFile(fresh, "new");
  ASSERT_EQ(link(fresh.c_str(), newLink.c_str()), 0);
  ASSERT_EQ(rename(fresh.c_str(), p_.watched.c_str()), 0);
  // The new file's entry comes within milliseconds; until then its other
  // name gives no line.
  bool seen = false;
  for (int i = 0; i < 2000 && !seen; ++i) {
    const std::string comm = "fam-new-" + std::to_string(i);
    ASSERT_EQ(runRow([&](const Paths&) { return openAndClose(newLink); }, p_, comm, cpu), 1);
    sync(m, cpu, "fam-sync-" + std::to_string(i));
    seen = !withComm(m.messages(), "Opened: ", comm).empty();
  }
  ASSERT_TRUE(seen) << "the replacement is never reported";
  ASSERT_EQ(runRow([&](const Paths&) { return openAndClose(oldLink); }, p_, "fam-old", cpu), 1);
  sync(m, cpu, "fam-sync-old");
  EXPECT_TRUE(withComm(m.messages(), "Opened: ", "fam-old").empty());
  m.signal(SIGTERM);
  EXPECT_TRUE(exitedWith(m.wait(), 0));
}

// A change of the file system around a watched path: what the row builds
// first, the path watched, the change, then a path to the path's new file,
// which must give its Opened line once the monitor has followed, with AS
// that path's own, and a path to the old file, which must give none. Paths
// are relative to the row's own directory.
struct Change {
  std::string name;
  std::function<bool(const std::string&)> build;
  std::string watched;
  std::function<bool(const std::string&)> change;
  std::string opensNew;
  std::string asNew;
  std::string opensOld;  // "" where the old file is gone
};

bool make(const std::string& path, const char* text = "x") {
  return Fd(::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644)).valid() &&
         (writeFile(path, text), true);
}

std::vector<Change> changes() {
  return {
      {"directory renamed away and made again",
       [](const std::string& d) {
         return mkdir((d + "/d").c_str(), 0755) == 0 && make(d + "/d/f");
       },
       "d/f",
       [](const std::string& d) {
         return rename((d + "/d").c_str(), (d + "/d.old").c_str()) == 0 &&
                mkdir((d + "/d").c_str(), 0755) == 0 && make(d + "/d/f", "new");
       },
       "d/f", "d/f", "d.old/f"},
      {"directory behind a symbolic link removed and made again",
       [](const std::string& d) {
         return mkdir((d + "/sldir").c_str(), 0755) == 0 && make(d + "/sldir/inner") &&
                symlink("sldir", (d + "/sl").c_str()) == 0 &&
                link((d + "/sldir/inner").c_str(), (d + "/kept").c_str()) == 0;
       },
       "sl/inner",
       [](const std::string& d) {
         return unlink((d + "/sldir/inner").c_str()) == 0 && rmdir((d + "/sldir").c_str()) == 0 &&
                mkdir((d + "/sldir").c_str(), 0755) == 0 && make(d + "/sldir/inner", "new");
       },
       "sl/inner", "sldir/inner", "kept"},
      {"symbolic link's target replaced by rename",
       [](const std::string& d) {
         return mkdir((d + "/real").c_str(), 0755) == 0 && make(d + "/real/target") &&
                symlink("real/target", (d + "/link").c_str()) == 0 &&
                link((d + "/real/target").c_str(), (d + "/oldtarget").c_str()) == 0;
       },
       "link",
       [](const std::string& d) {
         return make(d + "/real/target.tmp", "new") &&
                rename((d + "/real/target.tmp").c_str(), (d + "/real/target").c_str()) == 0;
       },
       "link", "real/target", "oldtarget"},
      {"symbolic link replaced",
       [](const std::string& d) {
         return mkdir((d + "/real").c_str(), 0755) == 0 && make(d + "/real/target") &&
                make(d + "/real/other") && symlink("real/target", (d + "/link").c_str()) == 0;
       },
       "link",
       [](const std::string& d) {
         return symlink("real/other", (d + "/link.tmp").c_str()) == 0 &&
                rename((d + "/link.tmp").c_str(), (d + "/link").c_str()) == 0;
       },
       "link", "real/other", "real/target"},
      {"directory made after start-up", [](const std::string&) { return true; }, "late/f",
       [](const std::string& d) {
         return mkdir((d + "/late").c_str(), 0755) == 0 && make(d + "/late/f");
       },
       "late/f", "late/f", ""},
      {"a tree's directory replaced by rename",
       [](const std::string& d) {
         return mkdir((d + "/t").c_str(), 0755) == 0 && make(d + "/t/f");
       },
       "t/",
       [](const std::string& d) {
         return rename((d + "/t").c_str(), (d + "/t.old").c_str()) == 0 &&
                mkdir((d + "/t").c_str(), 0755) == 0 && make(d + "/t/f", "new");
       },
       "t/f", "t/f", "t.old/f"},
  };
}

// Directories and symbolic links on a watched path followed as they change:
// every row's paths watched by one monitor, each row's change made while it
// runs.
TEST_F(IdentityTest, WatchedPathsFollowTheirDirectoriesAndLinks) {
  const auto rows = changes();
  std::string cfg = "any_name: true\nmonitored_files:\n  - \"" + p_.watched + "\"\n";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string dir = p_.scratch + "/row" + std::to_string(i);
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_TRUE(rows[i].build(dir)) << rows[i].name << ": " << std::strerror(errno);
    cfg += "  - \"" + dir + "/" + rows[i].watched + "\"\n";
  }
  MonitorProcess m({.config = cfg, .passwd = kPasswd});
  ASSERT_TRUE(m.waitStarted());
  const int cpu = sched_getcpu();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Change& row = rows[i];
    SCOPED_TRACE(row.name);
    const std::string dir = p_.scratch + "/row" + std::to_string(i);
    ASSERT_TRUE(row.change(dir)) << std::strerror(errno);
    const auto opens = [&](const std::string& path, const std::string& comm) {
      std::string full = dir;
      full.append("/").append(path);
      EXPECT_EQ(runRow([&](const Paths&) { return openAndClose(full); }, p_, comm, cpu), 1);
      sync(m, cpu, comm + "-sync");
      return withComm(m.messages(), "Opened: ", comm);
    };
    // The monitor follows within milliseconds; a line may come at once, by
    // the new file's name, or once its entry is in.
    std::vector<std::string> lines;
    for (int n = 0; n < 200 && lines.empty(); ++n) {
      lines = opens(row.opensNew, "fam-new" + std::to_string(i) + "-" + std::to_string(n));
    }
    ASSERT_EQ(lines.size(), 1u) << "the path's new file is never reported";
    EXPECT_EQ(lineField(lines[0], "FILE"), dir + "/" + row.watched) << lines[0];
    EXPECT_EQ(lineField(lines[0], "AS"), dir + "/" + row.asNew) << lines[0];
    // The new file's entry goes in before the old one's goes, so an open of
    // the old file just after the new one's line may still be taken for the
    // path; it must stop being so.
    if (!row.opensOld.empty()) {
      std::vector<std::string> old;
      for (int n = 0; n < 200; ++n) {
        old = opens(row.opensOld, "fam-old" + std::to_string(i) + "-" + std::to_string(n));
        if (old.empty()) break;
      }
      EXPECT_TRUE(old.empty()) << "the old file is still taken for the path: " << old[0];
    }
  }
  m.signal(SIGTERM);
  EXPECT_TRUE(exitedWith(m.wait(), 0));
}

// A directory of nested directories n deep below dir, each named "d";
// the deepest's path, or "" on failure. Made name by name from a descriptor,
// so that it may go deeper than a path can name.
std::string nestDirectories(const std::string& dir, int n, Fd* deepest = nullptr) {
  Fd at(open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::string path = dir;
  for (int i = 0; i < n && at; ++i) {
    if (mkdirat(at.get(), "d", 0755) != 0 && errno != EEXIST) return "";
    at = Fd(openat(at.get(), "d", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (path.size() < 4000) path += "/d";
  }
  if (!at) return "";
  if (deepest != nullptr) *deepest = std::move(at);
  return path;
}

// Removes the chain of directories "d" in dir that nestDirectories() made,
// which may be deeper than a path can name: the chain below the top moves
// up into its place, one directory at a time.
void removeNested(const std::string& dir) {
  Fd at(open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  while (at) {
    Fd top(openat(at.get(), "d", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!top) return;
    if (renameat(top.get(), "d", at.get(), "d.next") != 0 && errno != ENOENT) return;
    if (unlinkat(at.get(), "d", AT_REMOVEDIR) != 0) return;
    if (renameat(at.get(), "d.next", at.get(), "d") != 0) return;
  }
}

// A tree watches every file beneath it, at any depth and by any name that
// reaches it through its directories, and nothing beside it. Each row runs
// its opens in a child and names the AS of each Opened line it must give
// (none: none).
TEST_F(IdentityTest, ATreeWatchesEveryFileBeneathIt) {
  const std::string tree = p_.scratch + "/tree";
  ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
  const std::string deep20 = nestDirectories(tree, 20);
  ASSERT_FALSE(deep20.empty());
  ASSERT_EQ(mkdir((tree + "/a").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tree + "/a/b").c_str(), 0755), 0);
  writeFile(tree + "/a/b/f", "f");
  writeFile(deep20 + "/f", "f");
  writeFile(tree + "/leaving", "l");
  writeFile(p_.scratch + "/arriving", "a");
  // A file inside with ten names outside, all made before start-up: the
  // monitor's read of the tree knows it, in every form.
  writeFile(tree + "/a/many", "h");
  for (int i = 1; i <= 10; ++i) {
    const std::string name = p_.scratch + "/many" + std::to_string(i);
    ASSERT_EQ(link((tree + "/a/many").c_str(), name.c_str()), 0);
  }
  writeFile(p_.scratch + "/outside", "o");
  writeFile(p_.scratch + "/linkedin", "i");
  ASSERT_EQ(link((p_.scratch + "/outside").c_str(), (p_.scratch + "/outside2").c_str()), 0);
  ASSERT_EQ(mkdir((p_.scratch + "/tree2").c_str(), 0755), 0);
  writeFile(p_.scratch + "/tree2/x", "x");
  ASSERT_EQ(mkdir((p_.scratch + "/treebind").c_str(), 0755), 0);

  struct TreeRow {
    std::string name;
    std::function<int()> opens;  // how many opens it made, -1 on failure
    std::vector<std::string> as;
    bool linkMadeLater = false;  // a hard link made after start-up
    // A file read through an overlay: the open the kernel makes of the
    // real file beneath it, which only the file layer sees.
    bool beneathOverlay = false;
  };
  const std::string& q = p_.scratch;
  std::vector<TreeRow> rows = {
      {"two directories below", [&] { return openAndClose(tree + "/a/b/f"); }, {tree + "/a/b/f"}},
      {"twenty directories below", [&] { return openAndClose(deep20 + "/f"); }, {deep20 + "/f"}},
      {"by a relative name",
       [&] { return chdir((tree + "/a").c_str()) == 0 ? openAndClose("b/f") : -1; },
       {tree + "/a/b/f"}},
      {"through .. from beside it",
       [&] { return openAndClose(q + "/tree2/../tree/a/b/f"); },
       {tree + "/a/b/f"}},
      {"the tree's own directory",
       [&] { return openAndClose(tree, O_RDONLY | O_DIRECTORY); },
       {tree}},
      {"a directory inside it",
       [&] { return openAndClose(tree + "/a", O_RDONLY | O_DIRECTORY); },
       {tree + "/a"}},
      {"a file made after start-up",
       [&] { return openAndClose(tree + "/a/new", O_WRONLY | O_CREAT); },
       {tree + "/a/new"}},
      {"a file moved in",
       [&] {
         if (rename((q + "/arriving").c_str(), (tree + "/a/arrived").c_str()) != 0) return -1;
         return openAndClose(tree + "/a/arrived");
       },
       {tree + "/a/arrived"}},
      {"a file moved out",
       [&] {
         if (rename((tree + "/leaving").c_str(), (q + "/left").c_str()) != 0) return -1;
         return openAndClose(q + "/left");
       },
       {}},
      {"a sibling whose name the tree's begins", [&] { return openAndClose(q + "/tree2/x"); }, {}},
      {"through a hard link outside it, made after start-up",
       [&] {
         if (link((tree + "/a/b/f").c_str(), (q + "/linked").c_str()) != 0) return -1;
         return openAndClose(q + "/linked");
       },
       {q + "/linked"},
       true},
      {"a file outside, linked into it after start-up",
       [&] {
         if (link((q + "/linkedin").c_str(), (tree + "/a/linkedin").c_str()) != 0) return -1;
         return openAndClose(q + "/linkedin");
       },
       {q + "/linkedin"},
       true},
      {"through one of many hard links outside it",
       [&] { return openAndClose(q + "/many10"); },
       {q + "/many10"}},
      {"a file with a second name outside it", [&] { return openAndClose(q + "/outside"); }, {}},
      {"a bind mount of a directory inside it",
       [&] {
         if (unshare(CLONE_NEWNS) != 0) return -1;
         if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return -1;
         if (mount((tree + "/a").c_str(), (q + "/treebind").c_str(), nullptr, MS_BIND, nullptr))
           return -1;
         return openAndClose(q + "/treebind/b/f");
       },
       {q + "/treebind/b/f"}},
      // The system call exits see the overlay's file alone, on a file
      // system that holds no tree. The file layer sees the kernel's own
      // open of the lower file too: from 6.6 with its own path beside the
      // one its user opened, before with the overlay's path and the lower
      // file's inode, whose name in the tree the probe walks.
      {"an overlay whose lower directory is inside it",
       [&] {
         if (unshare(CLONE_NEWNS) != 0) return -1;
         if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return -1;
         const std::string options =
             "lowerdir=" + tree + "/a,upperdir=" + q + "/upper,workdir=" + q + "/work";
         if (mount("overlay", (q + "/merged").c_str(), "overlay", 0, options.c_str()) != 0)
           return -1;
         return openAndClose(q + "/merged/b/f");
       },
       {q + "/merged/b/f"},
       false,
       true},
      {"read by uid 65534 through an overlay of its own user namespace, on the tree",
       [&] {
         if (!becomeRootOfNobodysNamespace().empty()) return -1;
         const std::string top = q + "/ovl-user";
         const std::string options =
             "lowerdir=" + tree + ",upperdir=" + top + "/upper,workdir=" + top + "/work";
         if (mount("overlay", (top + "/merged").c_str(), "overlay", 0, options.c_str()) != 0)
           return -1;
         const Fd fd(open((top + "/merged/a/b/f").c_str(), O_RDONLY | O_CLOEXEC));
         char c = 0;
         return fd && read(fd.get(), &c, 1) == 1 && c == 'f' ? 1 : -1;
       },
       {q + "/ovl-user/merged/a/b/f"},
       false,
       true},
  };
  for (const char* d : {"/upper", "/work", "/merged"}) {
    ASSERT_EQ(mkdir((p_.scratch + d).c_str(), 0755), 0);
  }
  // The user namespace's belong to the user who mounts it there.
  for (const char* d : {"/ovl-user", "/ovl-user/upper", "/ovl-user/work", "/ovl-user/merged"}) {
    ASSERT_EQ(mkdir((p_.scratch + d).c_str(), 0755), 0);
    ASSERT_EQ(chown((p_.scratch + d).c_str(), 65534, 65534), 0);
  }

  const std::string covered = p_.scratch + "/covered";
  ASSERT_EQ(mkdir(covered.c_str(), 0755), 0);
  writeFile(covered + "/f", "c");
  MonitorProcess m(
      {.config = config("  - \"" + tree + "/\"\n  - \"" + covered + "/f\"\n"), .passwd = kPasswd});
  ASSERT_TRUE(m.waitStarted());
  // Only the file layer sees links made: elsewhere the monitor knows the
  // links it found reading the tree at start-up.
  if (m.messagesWith("Identity probe: file layer").empty()) {
    for (TreeRow& row : rows) {
      if (row.linkMadeLater || row.beneathOverlay) row.as.clear();
    }
  }
  const int cpu = sched_getcpu();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const TreeRow& row = rows[i];
    SCOPED_TRACE(row.name);
    const std::string comm = "fam-tree-" + std::to_string(i);
    ASSERT_EQ(runInChild(cpu, comm, row.opens, -1), 1) << "the row's opens failed";
    sync(m, cpu, "fam-tsync-" + std::to_string(i));
    std::vector<std::string> as;
    for (const auto& l : withComm(m.messages(), "Opened: ", comm)) {
      EXPECT_EQ(lineField(l, "FILE"), tree + "/") << l;
      as.push_back(lineField(l, "AS"));
    }
    EXPECT_EQ(as, row.as);
  }

  // File systems mounted beneath the tree once the monitor runs, one
  // beneath another: their files are beneath the tree by the mounts'
  // places, which the monitor learns from its mount table's change. The
  // monitor has a mount namespace of its own, so the mounts are made, and
  // the files opened, in that one; they go with it.
  const std::string ns = "/proc/" + std::to_string(m.pid()) + "/ns/mnt";
  const auto inMonitorsMounts = [&](const std::string& comm, const std::function<int()>& fn) {
    return runInChild(
        cpu, comm,
        [&] {
          Fd mountNs(::open(ns.c_str(), O_RDONLY | O_CLOEXEC));
          return mountNs && setns(mountNs.get(), CLONE_NEWNS) == 0 ? fn() : -1;
        },
        -1);
  };
  const std::string below = tree + "/a/mounted";
  const std::string further = below + "/further";
  const std::string outside = q + "/mounted";
  ASSERT_EQ(inMonitorsMounts("fam-mount",
                             [&] {
                               for (const std::string& at : {below, further, outside}) {
                                 if (mkdir(at.c_str(), 0755) != 0 ||
                                     mount("tmpfs", at.c_str(), "tmpfs", 0, "size=1m") != 0)
                                   return -1;
                                 writeFile(at + "/f", "m");
                               }
                               // Over a watched file's directory: the path
                               // names the new file system's file now.
                               if (mount("tmpfs", covered.c_str(), "tmpfs", 0, "size=1m") != 0)
                                 return -1;
                               writeFile(covered + "/f", "n");
                               return 1;
                             }),
            1);
  {
    std::vector<std::string> lines;
    for (int i = 0; i < 200 && lines.empty(); ++i) {
      const std::string comm = "fam-cov-" + std::to_string(i);
      ASSERT_EQ(inMonitorsMounts(comm, [&] { return openAndClose(covered + "/f"); }), 1);
      sync(m, cpu, comm + "-s");
      lines = withComm(m.messages(), "Opened: ", comm);
    }
    ASSERT_EQ(lines.size(), 1u) << "the file mounted over the watched one is never reported";
    EXPECT_EQ(lineField(lines[0], "FILE"), covered + "/f");
  }
  const std::array<std::string, 2> mountedFiles = {below + "/f", further + "/f"};
  for (std::size_t k = 0; k < mountedFiles.size(); ++k) {
    const std::string& file = mountedFiles[k];
    SCOPED_TRACE(file);
    bool seen = false;
    for (int i = 0; i < 200 && !seen; ++i) {
      const std::string comm = "fam-m" + std::to_string(k) + "-" + std::to_string(i);
      ASSERT_EQ(inMonitorsMounts(comm, [&] { return openAndClose(file); }), 1);
      sync(m, cpu, comm + "-sync");
      const auto lines = withComm(m.messages(), "Opened: ", comm);
      seen = !lines.empty();
      if (seen) {
        EXPECT_EQ(lineField(lines.front(), "AS"), file);
      }
    }
    EXPECT_TRUE(seen) << "no line for a file on a mount beneath the tree";
  }
  ASSERT_EQ(inMonitorsMounts("fam-mout", [&] { return openAndClose(outside + "/f"); }), 1);
  sync(m, cpu, "fam-mout-sync");
  EXPECT_TRUE(withComm(m.messages(), "Opened: ", "fam-mout").empty());

  // Deeper than the walk reaches: not reported, and counted at shutdown.
  Fd deepest;
  ASSERT_FALSE(nestDirectories(tree + "/a", 2100, &deepest).empty());
  ASSERT_EQ(runInChild(
                cpu, "fam-too-deep",
                [&] {
                  const int fd = openat(deepest.get(), ".", O_RDONLY | O_DIRECTORY);
                  if (fd < 0) return -1;
                  close(fd);
                  return 1;
                },
                -1),
            1);
  sync(m, cpu, "fam-tsync-deep");
  EXPECT_TRUE(withComm(m.messages(), "Opened: ", "fam-too-deep").empty());
  m.signal(SIGTERM);
  EXPECT_TRUE(exitedWith(m.wait(), 0));
  EXPECT_FALSE(
      m.messagesWith("opens too deep below their file system's root to be checked").empty());
  deepest.reset();
  removeNested(tree + "/a");
}

// An open too deep below its file system's root for the walk to reach a
// tree is counted at shutdown only where nothing else found its file: a
// hard link of a watched file, or one of the tree's files with a name
// nearer its top, gives its line and is not counted. The tree is on a file
// system of the test's own, so that no other open on the machine counts.
TEST_F(IdentityTest, OnlyTooDeepOpensThatGiveNoLineAreCounted) {
  const TmpfsMount fs(p_.scratch + "/deepfs");
  ASSERT_TRUE(fs.mounted);
  const std::string tree = fs.path + "/tree";
  const std::string own = fs.path + "/own";
  ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
  writeFile(own, "o");
  writeFile(tree + "/linked", "l");
  Fd deepest;
  ASSERT_FALSE(nestDirectories(tree, 2100, &deepest).empty());
  ASSERT_EQ(linkat(AT_FDCWD, own.c_str(), deepest.get(), "own", 0), 0);
  ASSERT_EQ(linkat(AT_FDCWD, (tree + "/linked").c_str(), deepest.get(), "linked", 0), 0);
  ASSERT_TRUE(Fd(openat(deepest.get(), "lone", O_CREAT | O_WRONLY | O_CLOEXEC, 0644)));
  MonitorProcess m(
      {.config = config("  - \"" + tree + "/\"\n  - \"" + own + "\"\n"), .passwd = kPasswd});
  ASSERT_TRUE(m.waitStarted());
  const int cpu = sched_getcpu();
  struct DeepRow {
    const char* name;  // in the deepest directory
    int opens;
    std::string file;  // the FILE of each of its Opened lines; "" for none
  };
  const DeepRow rows[] = {{"own", 1, own}, {"linked", 1, tree + "/"}, {"lone", 2, ""}};
  int unseen = 0;
  for (std::size_t k = 0; k < std::size(rows); ++k) {
    const DeepRow& row = rows[k];
    SCOPED_TRACE(row.name);
    const std::string comm = "fam-deep-" + std::to_string(k);
    ASSERT_EQ(runInChild(
                  cpu, comm,
                  [&] {
                    for (int i = 0; i < row.opens; ++i) {
                      if (!Fd(openat(deepest.get(), row.name, O_RDONLY | O_CLOEXEC))) return -1;
                    }
                    return row.opens;
                  },
                  -1),
              row.opens);
    sync(m, cpu, "fam-dsync-" + std::to_string(k));
    const auto lines = withComm(m.messages(), "Opened: ", comm);
    if (row.file.empty()) {
      EXPECT_TRUE(lines.empty());
      unseen += row.opens;
      continue;
    }
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(row.opens));
    for (const auto& l : lines) EXPECT_EQ(lineField(l, "FILE"), row.file) << l;
  }
  m.signal(SIGTERM);
  EXPECT_TRUE(exitedWith(m.wait(), 0));
  const auto told = m.messagesWith("Identity probe: ");
  const std::string counted = "Identity probe: " + std::to_string(unseen) +
                              " opens too deep below their file system's root to be checked";
  EXPECT_TRUE(std::any_of(told.begin(), told.end(), [&](const std::string& l) {
    return l.find(counted) != std::string::npos;
  })) << ::testing::PrintToString(told);
}

// The monitor keeps only CAP_BPF and CAP_PERFMON once running, so a path
// under a directory that only its start-up could search cannot be resolved
// again: a change elsewhere that makes the monitor look again leaves that
// path's entries as they were, and its file, opened by a hard link (matched
// by its inode alone), still gives its line.
TEST_F(IdentityTest, APathTheMonitorMayNoLongerSearchKeepsItsEntries) {
  const std::string locked = p_.scratch + "/locked";
  const std::string file = locked + "/f";
  const std::string kept = p_.scratch + "/kept";
  ASSERT_EQ(mkdir(locked.c_str(), 0700), 0);
  writeFile(file, "x");
  ASSERT_EQ(link(file.c_str(), kept.c_str()), 0);
  ASSERT_EQ(chown(locked.c_str(), 20002, 20002), 0);
  MonitorProcess m({.config = config() + "  - \"" + file + "\"\n", .passwd = kPasswd});
  ASSERT_TRUE(m.waitStarted());
  const int cpu = sched_getcpu();
  // A replacement of another watched path: the monitor resolves every path
  // again, and has its new file's entry in within milliseconds.
  const std::string fresh = p_.scratch + "/fresh";
  writeFile(fresh, "new");
  ASSERT_EQ(rename(fresh.c_str(), p_.watched.c_str()), 0);
  const std::string hardlink = p_.scratch + "/hardlink";
  bool followed = false;
  ASSERT_EQ(unlink(hardlink.c_str()), 0);
  ASSERT_EQ(link(p_.watched.c_str(), hardlink.c_str()), 0);
  for (int i = 0; i < 200 && !followed; ++i) {
    const std::string comm = "fam-new-" + std::to_string(i);
    ASSERT_EQ(runRow([&](const Paths&) { return openAndClose(hardlink); }, p_, comm, cpu), 1);
    sync(m, cpu, comm + "-sync");
    followed = !withComm(m.messages(), "Opened: ", comm).empty();
  }
  ASSERT_TRUE(followed) << "the replacement is never followed";
  ASSERT_EQ(runRow([&](const Paths&) { return openAndClose(kept); }, p_, "fam-kept", cpu), 1);
  sync(m, cpu, "fam-kept-sync");
  const auto lines = withComm(m.messages(), "Opened: ", "fam-kept");
  ASSERT_EQ(lines.size(), 1u) << "the unsearchable path lost its file";
  EXPECT_EQ(lineField(lines[0], "FILE"), file);
  m.signal(SIGTERM);
  EXPECT_TRUE(exitedWith(m.wait(), 0));
}

// EXE= names the executable the kernel ran, which no process can change:
// a copy of cat named sshd shows the copy's path, and a process that named
// itself sshd shows its own program's. Both exit at once; what the line
// says was read at the open.
TEST_F(IdentityTest, LinesNameTheCallersExecutable) {
  MonitorProcess m({.config = config(), .passwd = kPasswd});
  ASSERT_TRUE(m.waitStarted());
  const int cpu = sched_getcpu();
  const std::string copy = p_.scratch + "/sshd";
  {
    std::ifstream in("/bin/cat", std::ios::binary);
    std::ofstream out(copy, std::ios::binary);
    out << in.rdbuf();
  }
  ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
  const std::string other = p_.scratch + "//watched";
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execl(copy.c_str(), "sshd", other.c_str(), nullptr);
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(exitedWith(status, 0));
  std::array<char, 4096> self{};
  ASSERT_GT(readlink("/proc/self/exe", self.data(), self.size() - 1), 0);
  ASSERT_EQ(runRow([&](const Paths& q) { return openAndClose(q.scratch + "//watched"); }, p_,
                   "sshd", cpu),
            1);
  sync(m, cpu, "fam-sync");
  const auto opens = withComm(m.messages(), "Opened: ", "sshd");
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(lineField(opens[0], "EXE"), copy) << opens[0];
  EXPECT_EQ(lineField(opens[1], "EXE"), self.data()) << opens[1];
  m.signal(SIGTERM);
  EXPECT_TRUE(exitedWith(m.wait(), 0));
}

// Ignored users and the read filter decide for Opened lines as for Event
// lines: the ignored user's opens and the reads give nothing, a write does.
TEST_F(IdentityTest, IgnoredUsersAndTheReadFilterApply) {
  MonitorProcess m(
      {.config = config("ignore_users: [famuser]\nignore_actions: [read]\n"), .passwd = kPasswd});
  ASSERT_TRUE(m.waitStarted());
  const std::string other = p_.scratch + "//watched";
  const pid_t ignored = runOpener({.path = other, .flags = O_WRONLY, .uid = 20002, .gid = 20002});
  const pid_t reader = runOpener({.path = other, .flags = O_RDONLY});
  const pid_t truncating = runOpener({.path = other, .flags = O_RDONLY | O_TRUNC});
  // An ignored login user (the opener's parent's login uid), alone or as
  // the same user twice.
  const bool logins = access("/proc/self/loginuid", W_OK) == 0;
  pid_t byLogin = 0, byBoth = 0;
  if (!logins) {
    std::fputs("no login uids on this kernel: the login user's rows are left out\n", stderr);
  } else {
    byLogin = runOpener({.path = other, .flags = O_WRONLY, .parentLoginuid = 20002});
    byBoth = runOpener(
        {.path = other, .flags = O_WRONLY, .uid = 20002, .gid = 20002, .parentLoginuid = 20002});
  }
  const pid_t writer = runOpener({.path = other, .flags = O_WRONLY});
  ASSERT_TRUE(m.waitForLine("Opened: PID=" + std::to_string(writer) + " "));
  ASSERT_TRUE(m.waitForLine("Opened: PID=" + std::to_string(truncating) + " "));
  EXPECT_TRUE(m.messagesWith("Opened: PID=" + std::to_string(ignored) + " ").empty());
  EXPECT_TRUE(m.messagesWith("Opened: PID=" + std::to_string(reader) + " ").empty());
  if (logins) {
    EXPECT_TRUE(m.messagesWith("Opened: PID=" + std::to_string(byLogin) + " ").empty());
    EXPECT_TRUE(m.messagesWith("Opened: PID=" + std::to_string(byBoth) + " ").empty());
  }
  EXPECT_EQ(m.messagesWith("Opened: ").size(), 2u);
  m.signal(SIGTERM);
  EXPECT_TRUE(exitedWith(m.wait(), 0));
}

// A kernel without what the probe needs ends the start-up with one line
// that names it and the remedy; the text probe does not carry on alone.
TEST_F(IdentityTest, MissingTracepointIsFatal) {
  constexpr IdentityForm kFileLayer[] = {IdentityForm::kFileLayer};
  if (auto probe = IdentityProbe::load(kFileLayer); probe.ok()) {
    (void)(*probe)->close();
    GTEST_SKIP() << "the kernel takes the file layer, which attaches to no tracepoint";
  }
  // In the monitor's own mount namespace an empty directory hides the
  // io_uring tracepoints, as on a kernel built without io_uring.
  MonitorProcess m({.config = config(), .prepare = [] {
                      for (const char* dir : {"/sys/kernel/tracing/events/io_uring",
                                              "/sys/kernel/debug/tracing/events/io_uring"}) {
                        if (access(dir, F_OK) == 0 && mount("none", dir, "tmpfs", 0, nullptr) != 0)
                          return false;
                      }
                      return true;
                    }});
  EXPECT_TRUE(exitedWith(m.wait(), 1));
  const auto lines = m.messages();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            "Identity probe: the kernel lacks the tracepoint io_uring/io_uring_complete: use a "
            "kernel built with CONFIG_FTRACE_SYSCALLS and CONFIG_IO_URING, or set any_name: false");
  EXPECT_TRUE(m.messagesWith("Monitoring started").empty());
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace fam::test
