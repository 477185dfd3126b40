#include "attachment.h"

#include <bpf/bpf.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/bpf.h>
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <string>

#include "kernel_util.h"

namespace fam {
namespace {

using test::countOpenDescriptors;
using test::isFileSystem;

constexpr const char* kTracing = "/sys/kernel/tracing";
constexpr const char* kDebug = "/sys/kernel/debug";
constexpr const char* kDebugTracing = "/sys/kernel/debug/tracing";

// r0 = 0; exit, loaded as the given program type.
Result<ProgramHandle> loadProgram(bpf_prog_type type) {
  const bpf_insn insns[] = {
      {.code = BPF_ALU64 | BPF_MOV | BPF_K, .dst_reg = BPF_REG_0, .src_reg = 0, .off = 0, .imm = 0},
      {.code = BPF_JMP | BPF_EXIT, .dst_reg = 0, .src_reg = 0, .off = 0, .imm = 0},
  };
  const int fd = bpf_prog_load(type, "fam_test", "GPL", insns, 2, nullptr);
  if (fd < 0) return Error::fromErrno(-fd).wrap("loading test program");
  return ProgramHandle(Fd(fd));
}

// How often the kernel has run the program; counted only while run-time
// statistics are on.
std::uint64_t runCount(const ProgramHandle& program) {
  bpf_prog_info info{};
  __u32 len = sizeof info;
  if (bpf_obj_get_info_by_fd(program.fd(), &info, &len) != 0) return UINT64_MAX;
  return info.run_cnt;
}

// Fires syscalls/sys_enter_openat from this thread.
void openSomething() {
  for (int i = 0; i < 3; ++i) {
    const long fd = syscall(SYS_openat, AT_FDCWD, "/", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) close(static_cast<int>(fd));
  }
}

class Attachment : public testing::Test {
 protected:
  // The process gets a mount namespace of its own before tracefs is mounted,
  // so the mount never reaches the machine, needs no undoing and cannot
  // race another test run.
  static void SetUpTestSuite() {
    if (!test::isRoot()) return;
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      setupError_ = "private mount namespace: " + Error::errnoText(errno);
      return;
    }
    if (!isFileSystem(kTracing, TRACEFS_MAGIC) &&
        mount("nodev", kTracing, "tracefs", 0, nullptr) != 0) {
      setupError_ = "mounting tracefs: " + Error::errnoText(errno);
    }
  }

  void SetUp() override {
    if (!test::isRoot()) GTEST_SKIP() << "attaching to a tracepoint needs root";
    ASSERT_EQ(setupError_, "");
  }

