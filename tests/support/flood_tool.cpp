// fam-flood: the opens that the flood tests, the service's harness and the
// benchmarks make, each counted exactly, so that what the monitor wrote can
// be summed against them.
//
//   fam-flood flood FILE SECONDS [CPU]
//       Opens and closes FILE in a tight loop for SECONDS, pinned to CPU
//       (default: the CPU it starts on), then prints
//       "pid <pid> opens <n> failed <m>": n opens gave a descriptor, m did
//       not. Exits 1 when any failed.
//   fam-flood forks FILE N [--uid UID] [--pids]
//       N processes, forked from one forker per CPU (each pinned to its own,
//       so the children run on every CPU), each opens FILE once and exits.
//       With --uid the children take that uid and gid (all three of each)
//       before the open; with --pids every child's pid is printed, one
//       "pid <pid>" line each. Last "opens <n> failed <m>"; exits 1 when any
//       failed.
//
// Both first wait for a line on standard input when FAM_FLOOD_GO is set, so
// that a caller can start several and let them go together.
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

int usage() {
  std::fputs(
      "usage: fam-flood flood FILE SECONDS [CPU]\n"
      "       fam-flood forks FILE N [--uid UID] [--pids]\n",
      stderr);
  return 2;
}

std::uint64_t nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

bool pin(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

std::vector<int> allowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  }
  return cpus;
}

void waitForGo() {
  if (std::getenv("FAM_FLOOD_GO") == nullptr) return;
  char c;
  while (read(STDIN_FILENO, &c, 1) == 1 && c != '\n') {
  }
}

int flood(const char* path, double seconds, int cpu) {
  if (cpu < 0) cpu = sched_getcpu();
  if (!pin(cpu)) {
    std::fprintf(stderr, "fam-flood: cannot pin to CPU %d: %s\n", cpu, std::strerror(errno));
    return 2;
  }
  waitForGo();
  std::uint64_t opens = 0;
  std::uint64_t failed = 0;
  const std::uint64_t end = nowNs() + static_cast<std::uint64_t>(seconds * 1e9);
  // The clock is read once every 64 opens: a read of it costs less than an
  // open, but not nothing.
  while (nowNs() < end) {
    for (int i = 0; i < 64; ++i) {
      const int fd = openat(AT_FDCWD, path, O_RDONLY);
      if (fd >= 0) {
        close(fd);
        ++opens;
      } else {
        ++failed;
      }
    }
  }
  std::printf("pid %d opens %llu failed %llu\n", getpid(), static_cast<unsigned long long>(opens),
              static_cast<unsigned long long>(failed));
  return failed == 0 ? 0 : 1;
}

// One forker's share: its children one after another, each reaped before
// the next, so that a forker holds one child at a time. The child's exit
// status says whether its open gave a descriptor; its pid goes down the
// pipe when asked for.
void forkChildren(const char* path, long count, long uid, int pidsFd, int resultFd) {
  std::uint64_t result[2] = {0, 0};  // opens, failed
  for (long i = 0; i < count; ++i) {
    const pid_t child = fork();
    if (child == 0) {
      if (uid >= 0) {
        const auto id = static_cast<uid_t>(uid);
        if (setresgid(id, id, id) != 0 || setresuid(id, id, id) != 0) _exit(3);
      }
      const int fd = openat(AT_FDCWD, path, O_RDONLY);
      _exit(fd >= 0 ? 0 : 1);
    }
    if (child < 0) {
      ++result[1];
      continue;
    }
    if (pidsFd >= 0) (void)!write(pidsFd, &child, sizeof child);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    ++result[WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1];
  }
  (void)!write(resultFd, result, sizeof result);
}

int forks(const char* path, long n, long uid, bool pids) {
  const std::vector<int> cpus = allowedCpus();
  if (cpus.empty()) return 2;
  int pidPipe[2] = {-1, -1};
  int resultPipe[2];
  if ((pids && pipe(pidPipe) != 0) || pipe(resultPipe) != 0) return 2;
  waitForGo();
  const long per = n / static_cast<long>(cpus.size());
  long rest = n % static_cast<long>(cpus.size());
  std::vector<pid_t> forkers;
  for (int cpu : cpus) {
    const long count = per + (rest-- > 0 ? 1 : 0);
    if (count == 0) break;
    const pid_t forker = fork();
    if (forker == 0) {
      if (!pin(cpu)) _exit(2);
      if (pids) close(pidPipe[0]);
      close(resultPipe[0]);
      forkChildren(path, count, uid, pidPipe[1], resultPipe[1]);
      _exit(0);
    }
    if (forker > 0) forkers.push_back(forker);
  }
  close(resultPipe[1]);
  if (pids) {
    close(pidPipe[1]);
    // Writes of a pid are smaller than the pipe's atomic size: whole.
    for (pid_t child; read(pidPipe[0], &child, sizeof child) == sizeof child;) {
      std::printf("pid %d\n", child);
    }
    close(pidPipe[0]);
  }
  std::uint64_t opens = 0;
  std::uint64_t failed = 0;
  for (std::uint64_t r[2]; read(resultPipe[0], r, sizeof r) == sizeof r;) {
    opens += r[0];
    failed += r[1];
  }
  close(resultPipe[0]);
  for (pid_t f : forkers) waitpid(f, nullptr, 0);
  // A forker that died made its children's opens fail.
  failed = static_cast<std::uint64_t>(n) - opens;
  std::printf("opens %llu failed %llu\n", static_cast<unsigned long long>(opens),
              static_cast<unsigned long long>(failed));
  return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  const std::string mode = argv[1];
  if (mode == "flood") {
    if (argc > 5) return usage();
    return flood(argv[2], std::strtod(argv[3], nullptr), argc == 5 ? std::atoi(argv[4]) : -1);
  }
  if (mode == "forks") {
    long uid = -1;
    bool pids = false;
    for (int i = 4; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "--pids") {
        pids = true;
      } else if (arg == "--uid" && i + 1 < argc) {
        uid = std::strtol(argv[++i], nullptr, 10);
      } else {
        return usage();
      }
    }
    const long n = std::strtol(argv[3], nullptr, 10);
    if (n <= 0) return usage();
    return forks(argv[2], n, uid, pids);
  }
  return usage();
}
