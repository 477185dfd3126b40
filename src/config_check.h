// The companion checker: what a config.yaml would silently never alert on, or
// alert on less than its author thinks. Host facts (host.h) are gathered apart
// from the judgement so that the judgement runs against any file system the
// caller sets up; nothing here loads or attaches anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "host.h"
#include "tracepoint.h"

namespace fam {

// The probe's map capacities.
inline constexpr std::size_t kWatchedPathCapacity = FAM_WATCHED_PATH_CAPACITY;
inline constexpr std::size_t kIgnoredUserCapacity = FAM_IGNORED_USER_CAPACITY;
// The probe copies at most this many bytes of a path before its zero byte.
inline constexpr std::size_t kCapturedPathMax = FAM_FILENAME_LEN - 1;

enum class Severity {
  kWarning,  // something can be missed silently, or the monitor cannot start
  kNote,     // true whatever the configuration says, or seen all the same; does not
             // affect the outcome
};

enum class Problem {
  // monitored_files entries
  kNotAbsolute,
  kTooLong,
  kZeroByte,
  kNotCanonical,
  kMissing,
  kUnexaminable,
  kHidden,  // beneath a mount of a service's sandbox
  kSymlink,
  kDirectory,
  kHardLinks,
  kOtherMount,
  kRepeated,     // note
  kPrefixMatch,  // note: 255 bytes, so longer paths that begin with it match too
  kTree,         // note, with any_name: a tree's size now
  kTreeNeedsAnyName,
  // each watched path's policy and the exceptions
  kPolicy,               // note: what the path reports, and who is excepted
  kReportsNothing,       // a report list that names no kind
  kExceptsEverything,    // an exception whose cgroup holds every process
  kNoExecutable,         // an exception's executable that does not exist
  kExecutableNotUnique,  // on a file system without inode generations
  kUnknownExceptedUser,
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
  kOpenatOnly,     // note, without any_name
  kAnyNameLimits,  // note, with any_name: what stays unseen
  kNoBtf,
  kNoTracingFs,
};

struct Finding {
  Severity severity = Severity::kWarning;
  Problem problem = Problem::kMissing;
  std::string field;                 // a key of kConfigFields, or "host"
  std::optional<std::size_t> index;  // the list entry, when the finding is about one
  std::string entry;                 // that entry's text, unescaped
  std::string detail;                // what it means, for the reader

  // "warning: monitored_files[3] \"/etc/shadw\": does not exist", one line
  // whatever bytes the entry holds.
  std::string line() const;
};

// Every finding, in this order: monitored_files entries, then the list as a
// whole, ignore_users, ignore_actions, the host. File-system findings are
// taken from the live file system as this process sees it, relative entries
// (examined only with any_name) from its working directory. With any_name,
// the names by which a watched file is reached only as an Opened line (a
// relative or unusual spelling, a link, another mount) are notes, and so is
// a missing file whose directory exists.
std::vector<Finding> checkConfig(const Config& config, const HostFacts& host);

// The same findings handed to sink one at a time, as they are made: a list
// of a hundred thousand entries need not be held as findings all at once.
using FindingSink = std::function<void(Finding)>;
void checkConfig(const Config& config, const HostFacts& host, const FindingSink& sink);

// Whether any finding says something can be missed silently.
bool anyWarning(const std::vector<Finding>& findings);

}  // namespace fam