  static inline std::string setupError_;
};

struct MethodCase {
  const char* name;
  AttachMethod method;
  bool wantLinked;
};

void PrintTo(const MethodCase& c, std::ostream* os) { *os << c.name; }

class AttachmentMethods : public Attachment, public testing::WithParamInterface<MethodCase> {};

TEST_P(AttachmentMethods, ProgramRunsUntilReleased) {
  const MethodCase& c = GetParam();
  // Run counts are kept only while someone holds statistics on; the kernel
  // turns them off again when this descriptor closes.
  const Fd stats(bpf_enable_stats(BPF_STATS_RUN_TIME));
  if (!stats) GTEST_SKIP() << "kernel offers no eBPF run-time statistics";
  auto program = loadProgram(BPF_PROG_TYPE_TRACEPOINT);
  ASSERT_TRUE(program.ok()) << program.error().text();
  const int fdsBefore = countOpenDescriptors();

  auto tp = TracepointAttachment::attach("syscalls", "sys_enter_openat", *program, c.method);
  ASSERT_TRUE(tp.ok()) << tp.error().text();
  EXPECT_EQ(tp->linked(), c.wantLinked);

  const std::uint64_t before = runCount(*program);
  openSomething();
  EXPECT_GE(runCount(*program), before + 3);

  ASSERT_TRUE(tp->release().ok());
  EXPECT_TRUE(tp->release().ok()) << "a second release must do nothing";
  EXPECT_FALSE(tp->linked());
  EXPECT_EQ(tp->perfEventFd(), -1);

  const std::uint64_t detached = runCount(*program);
  openSomething();
  EXPECT_EQ(runCount(*program), detached);
  EXPECT_EQ(countOpenDescriptors(), fdsBefore);
}

INSTANTIATE_TEST_SUITE_P(Methods, AttachmentMethods,
                         testing::Values(
                             // Every kernel from 5.15 on, this one included, has perf links.
                             MethodCase{"probe", AttachMethod::probe, true},
                             MethodCase{"link", AttachMethod::link, true},
                             MethodCase{"ioctl", AttachMethod::ioctl, false}),
                         [](const testing::TestParamInfo<MethodCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(Attachment, DestructorOfMovedAttachmentDetaches) {
  const Fd stats(bpf_enable_stats(BPF_STATS_RUN_TIME));
  if (!stats) GTEST_SKIP() << "kernel offers no eBPF run-time statistics";
  auto program = loadProgram(BPF_PROG_TYPE_TRACEPOINT);
  ASSERT_TRUE(program.ok()) << program.error().text();
  const int fdsBefore = countOpenDescriptors();
  {
    auto tp = TracepointAttachment::attach("syscalls", "sys_enter_openat", *program);
    ASSERT_TRUE(tp.ok()) << tp.error().text();
    TracepointAttachment moved = std::move(*tp);
    EXPECT_EQ(tp->perfEventFd(), -1);
    EXPECT_TRUE(tp->release().ok());
    const std::uint64_t before = runCount(*program);
    openSomething();
    EXPECT_GE(runCount(*program), before + 3) << "the moved-to attachment must stay attached";
  }
  const std::uint64_t detached = runCount(*program);
  openSomething();
  EXPECT_EQ(runCount(*program), detached);
  EXPECT_EQ(countOpenDescriptors(), fdsBefore);
}

TEST_F(Attachment, TracepointIdFailures) {
  auto program = loadProgram(BPF_PROG_TYPE_TRACEPOINT);
  ASSERT_TRUE(program.ok()) << program.error().text();
  const std::string events = std::string(kTracing) + "/events/";
  const struct {
    const char* category;
    const char* name;
    int wantErrno;
    std::string wantText;
  } cases[] = {
      // A tracepoint that does not exist: the read error, not wrapped again.
      {"nosuch", "event", ENOENT,
       "reading file \"" + events + "nosuch/event/id\": open " + events +
           "nosuch/event/id: no such file or directory"},
      {"syscalls", "sys_enter_nosuch", ENOENT,
       "reading file \"" + events + "syscalls/sys_enter_nosuch/id\": open " + events +
           "syscalls/sys_enter_nosuch/id: no such file or directory"},
      // Any other read failure names the tracepoint.
      {"syscalls", "sys_enter_openat/id/..", ENOTDIR,
       "reading trace event ID of syscalls/sys_enter_openat/id/..: reading file \"" + events +
           "syscalls/sys_enter_openat/id/../id\": open " + events +
           "syscalls/sys_enter_openat/id/../id: not a directory"},
  };
  const int fdsBefore = countOpenDescriptors();
  for (const auto& c : cases) {
    auto tp = TracepointAttachment::attach(c.category, c.name, *program);
    ASSERT_FALSE(tp.ok()) << c.category << "/" << c.name;
    EXPECT_EQ(tp.error().errnum(), c.wantErrno) << tp.error().text();
    EXPECT_EQ(tp.error().text(), c.wantText);
  }
  EXPECT_EQ(countOpenDescriptors(), fdsBefore);
}

TEST_F(Attachment, UnparsableIdNamesTheFileAndTracepoint) {
  const std::string idFile = std::string(kTracing) + "/events/syscalls/sys_enter_openat/id";
  const struct {
    const char* content;
    std::string want;
  } cases[] = {
      {"not-a-number\n", "parsing \"not-a-number\\n\": invalid syntax"},
      {"", "parsing \"\": invalid syntax"},
      {"-1\n", "parsing \"-1\\n\": invalid syntax"},
      {"18446744073709551616\n", "parsing \"18446744073709551616\\n\": value out of range"},
  };
  for (const auto& c : cases) {
    // A file of our own bound over the kernel's id file, in a child's own
    // mount namespace, stands in for a tracing file system gone wrong.
    const std::string got = test::runInChild([&] {
      char path[] = "/tmp/fam-id-XXXXXX";
      const int fd = mkstemp(path);
      if (fd < 0) return std::string("mkstemp failed");
      const bool written =
          write(fd, c.content, strlen(c.content)) == static_cast<ssize_t>(strlen(c.content));
      close(fd);
      const bool bound = written && unshare(CLONE_NEWNS) == 0 &&
                         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                         mount(path, idFile.c_str(), nullptr, MS_BIND, nullptr) == 0;
      unlink(path);
      if (!bound) return "binding the id file: " + Error::errnoText(errno);
      auto program = loadProgram(BPF_PROG_TYPE_TRACEPOINT);
      if (!program.ok()) return program.error().text();
      auto tp = TracepointAttachment::attach("syscalls", "sys_enter_openat", *program);
      return tp.ok() ? std::string("attached") : tp.error().text();
    });
    EXPECT_EQ(got, "reading trace event ID of syscalls/sys_enter_openat: parsing file \"" + idFile +
                       "\": " + c.want);
  }
}

TEST_F(Attachment, FailedBindingClosesThePerfEvent) {
  auto wrongType = loadProgram(BPF_PROG_TYPE_SOCKET_FILTER);
  ASSERT_TRUE(wrongType.ok()) << wrongType.error().text();
  const ProgramHandle none;
  const struct {
    const char* what;
    const ProgramHandle& program;
    AttachMethod method;
    int wantErrno;
    std::string wantText;
  } cases[] = {
      {"socket filter", *wrongType, AttachMethod::link, EINVAL,
       "cannot create bpf perf link: invalid argument"},
      {"socket filter", *wrongType, AttachMethod::ioctl, EINVAL,
       "setting perf event bpf program: invalid argument"},
      {"null handle", none, AttachMethod::link, EBADF,
       "cannot create bpf perf link: bad file descriptor"},
      {"null handle", none, AttachMethod::ioctl, EBADF,
       "setting perf event bpf program: bad file descriptor"},
  };
  const int fdsBefore = countOpenDescriptors();
  for (const auto& c : cases) {
    auto tp = TracepointAttachment::attach("syscalls", "sys_enter_openat", c.program, c.method);
    ASSERT_FALSE(tp.ok()) << c.what;
    EXPECT_EQ(tp.error().errnum(), c.wantErrno) << tp.error().text();
    EXPECT_EQ(tp.error().text(), c.wantText) << c.what;
    EXPECT_EQ(countOpenDescriptors(), fdsBefore) << c.what << ": the perf event was left open";
  }
}

// Where the tracing file system is, or is not, mounted. The lookup is made
// once per process, so each layout is tried in a freshly started process
// (a death-test child in gtest's re-executing style), inside a mount
// namespace of its own.
struct Layout {
  const char* name;
  void (*mountIt)();
  std::string want;
};

void PrintTo(const Layout& l, std::ostream* os) { *os << l.name; }

void must(bool ok, const char* what) {
  if (!ok) {
    std::cerr << what << ": " << Error::errnoText(errno) << "\n";
    _exit(2);
  }
}

void unmountAll(const char* path) {
  while (umount2(path, MNT_DETACH) == 0) {
  }
}

void mountTracefs(const char* path) {
  must(mount("nodev", path, "tracefs", 0, nullptr) == 0, "mounting tracefs");
}

// An empty directory /sys/kernel/debug/tracing without debugfs behind it.
void makeDebugTracingDir() {
  must(mount("none", kDebug, "tmpfs", 0, nullptr) == 0, "mounting tmpfs");
  must(mkdir(kDebugTracing, 0755) == 0, "mkdir");
}

const std::string kNoTracingFs = "neither debugfs nor tracefs are mounted";

std::string missingEventText(const std::string& dir) {
  const std::string path = dir + "/events/fam_test/none/id";
  return "reading file \"" + path + "\": open " + path + ": no such file or directory";
}

class TracingFileSystem : public testing::TestWithParam<Layout> {};

TEST_P(TracingFileSystem, FoundByTypeInOrder) {
  if (!test::isRoot()) GTEST_SKIP() << "mount namespaces need root";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Layout& layout = GetParam();
  EXPECT_EXIT(
      {
        must(unshare(CLONE_NEWNS) == 0, "unshare");
        must(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "rprivate");
        unmountAll(kTracing);
        unmountAll(kDebugTracing);
        unmountAll(kDebug);
        layout.mountIt();
        // The program is never reached: every layout fails before binding.
        auto tp = TracepointAttachment::attach("fam_test", "none", ProgramHandle{});
        std::cerr << "attach: " << (tp.ok() ? "attached" : tp.error().text()) << "\n";
        _exit(0);
      },
      testing::ExitedWithCode(0), testing::HasSubstr("attach: " + layout.want + "\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, TracingFileSystem,
    testing::Values(
        Layout{"none", [] {}, kNoTracingFs},
        // Something that looks like tracefs but is not: only the type counts.
        Layout{"lookalike",
               [] {
                 must(mount("none", kTracing, "tmpfs", 0, nullptr) == 0, "mounting tmpfs");
                 must(mkdir("/sys/kernel/tracing/events", 0755) == 0, "mkdir");
               },
               kNoTracingFs},
        Layout{"tracefs", [] { mountTracefs(kTracing); }, missingEventText(kTracing)},
        // debugfs mounts tracefs on its tracing directory when it is visited.
        Layout{"debugfs",
               [] { must(mount("nodev", kDebug, "debugfs", 0, nullptr) == 0, "mounting debugfs"); },
               missingEventText(kDebugTracing)},
        Layout{"tracefs_under_debug",
               [] {
                 makeDebugTracingDir();
                 mountTracefs(kDebugTracing);
               },
               missingEventText(kDebugTracing)},
        Layout{"debugfs_as_tracing",
               [] {
                 makeDebugTracingDir();
                 must(mount("nodev", kDebugTracing, "debugfs", 0, nullptr) == 0, "mounting");
               },
               missingEventText(kDebugTracing)},
        Layout{"both_tracefs",
               [] {
                 mountTracefs(kTracing);
                 makeDebugTracingDir();
                 mountTracefs(kDebugTracing);
               },
               missingEventText(kTracing)}),
    [](const testing::TestParamInfo<Layout>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fam
