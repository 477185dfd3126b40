// Changes of a watched file through the real executable (any_name: true):
// each way a file or its entry is changed without an open gives one Changed
// line, with its action, what it did and who did it; a change a permission
// check refused gives it with ERROR=; a change of a file nobody watches
// gives none.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <liburing.h>
#include <sched.h>
#include <sys/mount.h>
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

// Makes the calling process root of a user namespace of its own whose
// root is uid and gid to the kernel: whether it could. Its maps are written
// from outside it, by a child that stays in the caller's namespace, where
// the caller's privilege is.
bool rootOfUserNamespace(std::uint32_t uid, std::uint32_t gid) {
  int ready[2];
  if (pipe(ready) != 0) return false;
  const pid_t self = getpid();
  const pid_t writer = fork();
  if (writer == 0) {
    char c = 0;
    close(ready[1]);
    if (read(ready[0], &c, 1) != 1) _exit(1);
    const auto put = [&](const char* map, std::uint32_t id) {
      std::ofstream out("/proc/" + std::to_string(self) + "/" + map);
      out << "0 " << id << " 1\n";
      out.flush();
      return out.good();
    };
    _exit(put("uid_map", uid) && put("gid_map", gid) ? 0 : 1);
  }
  close(ready[0]);
  const bool made = unshare(CLONE_NEWUSER) == 0;
  if (made) (void)!write(ready[1], "x", 1);
  close(ready[1]);
  int status = 0;
  waitpid(writer, &status, 0);
  return made && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// How a row's file is watched and named.
struct Way {
  std::string name;
  bool tree = false;      // beneath a watched tree (an entry with a trailing slash)
  bool inItsDir = false;  // the tools run in its directory, given its name alone
};

// The file a row changes, as its tools are given it.
struct Paths {
  std::string dir;
  std::string file;
  bool inItsDir = false;
  // Another name in the same directory, as the tools are given it.
  std::string name(const std::string& n) const { return inItsDir ? n : dir + "/" + n; }
};

struct Row {
  // What a row needs of the file system or the form, and how its line
  // differs from the ordinary.
  enum Traits : unsigned {
    kUserDatabase = 1,  // changes the private /etc/passwd, by the names the tool picks itself
    kUserXattrs = 2,    // user.* attributes
    kAcls = 4,          // POSIX ACLs and setfacl
    // A rename away to a name in the same directory: beneath a watched tree
    // both names are in it, and the system call exits form, which cannot
    // tell at the exit whether a file was replaced, tells it by the new
    // name, FROM= the old.
    kRenamedAway = 16,
    // Made through a descriptor: AS= is the file's path in either form.
    kByDescriptor = 32,
  };
  std::string name;
  std::function<int(const Paths&)> change;  // in the child; its exit status
  std::string action;                       // ACTION= of the one line; "" for no line
  // What else the line has; "@" stands for the file's directory as the line
  // shows it.
  std::vector<std::string> has;
  unsigned traits = 0;
  // Done in a child before the row's marker; its status does not matter.
  std::function<int(const Paths&)> before = {};
  int status = 0;  // the change's exit status
};

class ChangeTest : public MonitorFixture {
 protected:
  static bool supportsUserXattrs(const std::string& path) {
    if (setxattr(path.c_str(), "user.fam-probe", "1", 1, 0) != 0) return false;
    removexattr(path.c_str(), "user.fam-probe");
    return true;
  }
};

std::string formOf(MonitorProcess& m) {
  for (const auto& line : m.messages()) {
    if (line.starts_with("Identity probe: ")) return line;
  }
  return {};
}

// Runs fn in a child that has joined the monitor's mount namespace first.
Ran runInMonitorsMounts(const MonitorProcess& m, const std::function<int()>& fn) {
  const std::string ns = "/proc/" + std::to_string(m.pid()) + "/ns/mnt";
  return runChild([&] {
    const int fd = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
    return fd >= 0 && setns(fd, CLONE_NEWNS) == 0 ? fn() : 126;
  });
}

// Each real tool that changes a file, each way the file is watched and
// named: by its own path; beneath a watched tree by its path from the root;
// beneath the tree by its name alone, from its directory. useradd and
// usermod change a private copy of the user database.
TEST_F(ChangeTest, EachChangeGivesOneChangedLine) {
  // The copy is bound over /etc in the monitor's own mount namespace, which
  // every row's process joins.
  const std::string etcCopy = scratch_ + "/etc";
  ASSERT_EQ(runChild([&] { return exec({"cp", "-a", "/etc", etcCopy}); }).status, 0);
  const std::string marker = scratch_ + "/marker";
  std::ofstream(marker) << "m";
  const std::string other = scratch_ + "/other";
  std::ofstream(other) << "o";
  const std::string byName = scratch_ + "/d";
  const std::string tree = scratch_ + "/tree";
  const std::string inTree = tree + "/inner";
  for (const auto& d : {byName, tree, inTree}) {
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  }
  const bool xattrs = supportsUserXattrs(other);
  const bool acls = runChild([&] {
                      return exec({"setfacl", "-m", "u:4242:r", other});
                    }).status == 0 &&
                    runChild([&] {
                      return exec({"setfacl", "-b", other});
                    }).status == 0;
  if (!xattrs) std::printf("setfattr rows skipped: the scratch file system takes no user.*\n");
  if (!acls)
    std::printf("setfacl row skipped: no setfacl, or no ACLs in the scratch file system\n");

  const std::vector<Row> rows = {
      {"useradd",
       [](const Paths&) {
         return exec({"useradd", "-M", "-N", "-l", "famrow"});
       },
       "rename",
       {"FROM=/etc/passwd+"},
       Row::kUserDatabase,
       [](const Paths&) {
         return exec({"userdel", "famrow"});
       }},
      {"usermod",
       [](const Paths&) {
         return exec({"usermod", "-c", "a row", "famrow"});
       },
       "rename",
       {"FROM=/etc/passwd+"},
       Row::kUserDatabase,
       [](const Paths&) {
         return exec({"useradd", "-M", "-N", "-l", "famrow"});
       }},
      // Its temporary file is "./sedXXXXXX" where it is given a name alone.
      {"sed -i",
       [](const Paths& p) {
         return exec({"sed", "-i", "s/sh/zsh/", p.file});
       },
       "rename",
       {"FROM=@", "/sed"}},
      {"mv away",
       [](const Paths& p) {
         return exec({"mv", p.file, p.file + ".moved"});
       },
       "rename",
       {"TO=@watched.moved"},
       Row::kRenamedAway},
      {"rm",
       [](const Paths& p) {
         return exec({"rm", "-f", p.file});
       },
       "unlink",
       {}},
      {"ln",
       [](const Paths& p) {
         return exec({"ln", p.file, p.name("link")});
       },
       "link",
       {"TO=@link"}},
      {"chmod",
       [](const Paths& p) {
         return exec({"chmod", "600", p.file});
       },
       "chmod",
       {"MODE=0600"}},
      {"chown",
       [](const Paths& p) {
         return exec({"chown", "4242:4243", p.file});
       },
       "chown",
       {"OWNER=4242", "GROUP=4243"}},
      {"setfattr -n",
       [](const Paths& p) {
         return exec({"setfattr", "-n", "user.fam", "-v", "1", p.file});
       },
       "setxattr",
       {"NAME=user.fam"},
       Row::kUserXattrs},
      {"setfattr -x",
       [](const Paths& p) {
         return exec({"setfattr", "-x", "user.fam", p.file});
       },
       "removexattr",
       {"NAME=user.fam"},
       Row::kUserXattrs,
       [](const Paths& p) {
         return exec({"setfattr", "-n", "user.fam", "-v", "1", p.file});
       }},
      {"setfacl -m",
       [](const Paths& p) {
         return exec({"setfacl", "-m", "u:4242:r", p.file});
       },
       "setxattr",
       {"NAME=system.posix_acl_access"},
       Row::kAcls},
      // These two open the file (without O_TRUNC) and change the descriptor.
      {"truncate -s0",
       [](const Paths& p) {
         return exec({"truncate", "-s0", p.file});
       },
       "truncate",
       {},
       Row::kByDescriptor},
      {"touch -d",
       [](const Paths& p) {
         return exec({"touch", "-d", "2001-02-03", p.file});
       },
       "utimes",
       {},
       Row::kByDescriptor},
      // perl's truncate of a name is truncate(2), by the path.
      {"perl truncate",
       [](const Paths& p) {
         return exec({"perl", "-e", "truncate($ARGV[0], 0) or exit 1", p.file});
       },
       "truncate",
       {}},
      {"a truncate another user may not make",
       [](const Paths& p) {
         if (setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0) return 0;
         return exec({"perl", "-e", "truncate($ARGV[0], 0) or exit 1", p.file});
       },
       "truncate",
       {"UID=4242", "ERROR=EACCES"},
       0,
       [](const Paths& p) { return chmod(p.file.c_str(), 0644); },
       1},
      // Its root is 4242:4243 to the kernel, and the file's owner is not in
      // it: refused, told with the ids as the kernel has them.
      {"a chown in a user namespace",
       [](const Paths& p) {
         if (!rootOfUserNamespace(kOtherUser, kOtherUser + 1)) return 125;
         return exec({"chown", "0:0", p.file});
       },
       "chown",
       {"OWNER=4242", "GROUP=4243", "ERROR=EPERM"},
       0,
       {},
       1},
      {"a chmod another user may not make",
       [](const Paths& p) {
         if (setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0) return 0;
         return exec({"chmod", "600", p.file});
       },
       "chmod",
       {"UID=4242", "MODE=0600", "ERROR=EPERM"},
       0,
       {},
       1},
      {"io_uring renameat",
       [](const Paths& p) {
         // Kept until the request is done: the ring reads it then.
         const std::string moved = p.file + ".moved";
         return throughRing([&](io_uring_sqe* sqe) {
                  io_uring_prep_renameat(sqe, AT_FDCWD, p.file.c_str(), AT_FDCWD, moved.c_str(), 0);
                }) == 0
                    ? 0
                    : 1;
       },
       "rename",
       {"TO=@watched.moved"},
       Row::kRenamedAway},
      {"io_uring unlinkat",
       [](const Paths& p) {
         return throughRing([&](io_uring_sqe* sqe) {
                  io_uring_prep_unlinkat(sqe, AT_FDCWD, p.file.c_str(), 0);
                }) == 0
                    ? 0
                    : 1;
       },
       "unlink",
       {}},
      {"chmod of a file nobody watches",
       [&](const Paths&) {
         return exec({"chmod", "600", other});
       },
       "",
       {},
       0,
       [&](const Paths&) { return ::rename((other + "2").c_str(), other.c_str()); }},
      {"mv of a file nobody watches",
       [&](const Paths&) {
         return exec({"mv", other, other + "2"});
       },
       "",
       {},
       0,
       [&](const Paths&) { return ::rename((other + "2").c_str(), other.c_str()); }},
  };
  const std::vector<Way> ways = {
      {"by its path"},
      {"beneath a watched tree, by its path", true},
      {"beneath a watched tree, by its name in its directory", true, true},
  };

  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    const std::string dir = way.tree ? inTree : byName;
    const std::string file = dir + "/watched";
    std::string config = "any_name: true\nmonitored_files:\n";
    config += way.tree ? "  - \"" + tree + "/\"\n  - \"/etc/\"\n"
                       : "  - \"" + file + "\"\n  - \"/etc/passwd\"\n";
    config += "  - \"" + marker + "\"\n";
    std::ofstream(file) << "x";
    MonitorProcess m({.config = config, .prepare = [&] {
                        return mount(etcCopy.c_str(), "/etc", nullptr, MS_BIND, nullptr) == 0;
                      }});
    ASSERT_TRUE(m.waitStarted());
    const std::string form = formOf(m);
    const bool fileLayer = form.starts_with("Identity probe: file layer");
    std::printf("%s: %s\n", way.name.c_str(), form.c_str());

    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      if ((row.traits & Row::kUserXattrs) && !xattrs) continue;
      if ((row.traits & Row::kAcls) && !acls) continue;
      const bool database = (row.traits & Row::kUserDatabase) != 0;
      // useradd names its files itself, from the root.
      if (database && way.inItsDir) continue;
      const Paths p = database ? Paths{"/etc", "/etc/passwd"}
                               : Paths{dir, way.inItsDir ? "watched" : file, way.inItsDir};
      // The line's paths: the file layer's are from the root, the exits
      // form's as the caller gave them.
      const std::string shownDir = fileLayer || !p.inItsDir ? p.dir + "/" : "";
      const bool byNewName = way.tree && !fileLayer && (row.traits & Row::kRenamedAway);
      const std::string shownFile = database ? p.file
                                    : (row.traits & Row::kByDescriptor)
                                        ? file
                                        : shownDir + (byNewName ? "watched.moved" : "watched");
      const std::vector<std::string> has =
          byNewName ? std::vector<std::string>{"FROM=@watched"} : row.has;
      const std::string expectedFile = way.tree ? (database ? "/etc/" : tree + "/") : p.file;

      // The file put back as the rows expect it.
      ::unlink((file + ".moved").c_str());
      ::unlink((dir + "/link").c_str());
      std::ofstream(file, std::ios::trunc) << "root:x:0:0::/:/bin/sh\n";
      chmod(file.c_str(), 0666);
      EXPECT_EQ(chown(file.c_str(), 0, 0), 0);
      removexattr(file.c_str(), "user.fam");
      removexattr(file.c_str(), "system.posix_acl_access");
      const auto inRowsPlace = [&](const std::function<int(const Paths&)>& fn) {
        return runInMonitorsMounts(
            m, [&] { return !p.inItsDir || chdir(p.dir.c_str()) == 0 ? fn(p) : 125; });
      };
      if (row.before) inRowsPlace(row.before);
      // A line of its own first, so that what the restore gave is told before
      // the row looks.
      const Ran mark = runChild([&] { return ::open(marker.c_str(), O_RDONLY) < 0; });
      ASSERT_TRUE(m.waitForLine("Opened: PID=" + std::to_string(mark.pid) + " ", 5s));
      const Ran ran = inRowsPlace(row.change);
      ASSERT_EQ(ran.status, row.status) << "the change itself did not do as it should";
      const std::string who = "Changed: PID=" + std::to_string(ran.pid) + " ";
      if (!row.action.empty()) {
        EXPECT_TRUE(m.waitForLine(who, 5s));
      }
      // Then the next marker's line: whatever the change gave is in by then.
      const Ran after = runChild([&] { return ::open(marker.c_str(), O_RDONLY) < 0; });
      ASSERT_TRUE(m.waitForLine("Opened: PID=" + std::to_string(after.pid) + " ", 5s));
      std::vector<std::string> lines = m.messagesWith(who);
      std::string all;
      for (const auto& l : lines) all += l + "\n";
      if (row.action.empty()) {
        EXPECT_TRUE(lines.empty()) << lines.front();
        continue;
      }
      // Where the line names the file as AS=.
      const auto asAt = [&](const std::string& l) { return l.find(" AS=" + shownFile + " "); };
      // Beneath a tree the tools' own files are changes too (sed's
      // temporary file, useradd's locks): the row's is the one of its file.
      if (way.tree) {
        std::erase_if(lines, [&](const std::string& l) { return asAt(l) == std::string::npos; });
      }
      ASSERT_EQ(lines.size(), 1u) << all;
      const std::string& line = lines.front();
      const std::size_t as = asAt(line);
      ASSERT_NE(as, std::string::npos) << line;
      EXPECT_TRUE(line.substr(0, as).ends_with(" FILE=" + expectedFile)) << line;
      EXPECT_NE((line + " ").find(" ACTION=" + row.action + " "), std::string::npos) << line;
      for (std::string part : has) {
        if (const auto at = part.find('@'); at != std::string::npos) part.replace(at, 1, shownDir);
        EXPECT_NE(line.find(part), std::string::npos) << line;
      }
      if (std::none_of(row.has.begin(), row.has.end(),
                       [](const std::string& part) { return part.starts_with("ERROR="); })) {
        EXPECT_EQ(line.find(" ERROR="), std::string::npos) << line;
      }
    }
  }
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

// Beneath a watched tree, the names the table above does not try: a name
// through the tree's directories gives its line in either form; a path
// beside the tree that shares its text but for its last '/', and a name
// that climbs out of it, give none.
TEST_F(ChangeTest, NamesThroughATreesDirectoriesAndBesideIt) {
  const std::string tree = scratch_ + "/tree";
  const std::string inner = tree + "/inner";
  const std::string file = inner + "/file";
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
  const std::vector<TreeRow> rows = {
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
