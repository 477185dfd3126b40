// The monitor's only settings: config.yaml, read once at start-up and decoded
// into three lists of byte strings and one switch that nothing changes
// afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "yaml_document.h"

namespace fam {

// Who an exception names: one of an executable's path, a systemd unit, a
// cgroup v2 directory or a user, as written. Refused: it also hides the
// refused opens and failed attempts of those it names, which otherwise are
// always told.
struct AccessException {
  std::string Executable;
  std::string Unit;
  std::string Cgroup;
  std::string User;
  bool Refused = false;

  bool operator==(const AccessException&) const = default;
};

// The kinds of access a report list can name, as bits of 1 << FAM_ACCESS_*:
// read, write (which covers creating and truncating), execute, refused (a
// refusal or a failed attempt), change (a rename, unlink, link, chmod,
// chown, attribute, truncate or times set without an open; one refused goes
// as refused).
inline constexpr std::uint32_t kReportRead = 1u << 0;
inline constexpr std::uint32_t kReportWrite = 1u << 1;
inline constexpr std::uint32_t kReportExecute = 1u << 2;
inline constexpr std::uint32_t kReportRefused = 1u << 3;
inline constexpr std::uint32_t kReportChange = 1u << 5;
inline constexpr std::uint32_t kReportAll =
    kReportRead | kReportWrite | kReportExecute | kReportRefused | kReportChange;

// The distinct subjects (executables, units, cgroups, users) that the
// exceptions of one configuration may name in all.
inline constexpr std::size_t kMaxExceptionSubjects = 64;

// What a monitored_files item written as a mapping asks beyond its path.
struct PathPolicy {
  std::uint32_t Report = kReportAll;
  std::vector<AccessException> Except;

  bool operator==(const PathPolicy&) const = default;
};

struct Config {
  // Entries in file order, duplicates kept, nothing trimmed or normalised.
  std::vector<std::string> MonitoredFiles;
  std::vector<std::string> IgnoreActions;
  std::vector<std::string> IgnoreUsers;
  // Watched files are also reported by what is opened, whatever name the
  // open used. Off unless the file says true.
  bool AnyName = false;
  // With AnyName, every open is its own line: repeats are not folded into
  // counts. Off unless the file says true.
  bool EveryOpen = false;
  // Each monitored_files entry's policy, in the same order, where any item
  // is a mapping; empty where none is, every entry then reporting all.
  std::vector<PathPolicy> Policies;
  // Exceptions for every watched path.
  std::vector<AccessException> Exceptions;

  // The policy of the first entry of path's text, which is the one matched;
  // null where it asks nothing beyond today's.
  const PathPolicy* policyOf(std::string_view path) const {
    for (std::size_t i = 0; i < Policies.size() && i < MonitoredFiles.size(); ++i) {
      if (MonitoredFiles[i] == path) return &Policies[i];
    }
    return nullptr;
  }
  // Whether any entry asks more than its path, or any exception is given.
  bool hasPolicy() const {
    if (!Exceptions.empty()) return true;
    for (const PathPolicy& p : Policies) {
      if (p.Report != kReportAll || !p.Except.empty()) return true;
    }
    return false;
  }

  // Not from the file: the watched paths by the index that the identity
  // probe's entries give them, where a reload made it other than
  // MonitoredFiles' own order. A reload keeps each path's index, and a path
  // it removes keeps its slot until a later reload, so that a record made
  // before still names its path. Empty: MonitoredFiles' order.
  std::vector<std::string> Indexed;

  // The watched path of an identity record's index; null for none.
  const std::string* watchedAt(std::size_t index) const {
    const auto& paths = Indexed.empty() ? MonitoredFiles : Indexed;
    return index < paths.size() ? &paths[index] : nullptr;
  }

  bool operator==(const Config&) const = default;
};

// The keys of config.yaml, as the decoder matches them and the checker names
// them in its findings.
inline constexpr std::string_view kMonitoredFilesKey = "monitored_files";
inline constexpr std::string_view kIgnoreActionsKey = "ignore_actions";
inline constexpr std::string_view kIgnoreUsersKey = "ignore_users";
inline constexpr std::string_view kAnyNameKey = "any_name";
inline constexpr std::string_view kEveryOpenKey = "every_open";
inline constexpr std::string_view kExceptionsKey = "exceptions";

// Each key with the member it decodes into: a list of texts or a boolean,
// the other member null. exceptions, and monitored_files' items that are
// mappings, have decoders of their own.
struct ConfigField {
  std::string_view key;
  std::vector<std::string> Config::*list = nullptr;
  bool Config::*flag = nullptr;
};
inline constexpr std::array<ConfigField, 6> kConfigFields{{
    {kMonitoredFilesKey, &Config::MonitoredFiles, nullptr},
    {kIgnoreActionsKey, &Config::IgnoreActions, nullptr},
    {kIgnoreUsersKey, &Config::IgnoreUsers, nullptr},
    {kAnyNameKey, nullptr, &Config::AnyName},
    {kEveryOpenKey, nullptr, &Config::EveryOpen},
    {kExceptionsKey, nullptr, nullptr},
}};

// The file is not well-formed YAML, or a merge key names no mapping; decoding
// stopped at the first fault. The document layer's kind, shared.
inline constexpr const ErrorKind& kConfigSyntax = yaml::kSyntax;
// The file is YAML but values have the wrong shape; the error lists them all.
inline constexpr ErrorKind kConfigDecoding{"config decoding"};

// config.yaml may hold at most this many bytes; a longer file is refused
// before any of it is decoded.
inline constexpr std::size_t kMaxConfigBytes = std::size_t{1} << 20;

// Reads and decodes the file at path. Errors read "reading config file: open
// <path>: <reason>" (errno kept), "reading config file: read <path>: larger
// than 1 MiB" (kFileTooLarge) or "parsing config: yaml: ...".
Result<Config> loadConfig(const std::string& path);

// Decodes the bytes of such a file, as loadConfig does after reading it.
// Errors read "parsing config: yaml: ...".
Result<Config> decodeConfig(std::string_view bytes);

// A decimal uid text to a uid: leading blanks skipped, trailing text ignored,
// no sign accepted.
Result<std::uint32_t> parseUint32(std::string_view s);

}  // namespace fam
