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
  // Each form before the one that runs was refused, in order; the helper
  // form, the last, is refused by no kernel that the monitor runs on. The
  // file layer is refused only where the kernel refuses trampolines.
  const auto& refusals = (*chosen)->refusals();
  for (std::size_t i = 0; i < refusals.size(); ++i) {
    EXPECT_EQ(refusals[i].form, IdentityProbe::kForms[i]) << refusals[i].error.text();
    EXPECT_NE(refusals[i].form, IdentityForm::kHelperReads);
    if (refusals[i].form == IdentityForm::kFileLayer) {
      EXPECT_EQ(refusals[i].error.text(), "the kernel refuses BPF trampolines");
    }
  }
  EXPECT_EQ((*chosen)->form(), IdentityProbe::kForms[refusals.size()]);
  const auto refusedByDefault = [&](IdentityForm form) {
    for (const auto& r : refusals) {
      if (r.form == form) return true;
    }
    return false;
  };
  (void)(*chosen)->close();

  for (const IdentityForm form : IdentityProbe::kForms) {
    SCOPED_TRACE(std::string(identityFormName(form)));
    auto probe = IdentityProbe::load(std::span(&form, 1));
    if (!probe.ok()) {
      // The file layer, tried first, is refused alone as by the default
      // load; a later form only where it needs what the kernel lacks.
      if (form == IdentityForm::kFileLayer) {
        EXPECT_TRUE(refusedByDefault(form)) << probe.error().text();
      } else {
        EXPECT_EQ(form, IdentityForm::kTypedReads) << probe.error().text();
        EXPECT_NE(probe.error().text().find("the kernel has no bpf_rdonly_cast"), std::string::npos)
            << probe.error().text();
      }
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
    EXPECT_EQ(r.Errno, 0);
    EXPECT_FALSE(r.Truncated);
    EXPECT_EQ(r.Path, watched);
    (void)(*reader)->close();
    (*watch)->stop();
    EXPECT_TRUE((*probe)->close().ok());
  }
}

}  // namespace
}  // namespace fam
