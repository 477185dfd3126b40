// The identity probe's file layer through the real executable: every open
// the kernel makes of a watched file gives one line, whatever started it,
// and every open of one that the permission check refuses gives its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <liburing.h>
#include <linux/openat2.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kernel_util.h"
#include "monitor_process.h"

namespace fam::test {
namespace {

// What a row's child did, sent back whole through a pipe.
struct Report {
  int opened = 0;          // opens of a watched file that gave a file
  int refused = 0;         // opens of a watched file refused with EACCES
  pid_t pid = 0;           // the process that opened, where not the row's child
  char failed[256] = {};   // the step that went wrong, which is not the monitor's doing
  char notHere[256] = {};  // what this kernel lacks for the row
};

// The step and, where err is not 0, its error.
Report failed(const std::string& step, int err = errno) {
  Report r;
  std::snprintf(r.failed, sizeof r.failed, "%s%s%s", step.c_str(), err != 0 ? ": " : "",
                err != 0 ? std::strerror(err) : "");
  return r;
}

Report notHere(const std::string& why) {
  Report r;
  std::snprintf(r.notHere, sizeof r.notHere, "%s", why.c_str());
  return r;
}

Report opened(int n) {
  Report r;
  r.opened = n;
  return r;
}

struct Paths {
  std::string scratch;
  std::string watched;   // mode 0666, content "x"
  std::string secret;    // root's, mode 0600: refused to others
  std::string link;      // a hard link to the secret
  std::string program;   // a copy of /bin/true
  std::string lowerDir;  // an overlay's lower layer
  std::string lower;     // the watched file in it, content "lower"
};

using Opens = std::function<Report(const Paths&)>;

// A way of opening, and what each of its lines must show. Its child
// counts the opens that reached a watched file; the lines must match them.
struct Row {
  std::string name;
  Opens opens;
  std::string file;   // FILE
  std::string as;     // AS
  std::string uid;    // UID
  std::string flags;  // FLAGS
  // A CMD the lines may show besides the row's own: the new program's,
  // should an execution's open be told after its name is set.
  std::string alsoCmd = {};
};

bool sameFile(int fd, const std::string& path) {
  struct stat a {};
  struct stat b {};
  return fstat(fd, &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

Report openRead(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return failed("open " + path);
  close(fd);
  return opened(1);
}

int kernelRelease() {
  utsname u{};
  int major = 0, minor = 0;
  if (uname(&u) != 0 || std::sscanf(u.release, "%d.%d", &major, &minor) != 2) return 0;
  return major * 100 + minor;
}

// uid 65534 reads the lower watched file through an overlay, mounted by
// root or, in a user namespace of the reader's own, by the reader. Either
// way the kernel opens the real file beneath with the mounter's
// credentials, and the line must name the reader.
Report readThroughOverlay(const Paths& p, bool userNamespace) {
  const std::string top = p.scratch + (userNamespace ? "/ovl-user" : "/ovl-root");
  const std::string options =
      "lowerdir=" + p.lowerDir + ",upperdir=" + top + "/upper,workdir=" + top + "/work";
  if (userNamespace) {
    if (const std::string step = becomeRootOfNobodysNamespace(); !step.empty()) {
      if (step.starts_with("unshare") && (errno == EPERM || errno == ENOSPC)) {
        return notHere(std::string("the kernel lets no unprivileged user make a user namespace: ") +
                       std::strerror(errno));
      }
      return failed(step);
    }
  } else {
    if (unshare(CLONE_NEWNS) != 0) return failed("unshare(CLONE_NEWNS)");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return failed("making the mounts private");
    }
  }
  if (mount("overlay", (top + "/merged").c_str(), "overlay", 0, options.c_str()) != 0) {
    if (errno == ENODEV) return notHere("the kernel has no overlay file system");
    // Linux 5.11 first let a user namespace mount an overlay.
    if (userNamespace && errno == EPERM && kernelRelease() < 511) {
      return notHere("the kernel lets no user namespace mount an overlay (Linux 5.11)");
    }
    return failed("mounting the overlay");
  }
  if (!userNamespace && !becomeNobody()) return failed("becoming uid 65534");
  const int fd = open((top + "/merged/file").c_str(), O_RDONLY);
  if (fd < 0) return failed("opening the file through the overlay");
  char buf[8] = {};
  const ssize_t n = read(fd, buf, sizeof buf);
  close(fd);
  if (n < 0) return failed("reading through the overlay");
  if (n != 5 || std::memcmp(buf, "lower", 5) != 0) {
    return failed("reading through the overlay gave other bytes", 0);
  }
  return opened(1);
}

// A ring whose workers run on the CPU the row's child is pinned to: the
// records of the opens they make go to the per-CPU buffer the test then
// waits on.
std::optional<Report> setUpRing(io_uring& ring) {
  if (const int err = io_uring_queue_init(8, &ring, 0); err < 0) {
    return failed("io_uring_queue_init", -err);
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(sched_getcpu(), &set);
  if (const int err = io_uring_register_iowq_aff(&ring, sizeof set, &set); err < 0) {
    io_uring_queue_exit(&ring);
    return failed("io_uring_register_iowq_aff", -err);
  }
  return std::nullopt;
}

// The result of a request that posted no completion.
constexpr int kNoCompletion = INT_MIN;

// Submits what is queued and takes completions up to the one whose
// user_data is last, which its chain's earlier requests come before, failed
// or not; each one's result goes to res at its user_data.
std::optional<Report> complete(io_uring& ring, std::uint64_t last, int (&res)[4]) {
  if (const int err = io_uring_submit(&ring); err < 0) return failed("io_uring_submit", -err);
  for (;;) {
    io_uring_cqe* cqe = nullptr;
    if (const int err = io_uring_wait_cqe(&ring, &cqe); err < 0) {
      return failed("io_uring_wait_cqe", -err);
    }
    const std::uint64_t tag = cqe->user_data;
    if (tag < 4) res[tag] = cqe->res;
    io_uring_cqe_seen(&ring, cqe);
    if (tag == last) return std::nullopt;
  }
}

int lowestFreeDescriptor() {
  const int fd = open("/dev/null", O_RDONLY);
  if (fd >= 0) close(fd);
  return fd;
}

// An openat whose success posts no completion, made by the submitting
// thread or, with IOSQE_ASYNC, by one of the ring's workers. A NOP linked
// after it completes once it is done, and its descriptor is the lowest
// free one.
Report openatSkippingSuccess(const Paths& p, bool async) {
  io_uring ring{};
  if (auto bad = setUpRing(ring)) return *bad;
  const int expected = lowestFreeDescriptor();
  const std::string path = p.scratch + "//watched";
  io_uring_sqe* open = io_uring_get_sqe(&ring);
  io_uring_prep_openat(open, AT_FDCWD, path.c_str(), O_RDONLY, 0);
  open->flags |= IOSQE_CQE_SKIP_SUCCESS | IOSQE_IO_LINK | (async ? IOSQE_ASYNC : 0);
  open->user_data = 0;
  io_uring_sqe* nop = io_uring_get_sqe(&ring);
  io_uring_prep_nop(nop);
  nop->user_data = 1;
  int res[4] = {kNoCompletion, kNoCompletion, kNoCompletion, kNoCompletion};
  auto bad = complete(ring, 1, res);
  io_uring_queue_exit(&ring);
  if (bad) return *bad;
  if (res[0] < 0 && res[0] != kNoCompletion) return failed("io_uring openat", -res[0]);
  if (res[0] != kNoCompletion) return failed("the openat's success posted a completion", 0);
  if (res[1] != 0) return failed("the NOP after the openat", -res[1]);
  if (!sameFile(expected, p.watched)) {
    return failed("descriptor " + std::to_string(expected) + " is not the watched file", 0);
  }
  close(expected);
  return opened(1);
}

// One submission that opens into a fixed slot, reads through the slot and
// closes it: the file never has a descriptor.
Report openReadCloseInSlot(const Paths& p) {
  io_uring ring{};
  if (auto bad = setUpRing(ring)) return *bad;
  if (const int err = io_uring_register_files_sparse(&ring, 1); err < 0) {
    io_uring_queue_exit(&ring);
    return failed("io_uring_register_files_sparse", -err);
  }
  const std::string path = p.scratch + "//watched";
  // The file's one byte exactly: a short read would break the link.
  char buf[1] = {};
  io_uring_sqe* sqe = io_uring_get_sqe(&ring);
  io_uring_prep_openat_direct(sqe, AT_FDCWD, path.c_str(), O_RDONLY, 0, 0);
  sqe->flags |= IOSQE_IO_LINK;
  sqe->user_data = 0;
  sqe = io_uring_get_sqe(&ring);
  io_uring_prep_read(sqe, 0, buf, sizeof buf, 0);
  sqe->flags |= IOSQE_FIXED_FILE | IOSQE_IO_LINK;
  sqe->user_data = 1;
  sqe = io_uring_get_sqe(&ring);
  io_uring_prep_close_direct(sqe, 0);
  sqe->user_data = 2;
  int res[4] = {kNoCompletion, kNoCompletion, kNoCompletion, kNoCompletion};
  auto bad = complete(ring, 2, res);
  io_uring_queue_exit(&ring);
  if (bad) return *bad;
  if (res[0] != 0) return failed("io_uring openat into slot 0", -res[0]);
  if (res[1] < 0) return failed("reading through slot 0", -res[1]);
  if (res[1] != 1 || buf[0] != 'x') return failed("reading through slot 0 gave other bytes", 0);
  if (res[2] != 0) return failed("closing slot 0", -res[2]);
  return opened(1);
}

// liburing 2.3 names no IORING_OP_FIXED_FD_INSTALL; Linux 6.8 numbers it
// 54. Its SQE: fd is the slot, IOSQE_FIXED_FILE set, install_fd_flags (in
// rw_flags' place) 0 for a close-on-exec descriptor, everything else 0.
constexpr int kOpFixedFdInstall = 54;

// A direct open into a slot the kernel picks, and then the slot made a
// descriptor: one open, however the file is reached afterwards.
Report openIntoAllocatedSlotThenInstall(const Paths& p) {
  io_uring ring{};
  if (auto bad = setUpRing(ring)) return *bad;
  io_uring_probe* probe = io_uring_get_probe_ring(&ring);
  const bool installs = probe != nullptr && io_uring_opcode_supported(probe, kOpFixedFdInstall);
  if (probe != nullptr) io_uring_free_probe(probe);
  if (!installs) {
    io_uring_queue_exit(&ring);
    return notHere("the kernel has no IORING_OP_FIXED_FD_INSTALL (Linux 6.8)");
  }
  if (const int err = io_uring_register_files_sparse(&ring, 4); err < 0) {
    io_uring_queue_exit(&ring);
    return failed("io_uring_register_files_sparse", -err);
  }
  const std::string path = p.scratch + "//watched";
  io_uring_sqe* sqe = io_uring_get_sqe(&ring);
  io_uring_prep_openat(sqe, AT_FDCWD, path.c_str(), O_RDONLY, 0);
  // Set by hand: liburing 2.3's io_uring_prep_openat_direct adds one to
  // the index, which turns IORING_FILE_INDEX_ALLOC into "no slot".
  sqe->file_index = IORING_FILE_INDEX_ALLOC;
  sqe->user_data = 0;
  int res[4] = {kNoCompletion, kNoCompletion, kNoCompletion, kNoCompletion};
  if (auto bad = complete(ring, 0, res)) {
    io_uring_queue_exit(&ring);
    return *bad;
  }
  if (res[0] < 0) {
    io_uring_queue_exit(&ring);
    return failed("io_uring openat into an allocated slot", -res[0]);
  }
  sqe = io_uring_get_sqe(&ring);
  io_uring_prep_rw(kOpFixedFdInstall, sqe, res[0], nullptr, 0, 0);
  sqe->flags = IOSQE_FIXED_FILE;
  sqe->user_data = 1;
  auto bad = complete(ring, 1, res);
  io_uring_queue_exit(&ring);
  if (bad) return *bad;
  if (res[1] < 0) return failed("IORING_OP_FIXED_FD_INSTALL", -res[1]);
  const bool same = sameFile(res[1], p.watched);
  close(res[1]);
  if (!same) return failed("the installed descriptor is not the watched file", 0);
  return opened(1);
}

// A system call through the 32-bit gate, which takes its arguments in
// 32-bit registers: the path must lie below 4 GiB.
long int80(long nr, const void* a, long b, long c) {
  long ret;
  asm volatile("int $0x80"
               : "=a"(ret)
               : "a"(nr), "b"(a), "c"(b), "d"(c)
               : "memory", "r8", "r9", "r10", "r11");
  return ret;
}

constexpr long kI386Open = 5;
constexpr long kI386Getpid = 20;

// A kernel without IA32 emulation kills the caller of int $0x80 (no gate)
// or fails the call with ENOSYS; a child finds out which.
bool runs32BitCalls() {
  const pid_t pid = fork();
  if (pid == 0) _exit(int80(kI386Getpid, nullptr, 0, 0) == getpid() ? 0 : 1);
  int status = 0;
  waitpid(pid, &status, 0);
  return exitedWith(status, 0);
}

Report openThrough32BitGate(const Paths& p) {
  if (!runs32BitCalls()) return notHere("the kernel runs no 32-bit system calls (IA32 emulation)");
  const std::string path = p.scratch + "//watched";
  void* low =
      mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (low == MAP_FAILED) return failed("mmap(MAP_32BIT)");
  std::memcpy(low, path.c_str(), path.size() + 1);
  const long fd = int80(kI386Open, low, O_RDONLY, 0);
  munmap(low, 4096);
  if (fd < 0) return failed("the 32-bit open", static_cast<int>(-fd));
  const bool same = sameFile(static_cast<int>(fd), p.watched);
  close(static_cast<int>(fd));
  if (!same) return failed("the 32-bit open gave another file", 0);
  return opened(1);
}

// The kernel opens the watched program for exec in the process that will
// run it.
Report execute(const Paths& p) {
  const pid_t pid = fork();
  if (pid == 0) {
    execl(p.program.c_str(), "program", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return failed("waitpid");
  if (!exitedWith(status, 0)) {
    return failed(p.program + " ended with wait status " + std::to_string(status) +
                      " (127 << 8: execl failed)",
                  0);
  }
  Report r = opened(1);
  r.pid = pid;
  return r;
}

// uid 65534 opens the secret from dir by name and must be refused.
Report refusedToNobody(const std::string& dir, const std::string& name) {
  if (!becomeNobody()) return failed("becoming uid 65534");
  if (chdir(dir.c_str()) != 0) return failed("chdir " + dir);
  const int fd = open(name.c_str(), O_RDONLY);
  if (fd >= 0) {
    close(fd);
    return failed("uid 65534 opened " + name + ", which is root's alone", 0);
  }
  if (errno != EACCES) return failed("open " + name);
  Report r;
  r.refused = 1;
  return r;
}

std::vector<Row> rows(const Paths& p) {
  const std::string root = p.scratch + "/ovl-root/merged/file";
  const std::string user = p.scratch + "/ovl-user/merged/file";
  const std::string z = "00000000";
  return {
      // The root mount first, so that the overlay module, where it is one,
      // is loaded before a user namespace asks for it.
      {"overlay mounted by root, read by uid 65534",
       [](const Paths& q) { return readThroughOverlay(q, false); }, p.lower, root, "65534", z},
      {"overlay mounted by uid 65534 in its own user namespace",
       [](const Paths& q) { return readThroughOverlay(q, true); }, p.lower, user, "65534", z},
      {"io_uring openat, success posting no completion",
       [](const Paths& q) { return openatSkippingSuccess(q, false); }, p.watched, p.watched, "0",
       z},
      {"io_uring openat in a worker, success posting no completion",
       [](const Paths& q) { return openatSkippingSuccess(q, true); }, p.watched, p.watched, "0", z},
      {"io_uring open into a fixed slot, read and close in one link", openReadCloseInSlot,
       p.watched, p.watched, "0", z},
      {"io_uring open into an allocated slot, installed as a descriptor",
       openIntoAllocatedSlotThenInstall, p.watched, p.watched, "0", z},
      {"open through int $0x80", openThrough32BitGate, p.watched, p.watched, "0", z},
      {"execution", execute, p.program, p.program, "0", "00000020", "program"},
      {"refused by a relative name",
       [](const Paths& q) { return refusedToNobody(q.scratch, "secret"); }, p.secret, p.secret,
       "65534", z},
      {"refused by a hard link", [](const Paths& q) { return refusedToNobody("/", q.link); },
       p.secret, p.link, "65534", z},
  };
}

// Runs opens in a child on the given CPU under the command name comm.
Report runRow(const Opens& opens, const Paths& p, const std::string& comm, int cpu) {
  return runInChild(
      cpu, comm,
      [&] {
        Report r = opens(p);
        if (r.pid == 0) r.pid = getpid();
        return r;
      },
      failed("the row's child ended unheard", 0));
}

std::vector<std::string> ofPid(const std::vector<std::string>& lines, const std::string& kind,
                               pid_t pid) {
  const std::string head = kind + "PID=" + std::to_string(pid) + " ";
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.starts_with(head)) out.push_back(l);
  }
  return out;
}

class FileLayerTest : public MonitorFixture {
 protected:
  void SetUp() override {
    MonitorFixture::SetUp();
    if (IsSkipped()) return;
    p_ = {.scratch = scratch_,
          .watched = watched_,
          .secret = scratch_ + "/secret",
          .link = scratch_ + "/secret-link",
          .program = scratch_ + "/program",
          .lowerDir = scratch_ + "/lower",
          .lower = scratch_ + "/lower/file"};
    writeFile(p_.secret, "s");
    ASSERT_EQ(chmod(p_.secret.c_str(), 0600), 0);
    ASSERT_EQ(link(p_.secret.c_str(), p_.link.c_str()), 0);
    std::error_code ec;
    ASSERT_TRUE(std::filesystem::copy_file("/bin/true", p_.program, ec)) << ec.message();
    ASSERT_EQ(chmod(p_.program.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(p_.lowerDir.c_str(), 0755), 0);
    writeFile(p_.lower, "lower");
    ASSERT_EQ(chmod(p_.lower.c_str(), 0644), 0);
    // Each overlay's own upper, work and mount point; the user namespace's
    // belong to the user who mounts it there.
    for (const std::string top : {"/ovl-root", "/ovl-user"}) {
      const uid_t owner = top == "/ovl-user" ? 65534 : 0;
      for (const char* dir : {"", "/upper", "/work", "/merged"}) {
        const std::string path = scratch_ + top + dir;
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
        ASSERT_EQ(chown(path.c_str(), owner, owner), 0) << path;
      }
    }
  }

  std::string config() const {
    // Every open its own line: the rows are about what each open gives.
    std::string text = "any_name: true\nevery_open: true\nmonitored_files:\n";
    for (const std::string* f : {&p_.watched, &p_.secret, &p_.program, &p_.lower}) {
      text += "  - \"" + *f + "\"\n";
    }
    return text;
  }

  // Waits until the lines of CPU cpu's buffers are all read: an exact open
  // from there gives its line, which comes after any earlier record.
  void sync(MonitorProcess& m, int cpu, const std::string& comm) {
    const Report r = runRow([](const Paths& q) { return openRead(q.watched); }, p_, comm, cpu);
    ASSERT_EQ(r.opened, 1) << r.failed;
    const std::string cmd = " CMD=" + comm;
    const std::string file = " FILE=" + p_.watched;
    ASSERT_TRUE(m.waitForLine(cmd + " EXE=" + ownExecutable() + file + " AS="))
        << "no Opened line from " << comm;
  }

  Paths p_;
};

TEST_F(FileLayerTest, EachOpenTheKernelMakesGivesItsLine) {
  MonitorProcess m({.config = config()});
  ASSERT_TRUE(m.waitStarted());
  const auto form = m.messagesWith("Identity probe: ");
  ASSERT_EQ(form.size(), 1u);
  if (form[0].starts_with("Identity probe: system call exits")) {
    GTEST_SKIP() << "the kernel refuses BPF trampolines, which the file layer needs: " << form[0];
  }
  ASSERT_TRUE(form[0].starts_with("Identity probe: file layer")) << form[0];
  const int cpu = sched_getcpu();
  const auto table = rows(p_);
  std::string notRun;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Row& row = table[i];
    SCOPED_TRACE(row.name);
    const std::string comm = "fam-layer-" + std::to_string(i);
    const std::uint64_t lostBefore = tallyRecords(m.messages()).lost;
    const Report did = runRow(row.opens, p_, comm, cpu);
    if (did.notHere[0] != '\0') {
      std::printf("[ NOT RUN  ] %s: %s\n", row.name.c_str(), did.notHere);
      notRun += row.name + ": " + did.notHere + "; ";
      continue;
    }
    ASSERT_EQ(did.failed[0], '\0') << did.failed;
    sync(m, cpu, "fam-sync-" + std::to_string(i));
    const auto lines = m.messages();
    const std::uint64_t lost = tallyRecords(lines).lost - lostBefore;
    const auto opens = ofPid(lines, "Opened: ", did.pid);
    const auto refusals = ofPid(lines, "Refused: ", did.pid);
    // No row's open is an attempt the identity probe has no file for,
    // which alone gives an Event line beside it.
    EXPECT_TRUE(ofPid(lines, "Event: ", did.pid).empty());
    // Each open has its one line, unless the monitor told of records lost.
    EXPECT_LE(opens.size(), static_cast<std::size_t>(did.opened));
    EXPECT_LE(refusals.size(), static_cast<std::size_t>(did.refused));
    EXPECT_EQ(opens.size() + refusals.size() + lost,
              static_cast<std::size_t>(did.opened + did.refused));
    for (const auto& l : opens) EXPECT_EQ(lineField(l, "ERROR"), "") << l;
    for (const auto& l : refusals) EXPECT_EQ(lineField(l, "ERROR"), "EACCES") << l;
    auto all = opens;
    all.insert(all.end(), refusals.begin(), refusals.end());
    for (const auto& l : all) {
      const std::string cmd = lineField(l, "CMD");
      EXPECT_TRUE(cmd == comm || (!row.alsoCmd.empty() && cmd == row.alsoCmd)) << l;
      EXPECT_EQ(lineField(l, "UID"), row.uid) << l;
      EXPECT_EQ(lineField(l, "FILE"), row.file) << l;
      EXPECT_EQ(lineField(l, "AS"), row.as) << l;
      EXPECT_EQ(lineField(l, "FLAGS"), row.flags) << l;
    }
  }
  if (!notRun.empty()) RecordProperty("rows_not_run", notRun);
  m.signal(SIGTERM);
  EXPECT_TRUE(exitedWith(m.wait(), 0));
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace fam::test
