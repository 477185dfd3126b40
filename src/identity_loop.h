// The reading task of the identity probe: its records become Opened and
// Refused lines.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "config.h"
#include "error.h"
#include "log_entry.h"
#include "logger.h"
#include "perf_reader.h"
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
  std::string Comm;
  // The opened file's path as the caller's /proc/<pid>/fd/<n> shows it.
  std::string Path;
};

// What a path that was cut starts with instead of '/': "…" (U+2026), then
// the names that were read, the last ones of the path.
inline constexpr std::string_view kCutPathMark = "\xe2\x80\xa6";

// Decodes a raw sample: the header, then path_len bytes of names, leaf
// first, each ending in a zero byte. An empty input is "EOF", a short one
// "unexpected EOF", as for the text probe's records.
Status decodeOpened(std::span<const std::uint8_t> raw, OpenedRecord& out);

// "Opened: PID=... CMD=... FILE=<watched path> AS=<path> FLAGS=%08x", or
// for a refused open "Refused: ... FLAGS=%08x ERROR=<errno name>", or false
// when the record gives no line (an index the configuration does not have,
// or a read-only open the configuration ignores; an execution is not a
// read).
// Its fields are an alert's, with FAM_FILE the watched path and FAM_AS the
// opened one, raw, and FAM_ERROR the errno's name.
bool formatOpened(const OpenedRecord& r, const Config& config, UserCache& names, LogEntry& out);

// Reads both probes' records on one thread until either reader is closed,
// naming users through names as eventLoop does, each identity record giving
// its Opened line (the process's own opens none): before each identity
// record, every text record already in the rings is handled, so an open's
// Event line (its record made at the call's entry) comes before its Opened
// line. Records are taken in batches, as readRecords() takes them, so that
// their names show every change of the user database made before their
// calls.
void bothProbesLoop(PerfReader& text, PerfReader& identity, const Config& config, Logger& logger,
                    UserCache& names, std::uint32_t ownPid);

}  // namespace fam
