#include "config_check.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fts.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <set>
#include <utility>

#include "access_policy.h"
#include "event.h"
#include "fd.h"
#include "identity_watch.h"
#include "quote.h"
#include "users.h"
#include "watched_paths.h"

namespace fam {
namespace {

constexpr std::string_view kHost = "host";

// --- Paths ------------------------------------------------------------------

// The part of path below dir, "" or "/...", when path lies within dir.
std::optional<std::string_view> below(std::string_view path, std::string_view dir) {
  if (dir == "/") return path == "/" ? std::string_view() : path;
  if (!path.starts_with(dir)) return std::nullopt;
  const std::string_view rest = path.substr(dir.size());
  if (!rest.empty() && rest.front() != '/') return std::nullopt;
  return rest;
}

std::string under(std::string_view dir, std::string_view rest) {
  if (rest.empty()) return std::string(dir);
  if (dir == "/") return std::string(rest);
  return std::string(dir) + std::string(rest);
}

// --- Findings ---------------------------------------------------------------

class Checker {
 public:
  Checker(const Config& config, const HostFacts& host, const FindingSink& sink)
      : config_(config), host_(host), sink_(sink) {}

  void run() {
    checkMonitoredFiles();
    checkPolicies();
    checkIgnoreUsers();
    checkIgnoreActions();
    checkHost();
  }

 private:
  void add(Severity severity, Problem problem, std::string_view field,
           std::optional<std::size_t> index, std::string_view entry, std::string detail) {
    sink_(Finding{severity, problem, std::string(field), index, std::string(entry),
                  std::move(detail)});
  }
  void warn(Problem problem, std::string_view field, std::size_t index, std::string_view entry,
            std::string detail) {
    add(Severity::kWarning, problem, field, index, entry, std::move(detail));
  }

  // Where each text of a list is first given, and how many entries give it:
  // a text given a hundred thousand times (aliases make that cheap) is
  // judged, and its repeats told, once.
  struct Given {
    std::size_t first = 0;
    std::size_t times = 0;
    bool repeatTold = false;
  };
  using Texts = std::map<std::string_view, Given>;
  static Texts tally(const std::vector<std::string>& list) {
    Texts texts;
    for (std::size_t i = 0; i < list.size(); ++i) {
      Given& g = texts.try_emplace(list[i], Given{i, 0, false}).first->second;
      ++g.times;
    }
    return texts;
  }

  // The one note for the repeats of a text, at the first of them; nothing
  // at the others, nor at the first entry.
  void noteRepeat(Problem problem, std::string_view field, std::size_t i, std::string_view entry,
                  Given& given) {
    if (given.repeatTold) return;
    given.repeatTold = true;
    add(Severity::kNote, problem, field, i, entry,
        fmt::format("repeats {}[{}]{}; harmless", field, given.first,
                    given.times > 2 ? fmt::format(", which is given {} times in all", given.times)
                                    : std::string()));
  }

  void checkMonitoredFiles() {
    const auto& files = config_.MonitoredFiles;
    Texts texts = tally(files);
    for (std::size_t i = 0; i < files.size(); ++i) {
      Given& given = texts.find(files[i])->second;
      if (given.first != i) {
        // The map key is simply written again, and the event loop's match
        // finds the first: a repeat changes nothing.
        noteRepeat(Problem::kRepeated, kMonitoredFilesKey, i, files[i], given);
        continue;
      }
      checkPath(i, files[i]);
    }

    // Equal hashes share one slot of the watched-path map; the first hash
    // beyond its capacity is refused, and that refusal ends start-up.
    std::set<std::uint32_t> hashes;
    for (std::size_t i = 0; i < files.size(); ++i) {
      hashes.insert(simpleHash(files[i]));
      if (hashes.size() > kWatchedPathCapacity) {
        warn(Problem::kTooManyHashes, kMonitoredFilesKey, i, files[i],
             fmt::format("brings the distinct filename hashes to {}, more than the {} the "
                         "watched-path map holds: the monitor would not start",
                         kWatchedPathCapacity + 1, kWatchedPathCapacity));
        break;
      }
    }
  }

