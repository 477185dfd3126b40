// The identity probe's forms on the running kernel: the monitor takes the
// first one the kernel accepts, and every form that loads reports the same
// open, with the same record.
#include "identity_probe.h"

#include <bpf/bpf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "identity_loop.h"
#include "identity_watch.h"
#include "kernel_util.h"
#include "perf_reader.h"
#include "temp_dir.h"

namespace fam {
namespace {

using namespace std::chrono_literals;

// The first record of pid in reader within a bound; false if none came.
bool recordOf(PerfReader& reader, pid_t pid, OpenedRecord& out,
              std::chrono::milliseconds within = 5s) {
  const auto until = std::chrono::steady_clock::now() + within;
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

// Each form reports a watched file opened by another name, and the files
// beneath a watched tree by each way the tree's walk finds them: by their
// ancestors, by a hard link's other name, by the mount they are on.
TEST(IdentityProbeTest, FirstAcceptedFormRunsAndEveryFormReportsTheSameOpens) {
  if (geteuid() != 0) GTEST_SKIP() << "loading eBPF programs needs root";
  test::TempDir dir;
  const std::string watched = dir.path() + "/watched";
  ASSERT_TRUE(Fd(::open(watched.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)).valid());
  const std::string tree = dir.path() + "/tree";
  ASSERT_EQ(mkdir(tree.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((tree + "/a").c_str(), 0700), 0);
  test::writeFile(tree + "/a/f", "f");
  ASSERT_EQ(link((tree + "/a/f").c_str(), (dir.path() + "/linked").c_str()), 0);
  test::TmpfsMount beneath(tree + "/a/mounted");
  ASSERT_TRUE(beneath.mounted) << "tmpfs: " << std::strerror(errno);
  test::writeFile(beneath.path + "/f", "m");
  const std::vector<std::string> treeOpens = {tree + "/a/f", dir.path() + "/linked",
                                              beneath.path + "/f"};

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
    auto watch = IdentityWatch::start({watched, tree + "/"}, (*probe)->maps);
    ASSERT_TRUE(watch.ok()) << watch.error().text();
    const Status attached = (*probe)->attach();
    ASSERT_TRUE(attached.ok()) << attached.error().text();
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
    for (const std::string& path : treeOpens) {
      SCOPED_TRACE(path);
      const pid_t opener = fork();
      ASSERT_GE(opener, 0);
      if (opener == 0) _exit(::open(path.c_str(), O_RDONLY) >= 0 ? 0 : 1);
      ASSERT_EQ(waitpid(opener, &status, 0), opener);
      ASSERT_EQ(status, 0);
      ASSERT_TRUE(recordOf(**reader, opener, r)) << "no record of the open";
      EXPECT_EQ(r.Watched, 1u);
      EXPECT_EQ(r.Path, path);
    }
    (void)(*reader)->close();
    (*watch)->stop();
    EXPECT_TRUE((*probe)->close().ok());
  }
}

// Opens path for reading in a child; its pid.
pid_t openInChild(const std::string& path) {
  const pid_t pid = fork();
  if (pid == 0) _exit(::open(path.c_str(), O_RDONLY) >= 0 ? 0 : 1);
  int status = 0;
  waitpid(pid, &status, 0);
  return status == 0 ? pid : -1;
}

// A watched file is known by its generation as well as by its number, on
// each file system whose handles carry one: the monitor reads the same
// generation the kernel keeps (the file system's own ioctl says so where it
// has one), and a file of that number with another generation, which is
// what a new file given a freed number is, is not taken for it. Opened by a
// hard link, the file is matched by its inode alone.
TEST(IdentityProbeTest, AFileIsKnownByItsGenerationAsWellAsItsNumber) {
  if (geteuid() != 0) GTEST_SKIP() << "loading eBPF programs needs root";
  test::TempDir dir;
  test::TmpfsMount tmpfs(dir.path() + "/tmpfs");
  ASSERT_TRUE(tmpfs.mounted) << "tmpfs: " << std::strerror(errno);
  for (const std::string& fsDir : {dir.path(), tmpfs.path}) {
    SCOPED_TRACE(fsDir);
    const std::string watched = fsDir + "/watched";
    const std::string link = fsDir + "/link";
    ASSERT_TRUE(Fd(::open(watched.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)).valid());
    ASSERT_EQ(::link(watched.c_str(), link.c_str()), 0);

    Fd path(::open(watched.c_str(), O_PATH | O_CLOEXEC));
    struct stat st {};
    ASSERT_EQ(fstat(path.get(), &st), 0);
    const auto generation = inodeGeneration(path.get(), st);
    ASSERT_TRUE(generation.has_value()) << "no generation read";
    Fd readable(::open(watched.c_str(), O_RDONLY | O_CLOEXEC));
    if (int version = 0; ioctl(readable.get(), FS_IOC_GETVERSION, &version) == 0) {
      EXPECT_EQ(*generation, static_cast<std::uint32_t>(version));
    }

    auto probe = IdentityProbe::load();
    ASSERT_TRUE(probe.ok()) << probe.error().text();
    auto watch = IdentityWatch::start({watched}, (*probe)->maps);
    ASSERT_TRUE(watch.ok()) << watch.error().text();
    const Status attached = (*probe)->attach();
    ASSERT_TRUE(attached.ok()) << attached.error().text();
    auto reader = PerfReader::open((*probe)->maps.Events, 8 * sysconf(_SC_PAGESIZE));
    ASSERT_TRUE(reader.ok()) << reader.error().text();

    OpenedRecord r;
    pid_t pid = openInChild(link);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(recordOf(**reader, pid, r)) << "the watched file is not known by its link";

    identity_inode_key key{};
    key.dev = kernelDevice(st.st_dev);
    key.ino = st.st_ino;
    identity_file other{};
    ASSERT_EQ(bpf_map_lookup_elem((*probe)->maps.Files.fd(), &key, &other), 0);
    EXPECT_EQ(other.flags, FAM_FILE_GENERATION);
    EXPECT_EQ(other.generation, *generation);
    other.generation = *generation + 1;
    ASSERT_EQ(bpf_map_update_elem((*probe)->maps.Files.fd(), &key, &other, BPF_ANY), 0);
    pid = openInChild(link);
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(recordOf(**reader, pid, r, 200ms)) << "a number of another generation matched";

    (void)(*reader)->close();
    (*watch)->stop();
    EXPECT_TRUE((*probe)->close().ok());
  }
}

}  // namespace
}  // namespace fam
