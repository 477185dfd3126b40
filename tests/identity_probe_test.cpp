// The identity probe's forms on the running kernel: the monitor takes the
// first one the kernel accepts, and every form that loads reports the same
// open, with the same record.
#include "identity_probe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "identity_loop.h"
#include "identity_watch.h"
#include "perf_reader.h"
#include "temp_dir.h"

namespace fam {
namespace {

using namespace std::chrono_literals;

// The first record of pid in reader within a bound; false if none came.
bool recordOf(PerfReader& reader, pid_t pid, OpenedRecord& out) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  PerfRecord rec;
  while (std::chrono::steady_clock::now() < until) {
    if (!reader.read(rec, false).ok()) {
      usleep(1000);
      continue;
    }
    if (rec.raw.empty() || !decodeOpened(rec.raw, out).ok()) continue;
    if (out.Pid == static_cast<std::uint32_t>(pid)) return true;
  }
  return false;
}

TEST(IdentityProbeTest, FirstAcceptedFormRunsAndEveryFormReportsTheSameOpen) {
  if (geteuid() != 0) GTEST_SKIP() << "loading eBPF programs needs root";
  test::TempDir dir;
  const std::string watched = dir.path() + "/watched";
  ASSERT_TRUE(Fd(::open(watched.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)).valid());

  auto chosen = IdentityProbe::load();
  ASSERT_TRUE(chosen.ok()) << chosen.error().text();
  // Only the typed form may be refused, and only for a kernel function it
  // calls (bpf_rdonly_cast, Linux 6.2 and later) or what the verifier says.
  for (const IdentityProbe::Refusal& r : (*chosen)->refusals()) {
    EXPECT_EQ(r.form, IdentityForm::kTypedReads) << r.error.text();
  }
  EXPECT_EQ((*chosen)->form(),
            (*chosen)->refusals().empty() ? IdentityForm::kTypedReads : IdentityForm::kHelperReads);
  (void)(*chosen)->close();

  for (const IdentityForm form : IdentityProbe::kForms) {
    SCOPED_TRACE(std::string(identityFormName(form)));
    auto probe = IdentityProbe::load(std::span(&form, 1));
    if (!probe.ok()) {
      // A form refused here was refused by the default load too.
      EXPECT_EQ(form, IdentityForm::kTypedReads) << probe.error().text();
      continue;
    }
    ASSERT_EQ((*probe)->form(), form);
    auto watch = IdentityWatch::start({watched}, (*probe)->maps);
    ASSERT_TRUE(watch.ok()) << watch.error().text();
    ASSERT_TRUE((*probe)->attach().ok());
    auto reader = PerfReader::open((*probe)->maps.Events, 8 * sysconf(_SC_PAGESIZE));
    ASSERT_TRUE(reader.ok()) << reader.error().text();

    const std::string byOtherName = dir.path() + "/./watched";
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int fd = ::open(byOtherName.c_str(), O_WRONLY | O_APPEND);
      _exit(fd >= 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_EQ(status, 0);

    OpenedRecord r;
    ASSERT_TRUE(recordOf(**reader, pid, r)) << "no record of the open";
    EXPECT_EQ(r.Watched, 0u);
    EXPECT_EQ(r.Flags, static_cast<std::uint32_t>(O_WRONLY | O_APPEND));
    EXPECT_EQ(r.Uid, 0u);
    EXPECT_GE(r.Fd, 0);
    EXPECT_FALSE(r.Truncated);
    EXPECT_EQ(r.Path, watched);
    (void)(*reader)->close();
    (*watch)->stop();
    EXPECT_TRUE((*probe)->close().ok());
  }
}

}  // namespace
}  // namespace fam