  static std::string exceptionText(const AccessException& e) {
    std::string text;
    const auto part = [&](std::string_view key, const std::string& value) {
      if (value.empty()) return;
      text.append(key).append(" ");
      appendEscaped(text, value);
    };
    part("executable", e.Executable);
    part("unit", e.Unit);
    part("cgroup", e.Cgroup);
    part("user", e.User);
    text += e.Refused ? " (its refusals too)" : " (its refusals still told)";
    return text;
  }

  // Each path's effective policy as a note, and each exception judged once
  // where it is written.
  void checkPolicies() {
    if (!config_.hasPolicy()) return;
    const auto& files = config_.MonitoredFiles;
    std::set<std::string_view> seen;
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (!seen.insert(files[i]).second) continue;
      const PathPolicy* own = config_.policyOf(files[i]);
      const std::uint32_t report = own != nullptr ? own->Report : kReportAll;
      std::string kinds;
      for (const auto& [bit, name] : {std::pair{kReportRead, "read"},
                                      {kReportWrite, "write"},
                                      {kReportExecute, "execute"},
                                      {kReportRefused, "refused"},
                                      {kReportChange, "change"}}) {
        if ((report & bit) == 0) continue;
        if (!kinds.empty()) kinds += ", ";
        kinds += name;
      }
      if (report == 0) {
        warn(Problem::kReportsNothing, kMonitoredFilesKey, i, files[i],
             "its report list names no kind: no access of it is told");
      }
      std::string detail = fmt::format("reports {}", report == 0 ? "nothing" : kinds);
      std::vector<const AccessException*> all;
      if (own != nullptr) {
        for (const AccessException& e : own->Except) all.push_back(&e);
      }
      for (const AccessException& e : config_.Exceptions) all.push_back(&e);
      for (std::size_t k = 0; k < all.size(); ++k) {
        detail += k == 0 ? "; except " : ", ";
        detail += exceptionText(*all[k]);
      }
      add(Severity::kNote, Problem::kPolicy, kMonitoredFilesKey, i, files[i], std::move(detail));
      if (own != nullptr) {
        for (const AccessException& e : own->Except)
          checkException(kMonitoredFilesKey, i, files[i], e);
      }
    }
    for (std::size_t k = 0; k < config_.Exceptions.size(); ++k) {
      const AccessException& e = config_.Exceptions[k];
      checkException(kExceptionsKey, k, exceptionText(e), e);
    }
  }

  void checkException(std::string_view field, std::size_t i, std::string_view entry,
                      const AccessException& e) {
    if (!e.Executable.empty()) {
      std::string named;
      appendEscaped(named, e.Executable);
      const Fd file(::open(e.Executable.c_str(), O_PATH | O_CLOEXEC));
      struct stat st {};
      if (!file.valid() || fstat(file.get(), &st) != 0) {
        warn(Problem::kNoExecutable, field, i, entry,
             fmt::format("the executable {} does not exist: nothing is excepted until it does",
                         named));
      } else if (!inodeGeneration(file.get(), st)) {
        warn(Problem::kExecutableNotUnique, field, i, entry,
             fmt::format("the executable {} lies on a file system whose inodes carry no "
                         "generation the probe can read: another file that takes its inode "
                         "number later is excepted too",
                         named));
      }
    }
    if (!e.Cgroup.empty() || !e.Unit.empty()) {
      const std::string dir = e.Unit.empty() ? cgroupPath(e.Cgroup) : unitCgroupPath(e.Unit);
      if (cgroupLevel(dir, cgroupRoot()) == 0) {
        warn(Problem::kExceptsEverything, field, i, entry,
             "names the root of the cgroup hierarchy, which holds every process: the exception "
             "covers everything");
      }
    }
    if (!e.User.empty()) {
      const auto found = lookupUidText(e.User);
      if (found.ok() && !*found) {
        warn(Problem::kUnknownExceptedUser, field, i, entry,
             "no account has this name: nobody is excepted");
      }
    }
  }

