// Changes of a watched file through the real executable (any_name: true):
// each way a file or its entry is changed without an open gives one Changed
// line, with its action, what it did and who did it; a change a permission
// check refused gives it with ERROR=; a change of a file nobody watches
// gives none.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <liburing.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "monitor_process.h"

namespace fam::test {
namespace {

// Runs a child that does what fn says and exits with its result; its pid
// and exit status.
struct Ran {
  pid_t pid = -1;
  int status = -1;
};
Ran runChild(const std::function<int()>& fn) {
  const pid_t pid = fork();
  if (pid == 0) _exit(fn());
  int status = 0;
  waitpid(pid, &status, 0);
  return {pid, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// Runs a program with its output thrown away.
int exec(const std::vector<std::string>& args) {
  const int null = ::open("/dev/null", O_WRONLY);
  if (null >= 0) {
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
  }
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  return 127;
}

// One io_uring request, submitted and waited for; its result.
int throughRing(const std::function<void(io_uring_sqe*)>& prep) {
  io_uring ring;
  if (io_uring_queue_init(4, &ring, 0) != 0) return -ENOSYS;
  io_uring_sqe* sqe = io_uring_get_sqe(&ring);
  prep(sqe);
  io_uring_submit(&ring);
  io_uring_cqe* cqe = nullptr;
  int res = -EIO;
  if (io_uring_wait_cqe(&ring, &cqe) == 0) {
    res = cqe->res;
    io_uring_cqe_seen(&ring, cqe);
  }
  io_uring_queue_exit(&ring);
  return res;
}

constexpr std::uint32_t kOtherUser = 4242;

// The paths a row works with.
struct Paths {
  std::string dir;      // the scratch directory
  std::string watched;  // the watched file, mode 0666, owned by root
  std::string other;    // a file nobody watches, beside it
};

struct Row {
  std::string name;
  std::function<int(const Paths&)> change;  // in the child; 0 where it did its part
  std::string action;                       // ACTION= of the one line; "" for no line
  std::vector<std::string> has;             // what else the line has
  // Whether the row runs only where the kernel's own place of change is
  // hooked: io_uring's requests never pass a system call that changes.
  bool fileLayerOnly = false;
  // Done by the test itself before the row's marker.
  std::function<void(const Paths&)> before = {};
};

class ChangeTest : public MonitorFixture {
 protected:
  void SetUp() override {
    MonitorFixture::SetUp();
    if (IsSkipped()) return;
    paths_ = {scratch_, watched_, scratch_ + "/other"};
    std::ofstream(paths_.other) << "o";
  }

  // Puts the watched file back as the rows expect it.
  void restore() {
    ::unlink((watched_ + ".moved").c_str());
    ::unlink((scratch_ + "/link").c_str());
    std::ofstream(watched_, std::ios::trunc) << "root:x:0:0::/:/bin/sh\n";
    chmod(watched_.c_str(), 0666);
    EXPECT_EQ(chown(watched_.c_str(), 0, 0), 0);
    removexattr(watched_.c_str(), "user.fam");
  }

  static bool supportsUserXattrs(const std::string& path) {
    if (setxattr(path.c_str(), "user.fam-probe", "1", 1, 0) != 0) return false;
    removexattr(path.c_str(), "user.fam-probe");
    return true;
  }

  Paths paths_;
};

std::string formOf(MonitorProcess& m) {
  for (const auto& line : m.messages()) {
    if (line.starts_with("Identity probe: ")) return line;
  }
  return {};
}

TEST_F(ChangeTest, EachChangeGivesOneChangedLine) {
  const std::string marker = scratch_ + "/marker";
  std::ofstream(marker) << "m";
  MonitorProcess m({.config = "any_name: true\nmonitored_files:\n  - \"" + watched_ + "\"\n  - \"" +
                              marker + "\"\n"});
  ASSERT_TRUE(m.waitStarted());
  const std::string form = formOf(m);
  const bool fileLayer = form.starts_with("Identity probe: file layer");
  std::printf("%s\n", form.c_str());
  const bool xattrs = supportsUserXattrs(paths_.other);
  const std::string w = watched_;

  const std::vector<Row> rows = {
      {"rename over, as useradd writes",
       [](const Paths& p) {
         const std::string fresh = p.watched + "+";
         std::ofstream(fresh) << "root:x:0:0::/:/bin/bash\n";
         return ::rename(fresh.c_str(), p.watched.c_str()) == 0 ? 0 : 1;
       },
       "rename",
       {"FROM=" + w + "+", "AS=" + w}},
      {"sed -i",
       [](const Paths& p) {
         return exec({"sed", "-i", "s/sh/zsh/", p.watched});
       },
       "rename",
       {"FROM=" + scratch_ + "/sed"}},
      {"mv away",
       [](const Paths& p) {
         return exec({"mv", p.watched, p.watched + ".moved"});
       },
       "rename",
       {"TO=" + w + ".moved"}},
      {"rm",
       [](const Paths& p) {
         return exec({"rm", "-f", p.watched});
       },
       "unlink",
       {}},
      {"ln",
       [](const Paths& p) {
         return exec({"ln", p.watched, p.dir + "/link"});
       },
       "link",
       {"TO=" + scratch_ + "/link"}},
      {"chmod",
       [](const Paths& p) {
         return exec({"chmod", "600", p.watched});
       },
       "chmod",
       {"MODE=0600"}},
      {"chown",
       [](const Paths& p) {
         return exec({"chown", "4242:4243", p.watched});
       },
       "chown",
       {"OWNER=4242", "GROUP=4243"}},
      {"truncate -s0",
       [](const Paths& p) {
         return exec({"truncate", "-s0", p.watched});
       },
       "truncate",
       {}},
      {"touch -d",
       [](const Paths& p) {
         return exec({"touch", "-d", "2001-02-03", p.watched});
       },
       "utimes",
       {}},
      {"a chmod another user may not make",
       [](const Paths& p) {
         if (setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0) return 1;
         return ::chmod(p.watched.c_str(), 0600) != 0 && errno == EPERM ? 0 : 1;
       },
       "chmod",
       {"UID=4242", "MODE=0600", "ERROR=EPERM"}},
      {"io_uring renameat",
       [](const Paths& p) {
         // Kept until the request is done: the ring reads it then.
         const std::string moved = p.watched + ".moved";
         return throughRing([&](io_uring_sqe* sqe) {
                  io_uring_prep_renameat(sqe, AT_FDCWD, p.watched.c_str(), AT_FDCWD, moved.c_str(),
                                         0);
                }) == 0
                    ? 0
                    : 1;
       },
       "rename",
       {"TO=" + w + ".moved"}},
      {"io_uring unlinkat",
       [](const Paths& p) {
         return throughRing([&](io_uring_sqe* sqe) {
                  io_uring_prep_unlinkat(sqe, AT_FDCWD, p.watched.c_str(), 0);
                }) == 0
                    ? 0
                    : 1;
       },
       "unlink",
       {}},
      {"chmod of a file nobody watches",
       [](const Paths& p) {
         return exec({"chmod", "600", p.other});
       },
       "",
       {}},
      {"rename of a file nobody watches",
       [](const Paths& p) { return ::rename(p.other.c_str(), (p.other + "2").c_str()); },
       "",
       {}},
  };
  std::vector<Row> all = rows;
  if (xattrs) {
    all.push_back({"setxattr",
                   [](const Paths& p) {
                     return ::setxattr(p.watched.c_str(), "user.fam", "1", 1, 0) == 0 ? 0 : 1;
                   },
                   "setxattr",
                   {"NAME=user.fam"}});
    all.push_back(
        {"removexattr",
         [](const Paths& p) { return ::removexattr(p.watched.c_str(), "user.fam") == 0 ? 0 : 1; },
         "removexattr",
         {"NAME=user.fam"},
         false,
         [](const Paths& p) { ::setxattr(p.watched.c_str(), "user.fam", "1", 1, 0); }});
  } else {
    std::printf("setxattr rows skipped: the scratch file system takes no user.* attributes\n");
  }

  for (const Row& row : all) {
    SCOPED_TRACE(row.name);
    if (row.fileLayerOnly && !fileLayer) continue;
    restore();
    if (row.before) row.before(paths_);
    // A line of its own first, so that what the restore gave is told before
    // the row looks.
    const Ran mark = runChild([&] { return ::open(marker.c_str(), O_RDONLY) < 0; });
    ASSERT_TRUE(m.waitForLine("Opened: PID=" + std::to_string(mark.pid) + " ", 5s));
    const Ran ran = runChild([&] { return row.change(paths_); });
    ASSERT_EQ(ran.status, 0) << "the change itself failed";
    const std::string who = "Changed: PID=" + std::to_string(ran.pid) + " ";
    if (!row.action.empty()) {
      EXPECT_TRUE(m.waitForLine(who, 5s));
    }
    // Then the next marker's line: whatever the change gave is in by then.
    const Ran after = runChild([&] { return ::open(marker.c_str(), O_RDONLY) < 0; });
    ASSERT_TRUE(m.waitForLine("Opened: PID=" + std::to_string(after.pid) + " ", 5s));
    const auto lines = m.messagesWith(who);
    if (row.action.empty()) {
      EXPECT_TRUE(lines.empty()) << lines.front();
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    const std::string& line = lines.front();
    EXPECT_NE(line.find(" FILE=" + watched_ + " "), std::string::npos) << line;
    EXPECT_NE(line.find(" ACTION=" + row.action), std::string::npos) << line;
    for (const std::string& part : row.has) EXPECT_NE(line.find(part), std::string::npos) << line;
    if (std::find(row.has.begin(), row.has.end(), "ERROR=EPERM") == row.has.end()) {
      EXPECT_EQ(line.find(" ERROR="), std::string::npos) << line;
    }
  }
  ::rename((paths_.other + "2").c_str(), paths_.other.c_str());
}

// change is a kind a path's report list names: a path whose list lacks it
// gives no Changed line, one that names only it gives no Opened line, and
// a path with no list gives both.
TEST_F(ChangeTest, AReportListNamesChanges) {
  const std::string opensOnly = scratch_ + "/opens-only";
  const std::string changesOnly = scratch_ + "/changes-only";
  for (const auto& p : {opensOnly, changesOnly}) std::ofstream(p) << "x";
  MonitorProcess m({.config = "any_name: true\nmonitored_files:\n  - path: \"" + opensOnly +
                              "\"\n    report: [read, write]\n  - path: \"" + changesOnly +
                              "\"\n    report: [change]\n  - \"" + watched_ + "\"\n"});
  ASSERT_TRUE(m.waitStarted());
  std::vector<pid_t> pids;
  for (const auto& p : {opensOnly, changesOnly, watched_}) {
    pids.push_back(runChild([&] { return ::open(p.c_str(), O_RDONLY) < 0; }).pid);
    pids.push_back(runChild([&] { return ::chmod(p.c_str(), 0640); }).pid);
  }
  // The last one's lines come after the others' on every CPU by then.
  ASSERT_TRUE(m.waitForLine("Changed: PID=" + std::to_string(pids[5]) + " ", 5s));
  std::this_thread::sleep_for(300ms);
  const auto count = [&](const std::string& kind, pid_t pid) {
    return m.messagesWith(kind + ": PID=" + std::to_string(pid) + " ").size();
  };
  EXPECT_EQ(count("Opened", pids[0]), 1u);
  EXPECT_EQ(count("Changed", pids[1]), 0u);
  EXPECT_EQ(count("Opened", pids[2]), 0u);
  EXPECT_EQ(count("Changed", pids[3]), 1u);
  EXPECT_EQ(count("Opened", pids[4]), 1u);
  EXPECT_EQ(count("Changed", pids[5]), 1u);
}

// Beneath a watched tree: each change of a file in it gives its line, by
// a name in the directory (as fts-based tools give it), a name through its
// directories from the tree, a path from the root or a descriptor, in
// either form. A change beside the tree, by a path that shares the tree's
// text but for its last '/', gives none.
TEST_F(ChangeTest, ChangesBeneathAWatchedTreeGiveTheirLines) {
  const std::string tree = scratch_ + "/tree";
  const std::string inner = tree + "/inner";
  const std::string file = inner + "/file";
  const std::string away = scratch_ + "/away";
  const std::string beside = scratch_ + "/tree-beside";
  ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(inner.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(beside.c_str(), 0755), 0);
  std::ofstream(beside + "/file") << "b";
  MonitorProcess m({.config = "any_name: true\nmonitored_files:\n  - \"" + tree + "/\"\n"});
  ASSERT_TRUE(m.waitStarted());
  struct TreeRow {
    std::string name;
    std::function<int()> change;
    std::string action;  // "" for no line
  };
  const auto inDir = [&](const std::function<int()>& fn) {
    return [&, fn] { return chdir(inner.c_str()) == 0 ? fn() : 1; };
  };
  const std::vector<TreeRow> rows = {
      {"chmod by its name in the directory", inDir([] { return ::chmod("file", 0600); }), "chmod"},
      {"rename by its name in the directory", inDir([] { return ::rename("file", "moved"); }),
       "rename"},
      {"unlink by its name in the directory", inDir([] { return ::unlink("file"); }), "unlink"},
      {"ftruncate of a descriptor",
       [&] {
         const int fd = ::open(file.c_str(), O_WRONLY);
         const int r = fd >= 0 ? ::ftruncate(fd, 0) : 1;
         ::close(fd);
         return r;
       },
       "truncate"},
      {"chmod by its path", [&] { return ::chmod(file.c_str(), 0600); }, "chmod"},
      {"unlink by its path", [&] { return ::unlink(file.c_str()); }, "unlink"},
      {"rename away by its path", [&] { return ::rename(file.c_str(), away.c_str()); }, "rename"},
      {"chmod by a name through its directory, from the tree",
       [&] { return chdir(tree.c_str()) == 0 ? ::chmod("inner/file", 0600) : 1; }, "chmod"},
      {"chmod beside the tree, by a path its text begins",
       [&] { return ::chmod((beside + "/file").c_str(), 0600); }, ""},
      {"chmod out of the tree by a name that climbs out",
       [&] { return chdir(inner.c_str()) == 0 ? ::chmod("../../tree-beside/file", 0600) : 1; }, ""},
  };
  for (const TreeRow& row : rows) {
    SCOPED_TRACE(row.name);
    ::unlink((inner + "/moved").c_str());
    ::unlink(away.c_str());
    std::ofstream(file, std::ios::trunc) << "x";
    const Ran ran = runChild(row.change);
    ASSERT_EQ(ran.status, 0) << "the change itself failed";
    const std::string who = "Changed: PID=" + std::to_string(ran.pid) + " ";
    if (row.action.empty()) {
      // A change in the tree after it: whatever the first gave is in then.
      const Ran after = runChild([&] { return ::chmod(file.c_str(), 0644); });
      ASSERT_TRUE(m.waitForLine("Changed: PID=" + std::to_string(after.pid) + " ", 5s));
      const auto lines = m.messagesWith(who);
      EXPECT_TRUE(lines.empty()) << lines.front();
      continue;
    }
    ASSERT_TRUE(m.waitForLine(who, 5s));
    std::this_thread::sleep_for(200ms);
    const auto lines = m.messagesWith(who);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines.front().find(" FILE=" + tree + "/ "), std::string::npos) << lines.front();
    EXPECT_NE(lines.front().find(" ACTION=" + row.action), std::string::npos) << lines.front();
  }
}

}  // namespace
}  // namespace fam::test
