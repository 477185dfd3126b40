#include "identity_loop.h"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "event.h"
#include "event_loop.h"
#include "identity.h"
#include "quote.h"

namespace fam {
namespace {

std::uint32_t u32At(std::span<const std::uint8_t> raw, std::size_t off) {
  std::uint32_t v = 0;
  std::memcpy(&v, raw.data() + off, sizeof v);
  return v;
}

// "EACCES"; "errno 1234" for a number the C library has no name for.
void appendErrnoName(std::string& out, std::int32_t errnum) {
  if (const char* name = strerrorname_np(errnum); name != nullptr) {
    out.append(name);
  } else {
    out.append("errno ").append(std::to_string(errnum));
  }
}

// A path of the record: names leaf first, each ending in a zero byte, made
// root first; a cut one starts with the mark, a whole one with '/'.
// The names are taken from the last one back, without a list of them: a
// record's three paths would each cost an allocation.
void joinNames(std::string_view names, bool cut, std::string& out) {
  out.assign(cut ? kCutPathMark : "");
  // Each name ends in a zero byte, the last one perhaps not.
  std::size_t end = names.size();
  if (end != 0 && names[end - 1] == '\0') --end;
  for (bool more = !names.empty(); more;) {
    const std::size_t zero = end == 0 ? std::string_view::npos : names.rfind('\0', end - 1);
    const std::size_t start = zero == std::string_view::npos ? 0 : zero + 1;
    if (!out.empty() || !cut) out.push_back('/');
    out.append(names.substr(start, end - start));
    more = zero != std::string_view::npos;
    end = zero;
  }
  if (out.empty()) out = "/";
}

}  // namespace

Status decodeOpened(std::span<const std::uint8_t> raw, OpenedRecord& out) {
  if (raw.empty()) return Error(kEof, "EOF");
  if (raw.size() < FAM_IDENTITY_HEADER_LEN) return Error(kUnexpectedEof, "unexpected EOF");
  out.Pid = u32At(raw, offsetof(identity_event, pid));
  out.Uid = u32At(raw, offsetof(identity_event, uid));
  out.Loginuid = u32At(raw, offsetof(identity_event, loginuid));
  out.Flags = u32At(raw, offsetof(identity_event, flags));
  out.Watched = u32At(raw, offsetof(identity_event, watched));
  out.Errno = static_cast<std::int32_t>(u32At(raw, offsetof(identity_event, error)));
  out.Ppid = u32At(raw, offsetof(identity_event, ppid));
  out.Session = u32At(raw, offsetof(identity_event, session));
  std::memcpy(&out.CgroupId, raw.data() + offsetof(identity_event, cgroup), sizeof out.CgroupId);
  const std::uint32_t flags = u32At(raw, offsetof(identity_event, record_flags));
  out.Truncated = (flags & FAM_IDENTITY_TRUNCATED) != 0;
  out.FlagsFromFile = (flags & FAM_IDENTITY_FLAGS_FROM_FILE) != 0;
  const auto text = [&](std::size_t at, std::string& into) {
    const auto* p = reinterpret_cast<const char*>(raw.data() + at);
    into.assign(p, strnlen(p, FAM_COMM_LEN));
  };
  text(offsetof(identity_event, comm), out.Comm);
  text(offsetof(identity_event, parent_comm), out.ParentComm);
  const std::uint64_t pathLen = u32At(raw, offsetof(identity_event, path_len));
  const std::uint64_t exeLen = u32At(raw, offsetof(identity_event, exe_len));
  const std::uint64_t cgroupLen = u32At(raw, offsetof(identity_event, cgroup_len));
  if (pathLen > FAM_IDENTITY_PATH_ROOM || exeLen > FAM_IDENTITY_PATH_ROOM ||
      cgroupLen > FAM_IDENTITY_PATH_ROOM ||
      raw.size() < FAM_IDENTITY_HEADER_LEN + pathLen + exeLen + cgroupLen) {
    return Error(kUnexpectedEof, "unexpected EOF");
  }
  const std::string_view area(reinterpret_cast<const char*>(raw.data()) + FAM_IDENTITY_HEADER_LEN,
                              pathLen + exeLen + cgroupLen);
  joinNames(area.substr(0, pathLen), out.Truncated, out.Path);
  if ((flags & FAM_IDENTITY_NO_EXE) != 0) {
    out.Exe.reset();
  } else {
    joinNames(area.substr(pathLen, exeLen), (flags & FAM_IDENTITY_EXE_TRUNCATED) != 0,
              out.Exe.emplace());
  }
  joinNames(area.substr(pathLen + exeLen), (flags & FAM_IDENTITY_CGROUP_TRUNCATED) != 0,
            out.Cgroup);
  std::memcpy(&out.Fold, raw.data() + offsetof(identity_event, fold), sizeof out.Fold);
  // No group: no counts will follow.
  if ((flags & FAM_IDENTITY_FOLDED) == 0) out.Fold = identity_fold_key{};
  return {};
}

static_assert(offsetof(identity_event, path) == FAM_IDENTITY_HEADER_LEN);
static_assert(offsetof(identity_attempt, record_flags) == offsetof(identity_event, record_flags));
static_assert(offsetof(identity_exited, record_flags) == offsetof(identity_event, record_flags));

IdentityRecord identityRecordKind(std::span<const std::uint8_t> raw) {
  constexpr std::size_t at = offsetof(identity_event, record_flags);
  if (raw.size() < at + sizeof(std::uint32_t)) return IdentityRecord::kOpened;
  const std::uint32_t flags = u32At(raw, at);
  if ((flags & FAM_IDENTITY_ATTEMPT) != 0) return IdentityRecord::kAttempt;
  if ((flags & FAM_IDENTITY_EXITED) != 0) return IdentityRecord::kExited;
  if ((flags & FAM_IDENTITY_CHANGE) != 0) return IdentityRecord::kChanged;
  return IdentityRecord::kOpened;
}

Status decodeAttempt(std::span<const std::uint8_t> raw, event& out, std::int32_t& error,
                     identity_fold_key& fold) {
  if (raw.size() < sizeof(identity_attempt)) return Error(kUnexpectedEof, "unexpected EOF");
  out = event{};
  out.Pid = u32At(raw, offsetof(identity_attempt, pid));
  out.Uid = u32At(raw, offsetof(identity_attempt, uid));
  out.Loginuid = u32At(raw, offsetof(identity_attempt, loginuid));
  out.Flags = u32At(raw, offsetof(identity_attempt, flags));
  std::memcpy(out.Comm.data(), raw.data() + offsetof(identity_attempt, comm), out.Comm.size());
  std::memcpy(out.Filename.data(), raw.data() + offsetof(identity_attempt, filename),
              out.Filename.size());
  // The probe's copy ends at its zero byte; what follows it in the scratch
  // is an earlier name's.
  const auto end = std::find(out.Filename.begin(), out.Filename.end(), '\0');
  std::fill(end, out.Filename.end(), '\0');
  error = static_cast<std::int32_t>(u32At(raw, offsetof(identity_attempt, error)));
  std::memcpy(&fold, raw.data() + offsetof(identity_attempt, fold), sizeof fold);
  // No group: no counts will follow.
  if ((u32At(raw, offsetof(identity_attempt, record_flags)) & FAM_IDENTITY_FOLDED) == 0) {
    fold = identity_fold_key{};
  }
  return {};
}

static_assert(offsetof(identity_exited, ends) == FAM_EXITED_HEADER_LEN);

Status decodeExited(std::span<const std::uint8_t> raw, std::uint32_t& pid, std::uint64_t& start,
                    std::span<identity_fold_end, FAM_PROC_GROUPS> ends, std::size_t& groups) {
  if (raw.size() < FAM_EXITED_HEADER_LEN) return Error(kUnexpectedEof, "unexpected EOF");
  pid = u32At(raw, offsetof(identity_exited, pid));
  std::memcpy(&start, raw.data() + offsetof(identity_exited, start), sizeof start);
  groups = u32At(raw, offsetof(identity_exited, groups));
  if (groups > FAM_PROC_GROUPS ||
      raw.size() < FAM_EXITED_HEADER_LEN + groups * sizeof(identity_fold_end)) {
    return Error(kUnexpectedEof, "unexpected EOF");
  }
  std::memcpy(ends.data(), raw.data() + FAM_EXITED_HEADER_LEN, groups * sizeof(identity_fold_end));
  return {};
}

bool formatAttempt(const event& e, std::int32_t error, const Config& config, UserCache& names,
                   LogEntry& out) {
  if (!formatAlertLine(e, config, names, out)) return false;
  if (error != 0) {
    out.message.append(" ERROR=");
    const std::size_t at = out.message.size();
    appendErrnoName(out.message, error);
    out.addField("FAM_ERROR", std::string_view(out.message).substr(at));
  }
  // The identity probe saw its end: an openat of a watched name that
  // opened no watched file, or nothing at all.
  appendAccess(out, e.Flags, false, outcomeOfError(error));
  return true;
}

namespace {

// Whether name is 64 hex digits, as container runtimes make their ids.
bool isContainerId(std::string_view name) {
  return name.size() == 64 && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Whether name is a unit's name other than a slice's, as systemd allows
// them: a name of its characters before a unit type's suffix.
bool isUnitName(std::string_view name) {
  static constexpr std::string_view kUnits[] = {".service", ".scope",  ".socket", ".mount",
                                                ".swap",    ".device", ".target"};
  constexpr std::size_t kLongest = 255;
  if (name.size() > kLongest) return false;
  const auto suffix = std::find_if(std::begin(kUnits), std::end(kUnits), [name](auto s) {
    return name.size() > s.size() && name.ends_with(s);
  });
  if (suffix == std::end(kUnits)) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
           c == '_' || c == '.' || c == '-' || c == '@' || c == '\\';
  });
}

// The cgroup path's names from its root, one at a time.
class CgroupNames {
 public:
  explicit CgroupNames(std::string_view cgroup) : rest_(cgroup) {}

