#include "watched_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "error.h"
#include "logger.h"
#include "quote.h"
#include "read_file.h"

namespace fam {
namespace {

// path made absolute from the working directory, with its empty and "."
// components dropped and each ".." taking the one before: for a path that
// does not resolve there is nothing else to go by.
std::string lexicalAbsolute(const std::string& path) {
  std::string joined;
  if (!path.starts_with('/')) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) != nullptr) joined = cwd;
    joined += '/';
  }
  joined += path;
  std::vector<std::string_view> parts;
  const std::string_view all(joined);
  for (std::size_t at = 0; at < all.size();) {
    std::size_t end = all.find('/', at);
    if (end == std::string_view::npos) end = all.size();
    const std::string_view part = all.substr(at, end - at);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = end + 1;
  }
  std::string out;
  for (const std::string_view part : parts) out.append("/").append(part);
  return out.empty() ? std::string("/") : out;
}

// Whether mountPoint is absolute itself or one of its leading directories.
bool holds(std::string_view mountPoint, std::string_view absolute) {
  if (mountPoint == "/") return true;
  if (!absolute.starts_with(mountPoint)) return false;
  return absolute.size() == mountPoint.size() || absolute[mountPoint.size()] == '/';
}

// The mounts systemd makes for a unit's sandbox, known by the directory
// they show: its inaccessible nodes (/run/systemd/inaccessible/{dir,reg,
// chr,blk,fifo,sock}, seen as the root within the /run file system, or
// within /run/systemd where that is a mount of its own) and the directories
// of PrivateTmp= (/tmp/systemd-private-<boot>-<unit>-<random>/tmp).
bool madeBySandbox(const Mount& m) {
  return m.root.starts_with("/systemd/inaccessible/") || m.root.starts_with("/inaccessible/") ||
         m.root.find("/systemd-private-") != std::string::npos;
}

std::string_view resolvedName(const Resolution& r) {
  if (!r.hiddenBy.empty()) return "hidden";
  switch (r.resolved) {
    case Resolved::kFile:
      return "file";
    case Resolved::kDirectory:
      return "directory";
    case Resolved::kMissing:
      return "missing";
    case Resolved::kUnreachable:
      return "unreachable";
  }
  return "unreachable";
}

}  // namespace

std::string sandboxMountOf(std::string_view absolute, const std::vector<Mount>& mounts) {
  const Mount* on = nullptr;
  for (const Mount& m : mounts) {
    // The later of two mounts on one point is the one on top: ">=".
    if (holds(m.mountPoint, absolute) &&
        (on == nullptr || m.mountPoint.size() >= on->mountPoint.size())) {
      on = &m;
    }
  }
  return on != nullptr && madeBySandbox(*on) ? on->mountPoint : std::string();
}

Resolution resolveWatchedPath(const std::string& path, const std::vector<Mount>& mounts) {
  Resolution r;
  struct stat st {};
  std::string absolute;
  if (::stat(path.c_str(), &st) == 0) {
    r.resolved = S_ISDIR(st.st_mode) ? Resolved::kDirectory : Resolved::kFile;
    if (char* real = ::realpath(path.c_str(), nullptr); real != nullptr) {
      absolute = real;
      std::free(real);
    }
  } else {
    r.error = errno;
    r.resolved =
        r.error == ENOENT || r.error == ENOTDIR ? Resolved::kMissing : Resolved::kUnreachable;
  }
  if (absolute.empty()) absolute = lexicalAbsolute(path);
  r.hiddenBy = sandboxMountOf(absolute, mounts);
  return r;
}

LogEntry watchedPathEntry(const std::string& path, const Resolution& r, bool anyName) {
  const bool hidden = !r.hiddenBy.empty();
  const bool warning = hidden || r.resolved == Resolved::kUnreachable;
  LogEntry entry(warning ? LogKind::Warning : LogKind::Watched);
  std::string& line = entry.message;
  line = warning ? "Warning: watched path " : "Watching ";
  appendEscaped(line, path);
  if (hidden) {
    line += " is hidden from the monitor by its service's sandbox (";
    appendEscaped(line, r.hiddenBy);
    line += ')';
  } else if (r.resolved == Resolved::kUnreachable) {
    line += " cannot be resolved: " + Error::errnoText(r.error);
  } else if (r.resolved == Resolved::kMissing) {
    line += ": missing (" + Error::errnoText(r.error) + ')';
    // The identity probe watches the directories on the way for the name;
    // the text probe matches the text whatever it names.
    if (anyName) line += ", reported once created";
  } else if (r.resolved == Resolved::kDirectory) {
    const bool tree = anyName && path.size() > 1 && path.ends_with('/');
    line += tree ? ": tree (directory)" : ": directory";
  } else {
    line += ": file";
  }
  entry.addField("FAM_FILE", path);
  entry.addField("FAM_RESOLVED", resolvedName(r));
  if (r.error != 0) {
    if (const char* name = strerrorname_np(r.error); name != nullptr) {
      entry.addField("FAM_ERROR", name);
    }
  }
  if (hidden) entry.addField("FAM_MOUNT", r.hiddenBy);
  return entry;
}

void logWatchedPaths(const Config& config, const std::function<void(const LogEntry&)>& say) {
  // Without the table no mount is known to be the sandbox's; the paths are
  // told all the same.
  std::vector<Mount> mounts;
  if (auto text = readFile("/proc/self/mountinfo"); text) mounts = parseMountInfo(*text);
  std::unordered_set<std::string_view> told;
  for (const std::string& path : config.MonitoredFiles) {
    if (!told.insert(path).second) continue;
    say(watchedPathEntry(path, resolveWatchedPath(path, mounts), config.AnyName));
  }
}

}  // namespace fam
