#include "event_loop.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "identity.h"

namespace fam {

bool contains(const std::vector<std::string>& list, std::string_view text) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& s) { return s == text; });
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Every alert line carries four numbers: appended in place, without a trip
// through the formatter's parser and its intermediate buffer.
void appendDecimal(std::string& out, std::uint32_t v) {
  const fmt::format_int text(v);
  out.append(text.data(), text.size());
}

// %08x: eight lower-case hexadecimal digits.
void appendHex8(std::string& out, std::uint32_t v) {
  char digits[8];
  for (int i = 7; i >= 0; --i, v >>= 4) digits[i] = kHex[v & 0xf];
  out.append(digits, sizeof digits);
}

}  // namespace

namespace {

// The name a caller's uid has, as the user database answers now: root's
// without asking. The view lives until the next lookup.
std::string_view accountName(std::uint32_t uid, UserCache& names) {
  return uid == 0 ? std::string_view("root") : names.name(uid);
}

// Whether a caller's line names its login uid as well.
bool namesLogin(std::uint32_t uid, std::uint32_t loginuid) {
  return loginuid != 0 && loginuid != uid;
}

// " [Login: L (NAME)]".
void appendLogin(std::string& line, std::uint32_t loginuid, std::string_view loginUser) {
  line.append(" [Login: ");
  appendDecimal(line, loginuid);
  line.append(" (");
  appendEscaped(line, loginUser);
  line.append(")]");
}

}  // namespace

void appendCaller(LogEntry& out, std::uint32_t pid, std::uint32_t uid, std::uint32_t loginuid,
                  std::string_view comm, UserCache& names) {
  // Each part of the line goes into a field too, unescaped: the journal
  // keeps raw bytes, and a query by the exact value must find it.
  std::string& line = out.message;
  line.append("PID=");
  appendDecimal(line, pid);
  out.addField("OBJECT_PID", pid);
  line.append(" UID=");
  appendDecimal(line, uid);
  out.addField("FAM_UID", uid);
  line.append(" (");
  appendDecimal(line, uid);
  line.append(" (");
  out.accounts = {uid, loginuid, line.size(), 0};
  const std::string_view user = accountName(uid, names);
  appendEscaped(line, user);
  out.addField("FAM_USER", user);
  line.push_back(')');
  if (namesLogin(uid, loginuid)) {
    out.addField("FAM_LOGIN_UID", loginuid);
    const std::string_view loginUser = accountName(loginuid, names);
    appendLogin(line, loginuid, loginUser);
    out.addField("FAM_LOGIN_USER", loginUser);
  }
  out.accounts.end = line.size();
  line.append(") CMD=");
  appendEscaped(line, comm, Spaces::kEscape);
  out.addField("FAM_COMM", comm);
}

void appendNamedAgain(LogEntry& out, const LogEntry& line, std::size_t from, UserCache& names) {
  const std::string_view message = line.message;
  const LogEntry::Accounts& a = line.accounts;
  std::string user;
  std::string loginUser;
  if (a.end == 0 || a.at < from) {
    out.message.append(message.substr(from));
  } else {
    out.message.append(message.substr(from, a.at - from));
    const std::size_t at = out.message.size();
    user = accountName(a.uid, names);
    appendEscaped(out.message, user);
    out.message.push_back(')');
    if (namesLogin(a.uid, a.loginuid)) {
      loginUser = accountName(a.loginuid, names);
      appendLogin(out.message, a.loginuid, loginUser);
    }
    out.accounts = {a.uid, a.loginuid, at, out.message.size()};
    out.message.append(message.substr(a.end));
  }
  for (std::size_t i = 0; i < line.fieldCount(); ++i) {
    const std::string_view name = line.fieldName(i);
    const bool named = a.end != 0 && a.at >= from;
    if (named && name == "FAM_USER") {
      out.addField(name, user);
    } else if (named && name == "FAM_LOGIN_USER") {
      out.addField(name, loginUser);
    } else {
      out.addField(name, line.fieldValue(i));
    }
  }
}

void appendFlags(LogEntry& out, std::uint32_t flags) {
  const std::size_t at = out.message.size();
  appendHex8(out.message, flags);
  out.addField("FAM_FLAGS", std::string_view(out.message).substr(at));
}

AlertOutcome outcomeOfError(std::int32_t error) {
  if (error == 0) return AlertOutcome::kSuccess;
  return error == EACCES || error == EPERM ? AlertOutcome::kRefused : AlertOutcome::kFailed;
}