  void checkPath(std::size_t i, const std::string& path) {
    if (const std::size_t zero = path.find('\0'); zero != std::string::npos) {
      warn(Problem::kZeroByte, kMonitoredFilesKey, i, path,
           fmt::format("holds a zero byte at offset {}: no captured path can equal it", zero));
      return;
    }
    if (path.size() > kCapturedPathMax) {
      warn(Problem::kTooLong, kMonitoredFilesKey, i, path,
           fmt::format("is {} bytes long; the probe captures at most {}, so it never matches",
                       path.size(), kCapturedPathMax));
      return;
    }
    if (path.size() == kCapturedPathMax) {
      // The probe's copy ends where the path would go on, so the text of
      // any longer path that begins with this one equals it.
      add(Severity::kNote, Problem::kPrefixMatch, kMonitoredFilesKey, i, path,
          fmt::format("is {} bytes long, all that the probe captures: every longer path that "
                      "begins with it matches too, and its Event line names this path for that "
                      "other file",
                      kCapturedPathMax));
    }
    const bool relative = !path.starts_with('/');
    // What the path names is judged as the monitor judges it at start-up,
    // and a path the sandbox hides or that cannot be resolved is a warning
    // however the entry is spelt.
    const Resolution found = resolveWatchedPath(path, host_.mounts);
    if (!found.hiddenBy.empty()) {
      warn(Problem::kHidden, kMonitoredFilesKey, i, path,
           fmt::format("is hidden from this process by a service's sandbox (the mount on {}): "
                       "the monitor run with this view does not know the file",
                       quote(found.hiddenBy)));
    } else if (found.resolved == Resolved::kUnreachable) {
      warn(Problem::kUnexaminable, kMonitoredFilesKey, i, path,
           fmt::format("cannot be resolved: {}", Error::errnoText(found.error)));
    }
    const bool judged = !found.hiddenBy.empty() || found.resolved == Resolved::kUnreachable;
    if (judged && !relative) return;
    if (relative) {
      // A relative text matches only opens that pass that very text, from
      // whatever directory: without any_name there is no one file to look
      // at. With it, the identity probe watches the file the text names
      // from the monitor's working directory, which is the configuration's
      // directory under the unit and the checker's here: that file is
      // judged as an absolute entry's is.
      otherName(Problem::kNotAbsolute, i, path, "is not absolute",
                "it matches only opens that pass this very relative text",
                "only opens that pass this very text give Event lines; the file it names from "
                "the monitor's working directory gives Opened lines by any name");
      if (!config_.AnyName || judged) return;
    }
    // An entry that ends in '/' is a tree: with any_name its files are
    // watched, and the slash is its own spelling, not another name.
    const bool tree = path.size() > 1 && path.ends_with('/');
    if (!relative &&
        !canonicalForm(tree && config_.AnyName ? path.substr(0, path.size() - 1) : path)) {
      otherName(Problem::kNotCanonical, i, path,
                "has an empty, \".\" or \"..\" component or a trailing slash",
                "opens by the plain name do not match it",
                "opens by the plain name give Opened lines, not Event lines");
    }
    checkSymlinks(i, path);

    if (found.resolved == Resolved::kMissing) {
      if (config_.AnyName && directoryExists(path)) {
        // Its directory is watched for the name, so the file is reported
        // from the moment it is made.
        add(Severity::kNote, Problem::kMissing, kMonitoredFilesKey, i, path,
            "does not exist yet: its directory does, and it is reported once created");
      } else {
        warn(Problem::kMissing, kMonitoredFilesKey, i, path, "does not exist");
      }
      return;
    }
    struct statx stx {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_MODE | STATX_NLINK | STATX_MNT_ID, &stx) != 0) {
      // Gone, or out of reach, since it was resolved a moment ago.
      warn(Problem::kUnexaminable, kMonitoredFilesKey, i, path,
           fmt::format("cannot be resolved: {}", Error::errnoText(errno)));
      return;
    }
    if (S_ISDIR(stx.stx_mode) && tree && config_.AnyName) {
      add(Severity::kNote, Problem::kTree, kMonitoredFilesKey, i, path, treeSize(path));
    } else if (S_ISDIR(stx.stx_mode) && tree) {
      warn(Problem::kTreeNeedsAnyName, kMonitoredFilesKey, i, path,
           "is a tree, which only any_name: true watches: without it, only an openat of "
           "exactly this text alerts, not one of the files inside it");
    } else if (S_ISDIR(stx.stx_mode)) {
      warn(Problem::kDirectory, kMonitoredFilesKey, i, path,
           "is a directory: opens of the files inside it do not alert");
    } else if (stx.stx_nlink > 1) {
      otherName(Problem::kHardLinks, i, path, fmt::format("has {} hard links", stx.stx_nlink),
                "opens through its other names do not alert",
                "opens through its other names give Opened lines, not Event lines");
    }
    if ((stx.stx_mask & STATX_MNT_ID) != 0) checkOtherMounts(i, path, stx.stx_mnt_id);
  }

