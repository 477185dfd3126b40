/*
 * Checks how memlock accounting is detected and how the limit is raised, mostly against the
 * running kernel. Tests that change limits, install a syscall filter or drop root do so inside
 * runInChild, because those changes stay with a process. The child first sets known limits, then
 * calls the code under test and returns the outcome and the resulting limits as one string. The
 * parent compares that string, so a setup step that failed shows up as a mismatch too.
 */
#include "memlock.h"

#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <fstream>
#include <string>

#include "kernel_util.h"

namespace fam {
namespace {

using test::runInChild;

std::string limitText(rlim_t v) { return v == RLIM_INFINITY ? "unlimited" : std::to_string(v); }

// Gives soft before hard, the order kDistinctText relies on.
std::string currentLimits() {
  rlimit r{};
  if (getrlimit(RLIMIT_MEMLOCK, &r) != 0) return "getrlimit failed";
  return limitText(r.rlim_cur) + "/" + limitText(r.rlim_max);
}

// The value is read only after ok(), since a failed Result holds none.
std::string describe(const Result<MemlockAccounting>& r) {
  if (!r.ok()) return "error " + std::to_string(r.error().errnum()) + ": " + r.error().text();
  return *r == MemlockAccounting::cgroup ? "cgroup" : "memlock";
}

std::string describe(const Status& s) {
  if (!s.ok()) return "error " + std::to_string(s.error().errnum()) + ": " + s.error().text();
  return "ok";
}

// Soft and hard differ, and both differ from anything the code sets, so a
// restore that puts back the wrong value shows.
constexpr rlimit kDistinct{rlim_t{64} * 1024, rlim_t{1024} * 1024};
// kDistinct as currentLimits() prints it: 64 * 1024 = 65536 and 1024 * 1024 = 1048576. Change the
// two together.
const std::string kDistinctText = "65536/1048576";

bool setDistinctLimits() { return setrlimit(RLIMIT_MEMLOCK, &kDistinct) == 0; }

#if defined(__x86_64__)
constexpr __u32 kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr __u32 kAuditArch = AUDIT_ARCH_AARCH64;
#else
// No real architecture has the value 0, so the filter would let every call through; the test that
// needs it skips instead.
constexpr __u32 kAuditArch = 0;
#endif

// Makes every bpf(2) call of this process fail with err, so that the
// detection meets a kernel answer of our choosing.
bool failBpfWith(int err) {
  // Jump offsets count the instructions to skip. A matching arch skips the first ALLOW; another
  // arch runs into it, since syscall numbers mean something only per architecture. Then __NR_bpf
  // falls through to the ERRNO return, and any other number skips it to the last ALLOW.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_bpf, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<__u32>(err) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  // The length is in instructions, not bytes: 7 here.
  sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  // The order matters: without no_new_privs the kernel refuses a filter from a process lacking
  // CAP_SYS_ADMIN.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

TEST(MemlockDetection, KernelChargesCgroupAndLimitIsLeftAsItWas) {
  if (!test::isRoot()) GTEST_SKIP() << "creating an eBPF map needs root";
  // Since 5.11 the kernel charges eBPF memory to the memory cgroup, so the
  // map is created even with a soft limit of 0.
  const std::string got = runInChild([] {
    if (!setDistinctLimits()) return std::string("setrlimit failed");
    const auto detected = detectMemlockAccounting();
    std::string out = describe(detected) + " " + currentLimits();
    // With cgroup accounting, removal must report success and still leave both limits alone, hence
    // the second reading.
    const std::string removed = describe(removeMemlockLimit(detected));
    return out + " " + removed + " " + currentLimits();
  });
  EXPECT_EQ(got, "cgroup " + kDistinctText + " ok " + kDistinctText);
}

TEST(MemlockDetection, KernelAnswerDecidesOutcomeAndLimitIsRestored) {
  if (!test::isRoot()) GTEST_SKIP() << "installing the syscall filter as set up here needs root";
  if (kAuditArch == 0) GTEST_SKIP() << "no syscall filter arch for this machine";
  // Only EPERM may be read as memlock accounting; the other answers must surface as errors that
  // keep their errno.
  const struct {
    int kernelAnswer;
    std::string want;
  } cases[] = {
      {EPERM, "memlock"},
      {EINVAL, "error 22: unexpected error detecting memory cgroup accounting: invalid argument"},
      {ENOSYS,
       "error 38: unexpected error detecting memory cgroup accounting: function not implemented"},
  };
  for (const auto& c : cases) {
    // A filter can't be taken off again, so each case gets a child of its own.
    const std::string got = runInChild([&c] {
      if (!setDistinctLimits()) return std::string("setrlimit failed");
      if (!failBpfWith(c.kernelAnswer)) return std::string("seccomp failed");
      // Stored first because the operands of + have no fixed evaluation order, and the limits must
      // be read after the detection.
      const std::string outcome = describe(detectMemlockAccounting());
      return outcome + " " + currentLimits();
    });
    EXPECT_EQ(got, c.want + " " + kDistinctText) << "kernel answer errno " << c.kernelAnswer;
  }
}

TEST(MemlockRemoval, FailedDetectionIsTheError) {
  // A hand-made error, so this needs neither root nor a child; removal must pass on text and errno
  // unchanged.
  const Result<MemlockAccounting> detected =
      Error("lowering memlock rlimit: operation not permitted", EPERM);
  const Status st = removeMemlockLimit(detected);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "lowering memlock rlimit: operation not permitted");
  EXPECT_EQ(st.error().errnum(), EPERM);
}

// Whether this process holds cap in its effective set, from CapEff in
// /proc/self/status (root in a container may lack some).
bool hasCapability(int cap) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("CapEff:", 0) == 0) {
      // The mask is hexadecimal and follows the 7 characters of the prefix; stoull skips the tab.
      // CAP_SYS_RESOURCE is 24, so a mask of 0x1000000 gives 1.
      return (std::stoull(line.substr(7), nullptr, 16) >> cap & 1) != 0;
    }
  }
  return false;
}