  // The next name; empty at the end.
  std::string_view next() {
    while (rest_.starts_with('/')) rest_.remove_prefix(1);
    const std::size_t slash = rest_.find('/');
    const std::string_view name = rest_.substr(0, slash);
    rest_.remove_prefix(name.size());
    return name;
  }
  // The next name that is a unit's, past slices and groups that name no
  // unit (a container's or a test harness's own manager beneath the root);
  // empty at the end.
  std::string_view nextUnit() {
    std::string_view name = next();
    while (!name.empty() && !isUnitName(name)) name = next();
    return name;
  }

 private:
  std::string_view rest_;
};

// Whether unit is a user's own service manager, user@<uid>.service: what
// runs beneath it is named by that user.
bool isUserManager(std::string_view unit) {
  if (!unit.starts_with("user@") || !unit.ends_with(".service")) return false;
  const std::string_view uid = unit.substr(5, unit.size() - 5 - 8);
  return !uid.empty() &&
         std::all_of(uid.begin(), uid.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// The slices above a unit are the system manager's, and so is the first
// unit below them; whatever lies beneath a unit is its own to name, as
// systemd delegates it. So the units are read from the root down, as
// journald reads _SYSTEMD_UNIT and _SYSTEMD_USER_UNIT, never by the deepest
// name, which a user's manager makes on request. Groups above the first
// unit that name none are passed over: only root makes those.
CgroupUnits unitsOfCgroup(std::string_view cgroup) {
  CgroupNames names(cgroup);
  CgroupUnits units;
  units.system = names.nextUnit();
  if (isUserManager(units.system)) units.user = names.nextUnit();
  return units;
}

CgroupContainer containerOfCgroup(std::string_view cgroup) {
  static constexpr std::string_view kRuntimes[] = {"docker-", "cri-containerd-", "crio-",
                                                   "libpod-"};
  const auto idOf = [](std::string_view name) -> std::string_view {
    if (isContainerId(name)) return name;
    if (!name.ends_with(".scope")) return {};
    name.remove_suffix(std::string_view(".scope").size());
    for (const std::string_view prefix : kRuntimes) {
      if (name.starts_with(prefix) && isContainerId(name.substr(prefix.size()))) {
        return name.substr(prefix.size());
      }
    }
    return {};
  };
  CgroupContainer found;
  // The deepest: a runtime nests its containers inside what it was given.
  CgroupNames names(cgroup);
  for (std::string_view name = names.next(); !name.empty(); name = names.next()) {
    if (const std::string_view id = idOf(name); !id.empty()) found.id = id;
  }
  found.usersOwn = !found.id.empty() && isUserManager(unitsOfCgroup(cgroup).system);
  return found;
}

static_assert(sizeof(identity_change) == sizeof(identity_fold_key));

Status decodeChanged(std::span<const std::uint8_t> raw, ChangedRecord& out) {
  if (Status st = decodeOpened(raw, out.who); !st.ok()) return st;
  out.who.Fold = identity_fold_key{};
  identity_change c{};
  std::memcpy(&c, raw.data() + offsetof(identity_event, change), sizeof c);
  out.Action = c.action;
  out.Mode = c.mode;
  out.Owner = c.owner;
  out.Group = c.group;
  out.PathIsText = (c.text & FAM_CHANGE_PATH_TEXT) != 0;
  const std::uint64_t pathLen = u32At(raw, offsetof(identity_event, path_len));
  const std::uint64_t before = FAM_IDENTITY_HEADER_LEN + pathLen +
                               u32At(raw, offsetof(identity_event, exe_len)) +
                               u32At(raw, offsetof(identity_event, cgroup_len));
  if (c.other_len > FAM_CHANGE_OTHER_ROOM || raw.size() < before + c.other_len) {
    return Error(kUnexpectedEof, "unexpected EOF");
  }
  // Text is the caller's, up to its zero byte.
  const auto textAt = [&](std::uint64_t at, std::uint64_t len, std::string& into) {
    const auto* p = reinterpret_cast<const char*>(raw.data() + at);
    into.assign(p, strnlen(p, len));
  };
  if (out.PathIsText) textAt(FAM_IDENTITY_HEADER_LEN, pathLen, out.who.Path);
  if ((c.text & FAM_CHANGE_OTHER_TEXT) != 0) {
    textAt(before, c.other_len, out.Other);
  } else if (c.other_len != 0) {
    joinNames(std::string_view(reinterpret_cast<const char*>(raw.data()) + before, c.other_len),
              (c.text & FAM_CHANGE_OTHER_CUT) != 0, out.Other);
  } else {
    out.Other.clear();
  }
  return {};
}

namespace {

// "PID=... CMD=... EXE=... FILE=... AS=..." of an Opened, Refused or
// Changed line, and their fields.
void appendOpener(const OpenedRecord& r, const std::string& watched, UserCache& names,
                  LogEntry& out) {
  appendCaller(out, r.Pid, r.Uid, r.Loginuid, r.Comm, names);
  if (r.Exe) {
    out.message.append(" EXE=");
    appendEscaped(out.message, *r.Exe, Spaces::kEscape);
    out.addField("FAM_EXE", *r.Exe);
  }
  out.message.append(" FILE=");
  appendEscaped(out.message, watched);
  out.addField("FAM_FILE", watched);
  out.message.append(" AS=");
  appendEscaped(out.message, r.Path, Spaces::kEscape);
  out.addField("FAM_AS", r.Path);
}

// Who else, for the journal alone: the line keeps its fields. Nothing
// where the entry keeps none, not even the cgroup's units read.
void appendWhoElse(const OpenedRecord& r, LogEntry& out) {
  if (!out.keepsFields()) return;
  out.addField("FAM_PPID", r.Ppid);
  out.addField("FAM_PARENT_COMM", r.ParentComm);
  if (r.Session != FAM_SESSION_UNSET) out.addField("FAM_SESSION", r.Session);
  out.addField("FAM_CGROUP", r.Cgroup);
  const CgroupUnits units = unitsOfCgroup(r.Cgroup);
  if (!units.system.empty()) out.addField("FAM_UNIT", units.system);
  if (!units.user.empty()) out.addField("FAM_USER_UNIT", units.user);
  if (const CgroupContainer c = containerOfCgroup(r.Cgroup); !c.id.empty()) {
    out.addField(c.usersOwn ? "FAM_USER_CONTAINER" : "FAM_CONTAINER", c.id);
  }
}

void appendError(std::int32_t errnum, LogEntry& out) {
  out.message.append(" ERROR=");
  const std::size_t at = out.message.size();
  appendErrnoName(out.message, errnum);
  out.addField("FAM_ERROR", std::string_view(out.message).substr(at));
}

// The action's name, as ACTION= and FAM_ACTION give it.
std::string_view changeActionName(std::uint32_t action) {
  switch (action) {
    case FAM_CHANGE_RENAME_AWAY:
    case FAM_CHANGE_RENAME_OVER:
      return "rename";
    case FAM_CHANGE_UNLINK:
      return "unlink";
    case FAM_CHANGE_LINK:
      return "link";
    case FAM_CHANGE_CHMOD:
      return "chmod";
    case FAM_CHANGE_CHOWN:
      return "chown";
    case FAM_CHANGE_SETXATTR:
      return "setxattr";
    case FAM_CHANGE_REMOVEXATTR:
      return "removexattr";
    case FAM_CHANGE_TRUNCATE:
      return "truncate";
    case FAM_CHANGE_UTIMES:
      return "utimes";
    default:
      return {};
  }
}

}  // namespace

bool formatChanged(const ChangedRecord& r, const Config& config, UserCache& names, LogEntry& out) {
  const OpenedRecord& who = r.who;
  const std::string* watched = config.watchedAt(who.Watched);
  const std::string_view action = changeActionName(r.Action);
  if (watched == nullptr || action.empty()) return false;
  // A path from the root that the probe matched by its text's hash: it is
  // the watched one only if the text is, or, for a tree, if the text starts
  // with the tree's (which ends in '/').
  if (r.PathIsText && who.Path.starts_with('/') && who.Path != *watched &&
      !(watched->size() > 1 && watched->ends_with('/') && who.Path.starts_with(*watched))) {
    return false;
  }
  out.reset(LogKind::Changed);
  out.message.assign("Changed: ");
  appendOpener(who, *watched, names, out);
  out.message.append(" ACTION=").append(action);
  const auto other = [&](std::string_view label, std::string_view field) {
    out.message.append(" ").append(label).append("=");
    appendEscaped(out.message, r.Other, Spaces::kEscape);
    out.addField(field, r.Other);
  };
  switch (r.Action) {
    case FAM_CHANGE_RENAME_AWAY:
    case FAM_CHANGE_LINK:
      other("TO", "FAM_TO");
      break;
    case FAM_CHANGE_RENAME_OVER:
      other("FROM", "FAM_FROM");
      break;
    case FAM_CHANGE_SETXATTR:
    case FAM_CHANGE_REMOVEXATTR:
      other("NAME", "FAM_XATTR");
      break;
    case FAM_CHANGE_CHMOD: {
      const std::string mode = fmt::format("{:04o}", r.Mode);
      out.message.append(" MODE=").append(mode);
      out.addField("FAM_MODE", mode);
      break;
    }
    case FAM_CHANGE_CHOWN:
      // (uid_t)-1 leaves that one as it is.
      if (r.Owner != UINT32_MAX) {
        out.message.append(" OWNER=").append(std::to_string(r.Owner));
        out.addField("FAM_OWNER", r.Owner);
      }
      if (r.Group != UINT32_MAX) {
        out.message.append(" GROUP=").append(std::to_string(r.Group));
        out.addField("FAM_GROUP", r.Group);
      }
      break;
    default:
      break;
  }
  appendWhoElse(who, out);
  const bool refused = who.Errno != 0;
  if (refused) appendError(who.Errno, out);
  out.priority = refused ? 3 : 4;
  out.addField("FAM_ACTION", action);
  out.addField("FAM_ACCESS", "change");
  out.addField("FAM_OUTCOME", refused ? "refused" : "success");
  return true;
}

bool formatOpened(const OpenedRecord& r, const Config& config, UserCache& names, LogEntry& out) {
  const std::string* watched = config.watchedAt(r.Watched);
  if (watched == nullptr) return false;
  // Flags that are the file's alone have lost O_TRUNC: such an open may
  // have emptied the file, and is never taken for a read.
  if (isReadOperation(r.Flags) && (r.Flags & FAM_OPEN_EXEC) == 0 && !r.FlagsFromFile &&
      contains(config.IgnoreActions, "read")) {
    return false;
  }
  const bool refused = r.Errno != 0;
  out.reset(refused ? LogKind::Refused : LogKind::Opened);
  out.message.assign(refused ? "Refused: " : "Opened: ");
  appendOpener(r, *watched, names, out);
  out.message.append(" FLAGS=");
  appendFlags(out, r.Flags);
  if (r.FlagsFromFile) {
    out.message.append(" FLAGS_FROM=file");
    out.addField("FAM_FLAGS_FROM", "file");
  }
  appendWhoElse(r, out);
  if (refused) appendError(r.Errno, out);
  // The probe reports a refusal only for a permission check's no.
  appendAccess(out, r.Flags, r.FlagsFromFile,
               refused ? AlertOutcome::kRefused : AlertOutcome::kSuccess);
  return true;
}

namespace {

// Which reader a record of the batch came from.
constexpr int kFromText = 0;
constexpr int kFromIdentity = 1;

}  // namespace

void bothProbesLoop(PerfReader& text, PerfReader& identity, const LiveConfig& live, Logger& logger,
                    UserCache& names, std::uint32_t ownPid, Summaries summaries,
                    const std::function<void()>& done) {
  LiveConfig::Held config(live);
  RecordBatch batch;
  PerfRecord identityRecord;
  std::array<identity_fold_end, FAM_PROC_GROUPS> ends{};
  event e;
  OpenedRecord r;
  ChangedRecord changed;
  LogEntry line;
  line.keepFields(logger.sendsEntries());
  bool closed = false;
  std::uint64_t taken = 0;  // text records taken so far
  const auto formatBatch = [&] {
    batch.format(names, logger, line, [&](const PerfRecord& record, int from) -> Result<bool> {
      if (from == kFromText) {
        if (Status st = decodeEvent(record.raw, e); !st.ok()) return std::move(st).error();
        return e.Pid != ownPid && formatAlert(e, config.get(), names, line);
      }
      switch (identityRecordKind(record.raw)) {
        case IdentityRecord::kAttempt: {
          std::int32_t error = 0;
          if (Status st = decodeAttempt(record.raw, e, error, r.Fold); !st.ok()) {
            return std::move(st).error();
          }
          const bool shown = e.Pid != ownPid && formatAttempt(e, error, config.get(), names, line);
          if (summaries.repeats != nullptr) {
            summaries.repeats->started(r.Fold, shown ? &line : nullptr, names, logger);
          }
          return shown;
        }
        case IdentityRecord::kExited: {
          std::uint32_t pid = 0;
          std::uint64_t start = 0;
          std::size_t groups = 0;
          if (Status st = decodeExited(record.raw, pid, start, ends, groups); !st.ok()) {
            return std::move(st).error();
          }
          if (summaries.repeats != nullptr) {
            summaries.repeats->ended(pid, start, std::span(ends).first(groups), names, logger);
          }
          return false;
        }
        case IdentityRecord::kChanged: {
          if (Status st = decodeChanged(record.raw, changed); !st.ok()) {
            return std::move(st).error();
          }
          return changed.who.Pid != ownPid && formatChanged(changed, config.get(), names, line);
        }
        case IdentityRecord::kOpened:
          break;
      }
      if (Status st = decodeOpened(record.raw, r); !st.ok()) return std::move(st).error();
      const bool shown = r.Pid != ownPid && formatOpened(r, config.get(), names, line);
      if (summaries.repeats != nullptr)
        summaries.repeats->started(r.Fold, shown ? &line : nullptr, names, logger);
      return shown;
    });
  };
  // The summaries, once they are due at now; all of them with force.
  const auto tellSummaries = [&](std::chrono::steady_clock::time_point now, bool force) {
    if (summaries.repeats != nullptr) summaries.repeats->tell(logger, names, now, force);
    if (summaries.losses != nullptr)
      summaries.losses->tell(logger, names, config.get(), now, force);
  };
  // How long a wait from now may last before the summaries are due, in the
  // units of poll(); -1 for as long as it takes.
  const auto summariesDueMs = [&](std::chrono::steady_clock::time_point now) -> int {
    std::optional<std::chrono::steady_clock::time_point> due;
    if (summaries.repeats != nullptr) due = summaries.repeats->due();
    if (summaries.losses != nullptr) {
      const auto d = summaries.losses->due();
      due = due ? std::min(*due, d) : d;
    }
    if (!due) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - now);
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 1000));
  };
  // A full batch has its lines made before it takes more: the records
  // keep their order across batches.
  const auto makeRoom = [&] {
    if (batch.full()) formatBatch();
  };
  // Takes what the text rings hold now, and none that come meanwhile, so
  // that text that keeps coming cannot hold identity records back; true
  // when that reader is closed.
  const auto drainMarkedText = [&] {
    text.mark();
    for (;;) {
      makeRoom();
      const Took t = batch.takeMarked(text, kFromText);
      if (t != Took::one) return t == Took::closed;
      ++taken;
    }
  };
  // The same after one plain read, for what only that does: a closed
  // reader, rings for CPUs brought online, losses told at a ring's end.
  const auto drainText = [&] {
    makeRoom();
    const Took t = batch.take(text, kFromText, false);
    if (t == Took::closed) return true;
    if (t == Took::one) ++taken;
    return drainMarkedText();
  };
  // Takes one identity record, and then every text record already in the
  // rings, which thus keeps its line ahead of it. With marked, only from
  // what the identity rings held at identity.mark(), so that one busy CPU's
  // ring cannot keep the others waiting until they overflow; the text is
  // then taken once for them all, right after that mark (takeMarkedIdentity).
  const auto takeIdentity = [&](bool marked) {
    makeRoom();
    Status st = marked ? identity.readMarked(identityRecord) : identity.read(identityRecord, false);
    if (!st.ok()) {
      if (isReaderEmpty(st.error())) return Took::nothing;
      if (isReaderClosed(st.error())) return Took::closed;
      // A reading error goes in its place, without the text records.
      batch.addError(std::move(st).error());
      return Took::one;
    }
    if (!marked) closed = closed || drainMarkedText();
    makeRoom();
    batch.add(identityRecord, kFromIdentity);
    return Took::one;
  };
  // Every identity record below the mark was written before it, and so was
  // the text record of its open: text marked after it holds them all. The
  // text is taken again after each run of identity records, so that
  // neither kind's rings wait on the other's, and marked once a run rather
  // than once a record (a mark reads every ring's head).
  const auto takeMarkedIdentity = [&] {
    constexpr int kRun = 64;
    identity.mark();
    bool any = false;
    for (;;) {
      closed = closed || drainMarkedText();
      int run = 0;
      for (Took t; !closed && run < kRun && (t = takeIdentity(true)) != Took::nothing; ++run) {
        if (t == Took::closed) closed = true;
      }
      any = any || run > 0;
      if (closed || run < kRun) return any;
    }
  };
  ReaderNap nap;
  bool held = false;  // rings held records since the last wait
  constexpr unsigned kBusyPassesPerLook = 64;
  unsigned busyPasses = 0;
  while (!closed) {
    const std::uint64_t before = taken;
    if (drainText()) break;
    bool any = taken != before;
    // One plain read a pass, for what only it does (as for text), then
    // what the rings held once it was made.
    const Took t = takeIdentity(false);
    if (t == Took::closed) closed = true;
    if (t != Took::nothing) any = true;
    if (!closed && takeMarkedIdentity()) any = true;
    formatBatch();
    if (closed) continue;
    if (any) {
      held = true;
      // A reader that never waits looks at the clock for its summaries
      // only every so many passes: the clock costs a system call where the
      // machine's clock source is not the processor's own.
      if ((++busyPasses & (kBusyPassesPerLook - 1)) == 0) {
        tellSummaries(std::chrono::steady_clock::now(), false);
      }
      continue;
    }
    logger.flush();
    // Rings that held records are looked at again after a nap rather than
    // waited on (ReaderNap). Both readers are asked how full their rings
    // were, so that each forgets what it saw.
    const double fill = std::max(text.takeFill(), identity.takeFill());
    if (std::exchange(held, false) && nap(fill)) continue;
    // Woken by either reader, or when the first of them is due to check
    // (as its own wait would end): each tells within a second the losses
    // that no notice told yet, and gives rings to CPUs brought online.
    // Both tell their probes first that they sleep, and a record that came
    // meanwhile is read instead.
    const auto now = std::chrono::steady_clock::now();
    tellSummaries(now, false);
    const bool textReady = text.readyToWait();
    if (textReady && identity.readyToWait()) {
      std::array<pollfd, 2> fds{{{text.waitFd(), POLLIN, 0}, {identity.waitFd(), POLLIN, 0}}};
      const auto sooner = [](int a, int b) { return a < 0 ? b : b < 0 ? a : std::min(a, b); };
      const int timeoutMs =
          sooner(sooner(text.waitTimeoutMs(), identity.waitTimeoutMs()), summariesDueMs(now));
      const int polled = poll(fds.data(), fds.size(), timeoutMs);
      if (polled < 0 && errno != EINTR) break;
    }
    text.woken();
    identity.woken();
  }
  formatBatch();
  tellSummaries(std::chrono::steady_clock::now(), true);
  logger.flush();
  if (done) done();
}

}  // namespace fam