  // What a tree holds now, on its own file system (the probe's walk does
  // not leave it): counted up to a bound, so a huge tree takes no longer
  // than that to check.
  static std::string treeSize(const std::string& path) {
    constexpr std::size_t kMostCounted = 1000000;
    std::string root = path;
    char* roots[] = {root.data(), nullptr};
    FTS* fts = fts_open(roots, FTS_PHYSICAL | FTS_XDEV | FTS_NOCHDIR, nullptr);
    if (fts == nullptr)
      return fmt::format("is a tree; it cannot be read: {}", Error::errnoText(errno));
    std::size_t entries = 0;
    int deepest = 0;
    bool unreadable = false;
    while (FTSENT* e = fts_read(fts)) {
      if (e->fts_info == FTS_DP || e->fts_level == 0) continue;
      if (e->fts_info == FTS_DNR || e->fts_info == FTS_ERR) unreadable = true;
      deepest = std::max(deepest, static_cast<int>(e->fts_level));
      if (++entries >= kMostCounted) break;
    }
    fts_close(fts);
    return fmt::format(
        "is a tree: {}{} files and directories beneath it now, {} deep at most{}; opening any "
        "of them gives an Opened line",
        entries >= kMostCounted ? "at least " : "", entries, deepest,
        unreadable ? " (some directories could not be read)" : "");
  }

  // A name by which the watched file is opened without its exact text: a
  // warning, unless any_name reports such opens all the same.
  void otherName(Problem problem, std::size_t i, std::string_view entry, std::string_view fact,
                 std::string_view unseen, std::string_view seen) {
    if (config_.AnyName) {
      add(Severity::kNote, problem, kMonitoredFilesKey, i, entry,
          fmt::format("{}: {}", fact, seen));
    } else {
      warn(problem, kMonitoredFilesKey, i, entry, fmt::format("{}: {}", fact, unseen));
    }
  }

  // Whether the directory that would hold path exists.
  static bool directoryExists(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string dir =
        slash == std::string::npos ? "." : path.substr(0, std::max<std::size_t>(slash, 1));
    struct stat st {};
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  static bool canonicalForm(std::string_view path) {
    if (path == "/") return true;
    if (path.ends_with('/')) return false;
    std::size_t at = 1;
    while (at <= path.size()) {
      const std::size_t end = std::min(path.find('/', at), path.size());
      const std::string_view part = path.substr(at, end - at);
      if (part.empty() || part == "." || part == "..") return false;
      at = end + 1;
    }
    return true;
  }

  // The first component, the last included, that is a symbolic link: the
  // kernel resolves it after the probe has hashed the text, so opens by the
  // resolved name carry another text.
  void checkSymlinks(std::size_t i, const std::string& path) {
    std::size_t end = 0;
    while (end < path.size()) {
      end = std::min(path.find('/', end + 1), path.size());
      const std::string prefix = path.substr(0, end);
      if (prefix.empty() || prefix.ends_with('/')) continue;
      struct stat st {};
      if (::lstat(prefix.c_str(), &st) != 0) return;  // missing: said elsewhere
      if (!S_ISLNK(st.st_mode)) continue;
      std::array<char, PATH_MAX> target{};
      const ssize_t n = ::readlink(prefix.c_str(), target.data(), target.size());
      const std::string to =
          n < 0 ? std::string() : std::string(target.data(), static_cast<std::size_t>(n));
      const std::string what =
          end == path.size()
              ? fmt::format("is a symbolic link to {}", quote(to))
              : fmt::format("passes through the symbolic link {} -> {}", quote(prefix), quote(to));
      otherName(Problem::kSymlink, i, path, what, "opens by the resolved name do not alert",
                "opens by the resolved name give Opened lines, not Event lines");
      return;
    }
  }

  // Another mount of the same file system whose root lies at or above the
  // file shows the file under a second path (a bind mount, or the same
  // device mounted twice), and opens by that path carry another text.
  void checkOtherMounts(std::size_t i, const std::string& path, std::uint64_t mountId) {
    const Mount* own = nullptr;
    for (const Mount& m : host_.mounts) {
      if (static_cast<std::uint64_t>(m.id) == mountId) own = &m;
    }
    if (own == nullptr) return;
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) return;
    const std::string real(resolved);
    std::free(resolved);
    const auto rest = below(real, own->mountPoint);
    if (!rest) return;
    const std::string inFs = under(own->root, *rest);

    std::set<std::string> others;
    for (const Mount& m : host_.mounts) {
      if (m.id == own->id || m.device != own->device) continue;
      const auto part = below(inFs, m.root);
      if (!part) continue;
      std::string other = under(m.mountPoint, *part);
      if (other != real) others.insert(std::move(other));
    }
    if (others.empty()) return;

    std::string names;
    std::size_t shown = 0;
    for (const std::string& o : others) {
      if (shown == 3) {
        names += fmt::format(" and {} more", others.size() - shown);
        break;
      }
      names += (shown++ == 0 ? "" : ", ") + quote(o);
    }
    otherName(Problem::kOtherMount, i, path,
              fmt::format("is also reachable as {} through another mount", names),
              "opens by that name do not alert",
              "opens by that name give Opened lines, not Event lines");
  }