struct RaiseCase {
  const char* name;
  bool dropRoot;
  std::string want;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RaiseCase.
void PrintTo(const RaiseCase& c, std::ostream* os) { *os << c.name; }

class MemlockRaise : public testing::TestWithParam<RaiseCase> {};

TEST_P(MemlockRaise, MemlockAccountingRaisesBothLimitsWherePermitted) {
  const RaiseCase& c = GetParam();
  if (!test::isRoot()) GTEST_SKIP() << "setting up the limits and ids needs root";
  // The case that drops root goes on without the capability, as a refused raise is what it
  // expects.
  if (!c.dropRoot && !hasCapability(CAP_SYS_RESOURCE)) {
    GTEST_SKIP() << "raising the hard limit needs CAP_SYS_RESOURCE, which this root lacks";
  }
  const std::string got = runInChild([&c] {
    // Done before root is dropped: a hard limit that starts below 1 MiB can't be raised without
    // privilege.
    if (!setDistinctLimits()) return std::string("setrlimit failed");
    if (c.dropRoot && !test::becomeNobody()) return std::string("dropping root failed");
    const std::string outcome = describe(removeMemlockLimit(MemlockAccounting::memlock));
    return outcome + " " + currentLimits();
  });
  EXPECT_EQ(got, c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Privileges, MemlockRaise,
    testing::Values(RaiseCase{"root", false, "ok unlimited/unlimited"},
                    // Without CAP_SYS_RESOURCE the hard limit cannot go up,
                    // and the limit stays as it was.
                    RaiseCase{"nobody", true,
                              "error 1: failed to set memlock rlimit: operation not permitted " +
                                  kDistinctText}),
    [](const testing::TestParamInfo<RaiseCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fam
