// Helpers for tests that work against the real kernel.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace fam::test {

inline bool isRoot() { return geteuid() == 0; }

// A tmpfs of the test's own on a new directory, gone with the test.
struct TmpfsMount {
  explicit TmpfsMount(const std::string& at) : path(at) {
    mounted =
        mkdir(at.c_str(), 0700) == 0 && mount("tmpfs", at.c_str(), "tmpfs", 0, "size=1m") == 0;
  }
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  ~TmpfsMount() {
    if (mounted) umount2(path.c_str(), MNT_DETACH);
    rmdir(path.c_str());
  }
  std::string path;
  bool mounted = false;
};

// Everything fd gives until its end (or an error).
inline std::string readToEnd(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// The number of this process's descriptors of eBPF objects.
inline int countBpfDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    char target[256];
    const std::string path = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t len = readlink(path.c_str(), target, sizeof target - 1);
    if (len <= 0) continue;
    if (std::string(target, static_cast<std::size_t>(len)).starts_with("anon_inode:bpf")) ++n;
  }
  closedir(d);
  return n;
}

// The number of this process's open descriptors, the one that counts them
// included; -1 when /proc cannot tell.
inline int countOpenDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

// Whether path is on a file system of that type (a *_MAGIC of linux/magic.h).
inline bool isFileSystem(const char* path, long magic) {
  struct statfs fs {};
  return statfs(path, &fs) == 0 && static_cast<long>(fs.f_type) == magic;
}

// Runs fn in a forked child and returns what it wrote to the given string,
// so a test can change ids or mounts without touching this process.
inline std::string runInChild(const std::function<std::string()>& fn) {
  int p[2];
  if (pipe(p) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    const std::string out = fn();
    const char* data = out.data();
    std::size_t left = out.size();
    while (left > 0) {
      const ssize_t n = write(p[1], data, left);
      if (n <= 0) break;
      data += n;
      left -= static_cast<std::size_t>(n);
    }
    _exit(0);
  }
  close(p[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) out += "[child did not exit normally]";
  return out;
}

// Gives up root the way an unprivileged start would: another uid and gid,
// no supplementary groups and, through the uid change, no capabilities.
inline bool becomeNobody() {
  return setgroups(0, nullptr) == 0 && setresgid(65534, 65534, 65534) == 0 &&
         setresuid(65534, 65534, 65534) == 0;
}

// Writes text to the file at path, whole, in one write.
inline bool writeText(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// Makes the calling process uid 65534, then root in a user namespace of its
// own with a mount namespace of its own, where it may mount what such a
// namespace may (an overlay, from Linux 5.11). "" on success, or the step
// that failed, with errno as it left it: EPERM or ENOSPC from unshare where
// the kernel lets no unprivileged user make a user namespace.
inline std::string becomeRootOfNobodysNamespace() {
  if (!becomeNobody()) return "becoming uid 65534";
  // The id change left the process undumpable, and its /proc files root's;
  // the maps below are its own to write only once it is not.
  if (prctl(PR_SET_DUMPABLE, 1) != 0) return "PR_SET_DUMPABLE";
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return "unshare(CLONE_NEWUSER | CLONE_NEWNS)";
  if (!writeText("/proc/self/setgroups", "deny")) return "setgroups deny";
  if (!writeText("/proc/self/uid_map", "0 65534 1")) return "uid_map";
  if (!writeText("/proc/self/gid_map", "0 65534 1")) return "gid_map";
  return "";
}

// "0-3,5,7-8" as in /sys/devices/system/cpu/online.
inline std::vector<int> onlineCpus() {
  std::ifstream in("/sys/devices/system/cpu/online");
  std::string list;
  std::getline(in, list);
  std::vector<int> cpus;
  std::stringstream ranges(list);
  for (std::string range; std::getline(ranges, range, ',');) {
    const auto dash = range.find('-');
    const int first = std::stoi(range.substr(0, dash));
    const int last = dash == std::string::npos ? first : std::stoi(range.substr(dash + 1));
    for (int cpu = first; cpu <= last; ++cpu) cpus.push_back(cpu);
  }
  return cpus;
}

// Takes a CPU offline for the life of the guard, and always brings it back.
class CpuOffline {
 public:
  explicit CpuOffline(int cpu)
      : path_("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/online") {
    offline_ = write("0");
  }
  CpuOffline(const CpuOffline&) = delete;
  CpuOffline& operator=(const CpuOffline&) = delete;
  ~CpuOffline() { (void)restore(); }

  bool offline() const { return offline_; }
  bool restore() {
    if (offline_ && write("1")) offline_ = false;
    return !offline_;
  }

 private:
  bool write(const char* value) {
    std::ofstream out(path_);
    out << value << std::flush;
    return static_cast<bool>(out);
  }
  std::string path_;
  bool offline_ = false;
};

// kernel.perf_event_paranoid at 2 at most for the object's life, then as it
// was. Debian's kernels add a level 3, their default, at which only
// CAP_SYS_ADMIN opens perf events; the monitor drops that once running, so
// there a CPU brought online later gets no ring. Tests of rings for such
// CPUs run at level 2, which every kernel means the same way.
class PerfEventsForPerfmon {
 public:
  PerfEventsForPerfmon() {
    std::ifstream in(kPath);
    if (in >> old_ && old_ > 2) set(2);
  }
  PerfEventsForPerfmon(const PerfEventsForPerfmon&) = delete;
  PerfEventsForPerfmon& operator=(const PerfEventsForPerfmon&) = delete;
  ~PerfEventsForPerfmon() {
    if (old_ > 2) set(old_);
  }

 private:
  static constexpr const char* kPath = "/proc/sys/kernel/perf_event_paranoid";
  static void set(int value) { std::ofstream(kPath) << value << std::flush; }
  int old_ = 0;
};

}  // namespace fam::test