  void checkIgnoreUsers() {
    const auto& users = config_.IgnoreUsers;
    Texts names = tally(users);
    std::map<uid_t, std::size_t> firstUid;  // the entries that got a slot
    for (std::size_t i = 0; i < users.size(); ++i) {
      Given& given = names.find(users[i])->second;
      if (given.first != i) {
        noteRepeat(Problem::kSameAccount, kIgnoreUsersKey, i, users[i], given);
        continue;
      }
      uid_t uid = 0;
      if (!lookUp(i, users[i], uid)) continue;
      if (const auto it = firstUid.find(uid); it != firstUid.end()) {
        add(Severity::kNote, Problem::kSameAccount, kIgnoreUsersKey, i, users[i],
            fmt::format("is uid {}, like {}[{}]; harmless", uid, kIgnoreUsersKey, it->second));
        continue;
      }
      // The ignored-users map refuses a new uid once full; the monitor logs
      // that and goes on, so that account's opens keep being reported.
      if (firstUid.size() == kIgnoredUserCapacity) {
        warn(Problem::kBeyondUserCapacity, kIgnoreUsersKey, i, users[i],
             fmt::format("is uid {}, beyond the {} distinct accounts the ignored-users map "
                         "holds: its opens are still reported",
                         uid, kIgnoredUserCapacity));
        continue;
      }
      firstUid.emplace(uid, i);
    }
  }

  bool lookUp(std::size_t i, const std::string& name, uid_t& uid) {
    // The monitor's own lookup, so that the two agree on every name,
    // including one with a zero byte, which names no account.
    const auto found = lookupUidText(name);
    if (!found.ok()) {
      warn(Problem::kUserLookupFailed, kIgnoreUsersKey, i, name,
           fmt::format("cannot be looked up: {}: the monitor would skip it", found.error().text()));
      return false;
    }
    if (!*found) {
      warn(Problem::kUnknownUser, kIgnoreUsersKey, i, name,
           "has no account: the monitor skips it, and ignores no one for it");
      return false;
    }
    const auto parsed = parseUint32(**found);
    if (!parsed.ok()) {
      warn(Problem::kUserLookupFailed, kIgnoreUsersKey, i, name,
           fmt::format("has the uid {}, which is not a number: the monitor would not start",
                       quote(**found)));
      return false;
    }
    uid = *parsed;
    return true;
  }

  void checkIgnoreActions() {
    const auto& actions = config_.IgnoreActions;
    const Texts texts = tally(actions);
    for (std::size_t i = 0; i < actions.size(); ++i) {
      const Given& given = texts.find(actions[i])->second;
      if (actions[i] == "read" || given.first != i) continue;
      warn(Problem::kNoEffect, kIgnoreActionsKey, i, actions[i],
           fmt::format("has no effect{}: only \"read\", in lower case and nothing else, is an "
                       "action",
                       given.times > 1 ? fmt::format(" (it is given {} times in all)", given.times)
                                       : std::string()));
    }
  }

