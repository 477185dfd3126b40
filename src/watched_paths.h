// What each watched path names as the monitor starts: a file, a directory
// (a tree's), nothing yet, or something the monitor cannot reach, and
// whether its service's sandbox hides it. Told once a path at start-up, so
// that a typo or a path the unit's sandbox hides shows in the log; the
// checker judges the same resolution.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "log_entry.h"
#include "mountinfo.h"

namespace fam {

class Logger;

enum class Resolved {
  kFile,         // anything but a directory: a regular file, a device, a socket
  kDirectory,    // for a tree: its directory
  kMissing,      // no such name, or not a directory on the way (ENOENT, ENOTDIR)
  kUnreachable,  // any other errno: a directory that may not be searched, a link loop
};

struct Resolution {
  Resolved resolved = Resolved::kMissing;
  int error = 0;  // the errno, for kMissing and kUnreachable
  // Where the service's sandbox hides the path: the mount point of the
  // mount it lies on, when systemd made that mount; empty otherwise.
  std::string hiddenBy;
};

// Resolves path as open() would from the working directory, following
// links, and finds the mount it lies on in mounts (this process's table).
// The mount is the one whose mount point is the longest prefix, component
// by component, of the path's absolute form: the resolved path where it
// resolves, otherwise the path as written, made absolute from the working
// directory. It is the sandbox's when its root within its file system
// begins with "/systemd/inaccessible/" or "/inaccessible/" (the nodes that
// systemd bind-mounts for ProtectHome=yes, InaccessiblePaths=,
// ProtectKernelLogs= and the like), or holds "/systemd-private-" (the
// directory of PrivateTmp=). A tmpfs that systemd mounts
// (TemporaryFileSystem=, ProtectHome=tmpfs, PrivateDevices=) looks like any
// other tmpfs in the table, so it is not told apart.
Resolution resolveWatchedPath(const std::string& path, const std::vector<Mount>& mounts);

// The mount point of the sandbox's mount that absolute lies on, as above;
// empty when it lies on none.
std::string sandboxMountOf(std::string_view absolute, const std::vector<Mount>& mounts);

// The start-up line for one watched path: "Watching /etc/shadow: file", or a
// Warning for a path that cannot be resolved or that the sandbox hides.
LogEntry watchedPathEntry(const std::string& path, const Resolution& r, bool anyName);

// One line for each distinct path of config's monitored_files, resolved
// against this process's mount table now, handed to say: at start-up and
// after each reload.
void logWatchedPaths(const Config& config, const std::function<void(const LogEntry&)>& say);

}  // namespace fam
