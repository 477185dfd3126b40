// The reading task of the identity probe: its records become Opened and
// Refused lines.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config.h"
#include "error.h"
#include "event.h"
#include "identity.h"
#include "live_config.h"
#include "log_entry.h"
#include "logger.h"
#include "losses.h"
#include "perf_reader.h"
#include "repeats.h"
#include "user_cache.h"

namespace fam {

// The identity probe's record, decoded.
struct OpenedRecord {
  std::uint32_t Pid = 0;
  std::uint32_t Uid = 0;
  std::uint32_t Loginuid = 0;
  std::uint32_t Flags = 0;
  std::uint32_t Watched = 0;
  // 0 for an open; for one that a check refused, the errno it gave.
  std::int32_t Errno = 0;
  bool Truncated = false;  // the walk did not reach the caller's root
  // Flags are the opened file's alone (FAM_IDENTITY_FLAGS_FROM_FILE): the
  // open may have truncated or made the file whatever they say.
  bool FlagsFromFile = false;
  std::string Comm;
  // The opened file's path as the caller's /proc/<pid>/fd/<n> shows it.
  std::string Path;
  // Who the caller is beyond its name, read at the open: the executable's
  // path as /proc/<pid>/exe shows it (none for a kernel thread), the
  // parent, the audit session (FAM_SESSION_UNSET for none), and the cgroup
  // v2 id and path from the hierarchy's root.
  std::optional<std::string> Exe;
  std::uint32_t Ppid = 0;
  std::string ParentComm;
  std::uint32_t Session = 0;
  std::uint64_t CgroupId = 0;
  std::string Cgroup;
  // The group of like opens it starts, where the probe folds repeats.
  identity_fold_key Fold{};
};

// What an identity record is: an open (or a refused one), an openat of a
// watched name that opened no watched file, the end of a process that had
// opens folded, or a change of a watched file other than by an open.
enum class IdentityRecord { kOpened, kAttempt, kExited, kChanged };

// A change's record, decoded: who and which watched path as an open's
// (Errno the refusal's, Fold unused), and what the change did.
struct ChangedRecord {
  OpenedRecord who;
  std::uint32_t Action = 0;  // FAM_CHANGE_*
  std::uint32_t Mode = 0;
  std::uint32_t Owner = 0;
  std::uint32_t Group = 0;
  bool PathIsText = false;  // Path is the caller's text, not a walked path
  std::string Other;        // the other name: the rename's, the link's, the attribute's
};

Status decodeChanged(std::span<const std::uint8_t> raw, ChangedRecord& out);

// "Changed: PID=... CMD=... EXE=<executable> FILE=<watched path> AS=<path>
// ACTION=<action>" then what the action names: TO=/FROM= for a rename, TO=
// for a link, MODE=%04o for chmod, OWNER= and GROUP= for chown (each only
// where it changes), NAME= for an extended attribute; ERROR= where a
// permission check refused it. Fields as an Opened line's, with
// FAM_ACTION the action, FAM_ACCESS "change" and FAM_OUTCOME. False for an
// index the configuration does not have, or a path given by its text that
// is not the watched one.
bool formatChanged(const ChangedRecord& r, const Config& config, UserCache& names, LogEntry& out);

// The kind of a raw sample, which the decoders below then take; an empty
// or short one is an open's, for decodeOpened() to tell.
IdentityRecord identityRecordKind(std::span<const std::uint8_t> raw);

// An attempt's record: the text probe's record it stands for, the errno
// of the call's failure (0 for none), and the group of like attempts it
// starts.
Status decodeAttempt(std::span<const std::uint8_t> raw, event& out, std::int32_t& error,
                     identity_fold_key& fold);

// "Event: ..." as formatAlert() makes it, with " ERROR=<errno name>" (and
// FAM_ERROR) after the flags where the call failed.
bool formatAttempt(const event& e, std::int32_t error, const Config& config, UserCache& names,
                   LogEntry& out);

// A process's end: its pid, its start time, and its groups with their last
// counts (at most FAM_PROC_GROUPS, into ends; their number is returned in
// groups).
Status decodeExited(std::span<const std::uint8_t> raw, std::uint32_t& pid, std::uint64_t& start,
                    std::span<identity_fold_end, FAM_PROC_GROUPS> ends, std::size_t& groups);

// The systemd units a cgroup path names, as journald names them: the system
// manager's unit, the first unit's name from the root, past slices and
// groups that name none ("ssh.service", "session-3.scope",
// "user@1000.service"), and under a user's own manager (user@<uid>.service)
// that user's unit, the first unit's name below it ("foo.service" of
// ".../user@1000.service/app.slice/foo.service"), which the user names
// freely. Empty where there is none.
struct CgroupUnits {
  std::string_view system;
  std::string_view user;
};
CgroupUnits unitsOfCgroup(std::string_view cgroup);

// The container id a cgroup path names in the form the common runtimes
// give it: a 64-digit hex id, alone ("/docker/<id>", "/kubepods/.../<id>")
// or in a runtime's scope ("docker-<id>.scope", "cri-containerd-<id>.scope",
// "crio-<id>.scope", "libpod-<id>.scope"), the deepest such name; a
// runtime's monitor beside it ("crio-conmon-<id>.scope") is not one. Empty
// where it names none. One beneath a user's own manager (a rootless
// runtime's, or any name that user chose) is the user's own.
struct CgroupContainer {
  std::string_view id;
  bool usersOwn = false;
};
CgroupContainer containerOfCgroup(std::string_view cgroup);

// What a path that was cut starts with instead of '/': "…" (U+2026), then
// the names that were read, the last ones of the path.
inline constexpr std::string_view kCutPathMark = "\xe2\x80\xa6";

// Decodes a raw sample: the header, then path_len bytes of names, leaf
// first, each ending in a zero byte. An empty input is "EOF", a short one
// "unexpected EOF", as for the text probe's records.
Status decodeOpened(std::span<const std::uint8_t> raw, OpenedRecord& out);

// "Opened: PID=... CMD=... EXE=<executable> FILE=<watched path> AS=<path>
// FLAGS=%08x" (EXE= left out where the caller has none), with
// " FLAGS_FROM=file" after the flags where they are the file's alone, or
// for a refused open "Refused: ... FLAGS=%08x ERROR=<errno name>", or false
// when the record gives no line (an index the configuration does not have,
// or a read-only open the configuration ignores; an execution is not a
// read, nor is an open whose flags are the file's alone).
// Its fields are an alert's, with FAM_FILE the watched path and FAM_AS the
// opened one, raw, FAM_FLAGS_FROM "file" as in the line, and FAM_ERROR the
// errno's name.
bool formatOpened(const OpenedRecord& r, const Config& config, UserCache& names, LogEntry& out);

// What the identity reader tells beyond each record's line: the repeats
// the kernel folded (none where it folds none) and the records it lost.
struct Summaries {
  Repeats* repeats = nullptr;
  Losses* losses = nullptr;
};

// Reads both probes' records on one thread until either reader is closed,
// naming users through names as eventLoop does, each identity record giving
// its line (the process's own opens none): an Opened or Refused line, an
// attempt's Event line, or for a process's end its groups' last Repeated
// lines. Before each identity record, every text record already in the
// rings is handled, so an open's Event line (its record made at the call's
// entry) comes before its Opened line; where the text reader is retired
// (PerfReader::retire()) its rings only give what they held. Records are
// taken in batches, as readRecords() takes them, so that their names show
// every change of the user database made before their calls. The summaries
// are told once a second, and once more when the loop ends; then done, if
// given, is called.
void bothProbesLoop(PerfReader& text, PerfReader& identity, const LiveConfig& live, Logger& logger,
                    UserCache& names, std::uint32_t ownPid, Summaries summaries = {},
                    const std::function<void()>& done = {});

}  // namespace fam