  void checkHost() {
    std::string uring;
    switch (host_.ioUring) {
      case IoUring::kEnabled:
        uring = "io_uring is enabled";
        break;
      case IoUring::kRestricted:
        uring = "io_uring is open to the kernel.io_uring_group group";
        break;
      case IoUring::kDisabled:
        uring = "io_uring is disabled";
        break;
      case IoUring::kAbsent:
        uring = "this kernel has no io_uring";
        break;
    }
    if (config_.AnyName && host_.fileLayer.value_or(false)) {
      add(Severity::kNote, Problem::kAnyNameLimits, kHost, std::nullopt, {},
          "with any_name a watched file is reported however it is opened, where the kernel "
          "opens files here (file layer): refused opens, executions, 32-bit opens, every io_uring "
          "form, overlays and opens inside the kernel too; only O_PATH opens, which can neither "
          "read nor write the file, stay unseen; " +
              uring);
    } else if (config_.AnyName) {
      add(Severity::kNote, Problem::kAnyNameLimits, kHost, std::nullopt, {},
          std::string("with any_name a watched file is reported however it is opened, but ") +
              (host_.fileLayer ? "the kernel refuses BPF trampolines, so the identity probe runs "
                                 "at the system calls' exits"
                               : "whether the kernel takes the identity probe's file layer "
                                 "takes root to try; at the system calls' exits") +
              ", these stay unseen: opens the kernel refuses (seen only under the exact text), "
              "executions, 32-bit opens (int $0x80), a file opened beneath an overlay, opens "
              "made inside the kernel, io_uring fixed-file opens, io_uring opens with "
              "IOSQE_CQE_SKIP_SUCCESS or whose descriptor is closed by a linked request, and a "
              "descriptor closed by another thread before the open returns; " +
              uring + "; " +
              (host_.typedReads
                   ? "the identity probe reads files with plain loads here (typed reads)"
                   : "the identity probe reads each field with a helper call here (helper "
                     "reads: the kernel has no bpf_rdonly_cast, which came with Linux 6.2)"));
    } else {
      add(Severity::kNote, Problem::kOpenatOnly, kHost, std::nullopt, {},
          "only openat is watched: open, creat, openat2 and io_uring opens are not seen; " + uring);
    }
    if (!host_.btfReadable) {
      add(Severity::kWarning, Problem::kNoBtf, kHost, std::nullopt, {},
          "kernel BTF /sys/kernel/btf/vmlinux is not readable: the monitor cannot load its probe");
    }
    if (host_.tracingDir.empty()) {
      add(Severity::kWarning, Problem::kNoTracingFs, kHost, std::nullopt, {},
          "no tracefs at /sys/kernel/tracing or /sys/kernel/debug/tracing and no debugfs at "
          "/sys/kernel/debug/tracing: the monitor cannot attach its probe");
    }
    if (!host_.mountsProblem.empty()) {
      add(Severity::kWarning, Problem::kMountTableUnreadable, kHost, std::nullopt, {},
          fmt::format("the mount table cannot be read ({}): monitored files were not looked for "
                      "under other mounts",
                      host_.mountsProblem));
    }
  }

  const Config& config_;
  const HostFacts& host_;
  const FindingSink& sink_;
};

}  // namespace

void checkConfig(const Config& config, const HostFacts& host, const FindingSink& sink) {
  Checker(config, host, sink).run();
}

std::vector<Finding> checkConfig(const Config& config, const HostFacts& host) {
  std::vector<Finding> findings;
  checkConfig(config, host, [&findings](Finding f) { findings.push_back(std::move(f)); });
  return findings;
}

bool anyWarning(const std::vector<Finding>& findings) {
  for (const Finding& f : findings) {
    if (f.severity == Severity::kWarning) return true;
  }
  return false;
}

std::string Finding::line() const {
  std::string out = severity == Severity::kWarning ? "warning: " : "note: ";
  out += field;
  if (index) out += fmt::format("[{}] {}", *index, quote(entry));
  out += ": ";
  out += detail;
  return out;
}

}  // namespace fam