void appendAccess(LogEntry& out, std::uint32_t flags, bool flagsFromFile, AlertOutcome outcome) {
  const bool executes = (flags & FAM_OPEN_EXEC) != 0;
  const bool reads = !executes && !flagsFromFile && isReadOperation(flags);
  switch (outcome) {
    case AlertOutcome::kRefused:
      out.priority = 3;
      break;
    case AlertOutcome::kFailed:
      out.priority = 4;
      break;
    default:
      out.priority = reads ? 5 : 4;
      break;
  }
  out.addField("FAM_ACTION", executes ? "execute" : "open");
  // At most "read-write,create,truncate": built in place, no allocation.
  char access[32];
  std::size_t size = 0;
  const auto add = [&](std::string_view word) {
    word.copy(access + size, word.size());
    size += word.size();
  };
  if ((flags & O_PATH) != 0) {
    // The kernel takes neither data access nor O_CREAT nor O_TRUNC from it.
    add("path");
  } else {
    const std::uint32_t mode = flags & O_ACCMODE;
    // 3 is no mode of its own: Linux checks both rights for it.
    add(mode == O_RDONLY ? "read" : mode == O_WRONLY ? "write" : "read-write");
    if ((flags & O_CREAT) != 0) add(",create");
    if ((flags & O_TRUNC) != 0) add(",truncate");
  }
  out.addField("FAM_ACCESS", std::string_view(access, size));
  static constexpr std::string_view kOutcomes[] = {"attempted", "success", "refused", "failed"};
  out.addField("FAM_OUTCOME", kOutcomes[static_cast<std::size_t>(outcome)]);
}

bool formatAlertLine(const event& e, const Config& config, UserCache& names, LogEntry& out) {
  const std::string_view currentFile = trimZeros(e.Filename);
  if (!contains(config.MonitoredFiles, currentFile)) return false;
  if (isReadOperation(e.Flags) && contains(config.IgnoreActions, "read")) return false;

  out.reset(LogKind::Event);
  out.message.assign("Event: ");
  appendCaller(out, e.Pid, e.Uid, e.Loginuid, trimZeros(e.Comm), names);
  out.message.append(" FILE=");
  appendEscaped(out.message, currentFile);
  out.addField("FAM_FILE", currentFile);
  out.message.append(" FLAGS=");
  appendFlags(out, e.Flags);
  return true;
}

bool formatAlert(const event& e, const Config& config, UserCache& names, LogEntry& out) {
  if (!formatAlertLine(e, config, names, out)) return false;
  appendAccess(out, e.Flags, false, AlertOutcome::kAttempted);
  return true;
}

void formatLoss(std::uint64_t records, int cpu, LogEntry& out) {
  out.reset(LogKind::Loss);
  out.counted = records;
  fmt::format_to(std::back_inserter(out.message), "Decoding event: EOF ({} records lost on CPU {})",
                 records, cpu);
  out.addField("FAM_LOST", records);
  out.addField("FAM_CPU", static_cast<std::uint64_t>(cpu));
}

LogEntry lossEntry(std::uint64_t records, int cpu) {
  LogEntry loss;
  formatLoss(records, cpu, loss);
  return loss;
}

Took RecordBatch::take(PerfReader& reader, int origin, bool wait) {
  return settle(reader.read(slots_[size_].record, wait), origin);
}

Took RecordBatch::takeMarked(PerfReader& reader, int origin) {
  return settle(reader.readMarked(slots_[size_].record), origin);
}

Took RecordBatch::settle(Status read, int origin) {
  Slot& slot = slots_[size_];
  slot.read = std::move(read);
  if (!slot.read.ok()) {
    if (isReaderEmpty(slot.read.error())) return Took::nothing;
    if (isReaderClosed(slot.read.error())) return Took::closed;
  }
  slot.origin = origin;
  ++size_;
  return Took::one;
}

void RecordBatch::add(PerfRecord& record, int origin) {
  Slot& slot = slots_[size_];
  std::swap(slot.record, record);
  slot.read = {};
  slot.origin = origin;
  ++size_;
}

void RecordBatch::addError(Error error) { slots_[size_++].read = std::move(error); }

void eventLoop(PerfReader& reader, const LiveConfig& live, Logger& logger, UserCache& names,
               std::uint32_t ownPid) {
  LiveConfig::Held config(live);
  event e;
  LogEntry line;
  line.keepFields(logger.sendsEntries());
  readRecords(reader, logger, line, names, [&](const PerfRecord& record, int) -> Result<bool> {
    if (Status st = decodeEvent(record.raw, e); !st.ok()) return std::move(st).error();
    return e.Pid != ownPid && formatAlert(e, config.get(), names, line);
  });
}

}  // namespace fam
