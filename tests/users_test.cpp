// Lookups in the real password database of this machine.
#include "users.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "kernel_util.h"
#include "temp_dir.h"

namespace fam {
namespace {

TEST(LookupUidTextTest, AccountsAndNamesWithoutOne) {
  struct {
    std::string name;
    std::optional<std::string> want;
  } cases[] = {
      {"root", "0"},
      {"daemon", "1"},  // on every Debian system
      {"fam-no-such-user", std::nullopt},
      {"", std::nullopt},
      // The database's C interface would take these for "root".
      {std::string("root\0x", 6), std::nullopt},
      {std::string("root\0", 5), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = lookupUidText(c.name);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// With the files backend alone and every descriptor number taken, the
// database cannot be opened: the lookup fails with that errno rather than
// claim there is no account. (A later backend in nsswitch.conf, such as
// systemd's, would answer "not found" in its place.)
TEST(LookupUidTextTest, FailedLookupIsNotANameWithoutAccount) {
  if (!test::isRoot()) GTEST_SKIP() << "a private nsswitch.conf is mounted, which needs root";
  const test::TempDir dir;
  const std::string conf = dir.write("nsswitch.conf", "passwd: files\n");
  const std::string out = test::runInChild([&] {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        mount(conf.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0) {
      return std::string("mounts failed");
    }
    // The changed nsswitch.conf is read, and the files backend answers.
    if (const auto got = lookupUidText("daemon"); !got.ok() || *got != "1") {
      return std::string("daemon not found before the limit");
    }
    const int lowest = dup(0);
    if (lowest < 0) return std::string("dup failed");
    close(lowest);
    const rlimit limit{static_cast<rlim_t>(lowest), static_cast<rlim_t>(lowest)};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::string("setrlimit failed");
    const auto got = lookupUidText("daemon");
    if (got.ok()) return std::string(*got ? "uid " + **got : "no account");
    return "errno " + std::to_string(got.error().errnum());
  });
  EXPECT_EQ(out, "errno " + std::to_string(EMFILE));
}

}  // namespace
}  // namespace fam
