// What the real monitor says at start-up about each watched path: a file, a
// tree's directory, a name not there yet, one it cannot resolve, and one that
// a service's sandbox hides.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "monitor_process.h"
#include "temp_dir.h"

namespace fam::test {
namespace {

class WatchedPathsTest : public MonitorFixture {};

// Mounts what systemd mounts for a unit's sandbox, in the monitor's own
// mount namespace: a tmpfs like /run with an inaccessible directory on it,
// bound over one directory as ProtectHome=yes does over /root, and a private
// tmp directory bound over another as PrivateTmp= does over /tmp.
bool sandboxMounts(const std::string& scratch) {
  const std::string run = scratch + "/run";
  if (::mount("tmpfs", run.c_str(), "tmpfs", 0, nullptr) != 0) return false;
  for (const char* dir : {"/systemd", "/systemd/inaccessible", "/systemd/inaccessible/dir",
                          "/systemd-private-0123-fam.service-Ab12Cd",
                          "/systemd-private-0123-fam.service-Ab12Cd/tmp"}) {
    if (::mkdir((run + dir).c_str(), 0755) != 0) return false;
  }
  return ::mount((run + "/systemd/inaccessible/dir").c_str(), (scratch + "/home").c_str(), nullptr,
                 MS_BIND, nullptr) == 0 &&
         ::mount((run + "/systemd-private-0123-fam.service-Ab12Cd/tmp").c_str(),
                 (scratch + "/tmp").c_str(), nullptr, MS_BIND, nullptr) == 0;
}

// The watched paths' lines before "Monitoring started", in order.
std::vector<std::string> watchedLines(const std::vector<std::string>& messages) {
  std::vector<std::string> out;
  for (const std::string& m : messages) {
    if (m.starts_with("Monitoring started")) break;
    if (m.starts_with("Watching ") || m.starts_with("Warning: watched path ")) out.push_back(m);
  }
  return out;
}

TEST_F(WatchedPathsTest, EachPathIsToldOnceAtStartUpAsItResolves) {
  const std::string& s = scratch_;
  for (const char* dir : {"/tree", "/locked", "/run", "/home", "/tmp"}) {
    ASSERT_EQ(::mkdir((s + dir).c_str(), 0755), 0) << dir;
  }
  writeFile(s + "/locked/key", "");
  // Root without CAP_DAC_READ_SEARCH and CAP_DAC_OVERRIDE may not search a
  // directory of another user's that is closed to others.
  ASSERT_EQ(::chown((s + "/locked").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod((s + "/locked").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("loop-b", (s + "/loop-a").c_str()), 0);
  ASSERT_EQ(::symlink("loop-a", (s + "/loop-b").c_str()), 0);
  writeFile(s + "/odd\tname", "");
  const std::string longName(300, 'n');

  const std::string f = s + "/watched";
  const struct Row {
    std::string entry;  // as YAML writes it in double quotes
    std::string anyName;
    std::string plain;  // without any_name; empty: as with it
  } rows[] = {
      {f, "Watching " + f + ": file", ""},
      {s + "/tree/", "Watching " + s + "/tree/: tree (directory)",
       "Watching " + s + "/tree/: directory"},
      {s + "/tree", "Watching " + s + "/tree: directory", ""},
      {s + "/shadw",
       "Watching " + s + "/shadw: missing (no such file or directory), reported once created",
       "Watching " + s + "/shadw: missing (no such file or directory)"},
      {f + "/x", "Watching " + f + "/x: missing (not a directory), reported once created",
       "Watching " + f + "/x: missing (not a directory)"},
      // Taken from the working directory, where the monitor finds nothing.
      {"relative", "Watching relative: missing (no such file or directory), reported once created",
       "Watching relative: missing (no such file or directory)"},
      {s + "/odd\\tname", "Watching " + s + "/odd\\x09name: file", ""},
      {s + "/loop-a",
       "Warning: watched path " + s +
           "/loop-a cannot be resolved: too many levels of symbolic links",
       ""},
      {s + "/locked/key",
       "Warning: watched path " + s + "/locked/key cannot be resolved: permission denied", ""},
      {s + "/" + longName,
       "Warning: watched path " + s + "/" + longName + " cannot be resolved: file name too long",
       ""},
      {s + "/home/.ssh/authorized_keys",
       "Warning: watched path " + s +
           "/home/.ssh/authorized_keys is hidden from the monitor by its service's sandbox (" + s +
           "/home)",
       ""},
      {s + "/home",
       "Warning: watched path " + s +
           "/home is hidden from the monitor by its service's sandbox (" + s + "/home)",
       ""},
      {s + "/tmp/x",
       "Warning: watched path " + s +
           "/tmp/x is hidden from the monitor by its service's sandbox (" + s + "/tmp)",
       ""},
      // A repeat is told once, at its first entry.
      {f, "", ""},
  };
  for (const bool anyName : {true, false}) {
    SCOPED_TRACE(anyName ? "any_name" : "without any_name");
    std::string config = "monitored_files:\n";
    std::vector<std::string> want;
    for (const Row& r : rows) {
      config += "  - \"" + r.entry + "\"\n";
      const std::string& line = anyName || r.plain.empty() ? r.anyName : r.plain;
      if (!line.empty()) want.push_back(line);
    }
    config += anyName ? "any_name: true\n" : "";
    MonitorProcess m({.config = config,
                      .prepare = [&s] { return sandboxMounts(s); },
                      .wrapper = {"setpriv", "--bounding-set=-dac_read_search,-dac_override"}});
    ASSERT_TRUE(m.waitStarted());
    const std::vector<std::string> messages = m.messages();
    EXPECT_EQ(watchedLines(messages), want);
    // After the ring's size and the identity probe's form.
    const auto first = std::find_if(messages.begin(), messages.end(), [](const std::string& l) {
      return l.starts_with("Watching ") || l.starts_with("Warning: watched path ");
    });
    ASSERT_NE(first, messages.end());
    EXPECT_TRUE(std::prev(first)->starts_with(anyName ? "Identity probe: " : "Perf ring: "))
        << *std::prev(first);
    for (const std::string& l : m.rawLines()) {
      if (l.find("Warning: ") == std::string::npos) {
        EXPECT_TRUE(std::regex_match(l, monitorLineShape())) << l;
      }
    }
    m.signal(SIGTERM);
    EXPECT_TRUE(exitedWith(m.wait(), 0));
  }
}

}  // namespace
}  // namespace fam::test
