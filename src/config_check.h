// The companion checker: what a config.yaml would silently never alert on, or
// alert on less than its author thinks. Host facts are gathered apart from the
// judgement so that the judgement runs against any file system the caller
// sets up; nothing here loads or attaches anything.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"

namespace fam {

// The probe's map capacities, fixed in tracepoint.bpf.c.
inline constexpr std::size_t kWatchedPathCapacity = 32;  // target_hashes_map
inline constexpr std::size_t kIgnoredUserCapacity = 16;  // ignore_uids_map
// The probe copies at most this many bytes of a path before its zero byte.
inline constexpr std::size_t kCapturedPathMax = 255;

// One mount of /proc/self/mountinfo, with its octal escapes undone.
struct Mount {
  int id = 0;
  dev_t device = 0;
  std::string root;        // the mounted directory, within its file system
  std::string mountPoint;  // where it is visible, in this process's root
};

// Parses mountinfo text; lines it cannot read are left out.
std::vector<Mount> parseMountInfo(std::string_view text);

enum class IoUring {
  kEnabled,     // every process may use it
  kRestricted,  // only members of kernel.io_uring_group (and the privileged)
  kDisabled,
  kAbsent,  // the kernel has none
};

// What the running host offers the monitor, gathered once.
struct HostFacts {
  bool btfReadable = false;  // /sys/kernel/btf/vmlinux
  std::string tracingDir;    // empty: no tracefs or debugfs where the monitor looks
  IoUring ioUring = IoUring::kEnabled;
  std::vector<Mount> mounts;  // this process's mount table
  std::string mountsProblem;  // why the table could not be read; empty when it was
};

HostFacts probeHost();

enum class Severity {
  kWarning,  // something can be missed silently, or the monitor cannot start
  kNote,     // true whatever the configuration says; does not affect the outcome
};

enum class Problem {
  // monitored_files entries
  kNotAbsolute,
  kTooLong,
  kZeroByte,
  kNotCanonical,
  kMissing,
  kUnexaminable,
  kSymlink,
  kDirectory,
  kHardLinks,
  kOtherMount,
  kRepeated,  // note
  // whole lists
  kTooManyHashes,
  kMountTableUnreadable,
  // ignore_users entries
  kUnknownUser,
  kUserLookupFailed,
  kBeyondUserCapacity,
  kSameAccount,  // note
  // ignore_actions entries
  kNoEffect,
  // the host
  kOpenatOnly,  // note
  kNoBtf,
  kNoTracingFs,
};

struct Finding {
  Severity severity = Severity::kWarning;
  Problem problem = Problem::kMissing;
  std::string field;                 // "monitored_files", ... or "host"
  std::optional<std::size_t> index;  // the list entry, when the finding is about one
  std::string entry;                 // that entry's text, unescaped
  std::string detail;                // what it means, for the reader

  // "warning: monitored_files[3] \"/etc/shadw\": does not exist", one line
  // whatever bytes the entry holds.
  std::string line() const;
};

// Every finding, in this order: monitored_files entries, then the list as a
// whole, ignore_users, ignore_actions, the host. File-system findings are
// taken from the live file system as this process sees it.
std::vector<Finding> checkConfig(const Config& config, const HostFacts& host);

// Whether any finding says something can be missed silently.
bool anyWarning(const std::vector<Finding>& findings);


}  // namespace fam
