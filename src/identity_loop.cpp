#include "identity_loop.h"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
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
  const std::uint32_t pathLen = u32At(raw, offsetof(identity_event, path_len));
  out.Truncated =
      (u32At(raw, offsetof(identity_event, record_flags)) & FAM_IDENTITY_TRUNCATED) != 0;
  const auto* comm = reinterpret_cast<const char*>(raw.data() + offsetof(identity_event, comm));
  out.Comm.assign(comm, strnlen(comm, FAM_COMM_LEN));
  if (pathLen > FAM_IDENTITY_PATH_ROOM || raw.size() < FAM_IDENTITY_HEADER_LEN + pathLen) {
    return Error(kUnexpectedEof, "unexpected EOF");
  }

  // Leaf first in the record; root first in the path.
  const std::string_view names(reinterpret_cast<const char*>(raw.data()) + FAM_IDENTITY_HEADER_LEN,
                               pathLen);
  std::vector<std::string_view> parts;
  for (std::size_t start = 0; start < names.size();) {
    std::size_t end = names.find('\0', start);
    if (end == std::string_view::npos) end = names.size();
    parts.push_back(names.substr(start, end - start));
    start = end + 1;
  }
  // A path the walk did not follow to the caller's root starts with the
  // mark, where a whole one starts with '/'.
  out.Path.assign(out.Truncated ? kCutPathMark : "");
  for (std::size_t i = parts.size(); i-- > 0;) {
    if (!out.Path.empty() || !out.Truncated) out.Path.push_back('/');
    out.Path.append(parts[i]);
  }
  if (out.Path.empty()) out.Path = "/";
  return {};
}

bool formatOpened(const OpenedRecord& r, const Config& config, UserCache& names, LogEntry& out) {
  if (r.Watched >= config.MonitoredFiles.size()) return false;
  if (isReadOperation(r.Flags) && (r.Flags & FAM_OPEN_EXEC) == 0 &&
      contains(config.IgnoreActions, "read")) {
    return false;
  }
  const bool refused = r.Errno != 0;
  out.reset(refused ? LogKind::Refused : LogKind::Opened);
  out.message.assign(refused ? "Refused: " : "Opened: ");
  appendCaller(out, r.Pid, r.Uid, r.Loginuid, r.Comm, names);
  out.message.append(" FILE=");
  const std::string& watched = config.MonitoredFiles[r.Watched];
  appendEscaped(out.message, watched);
  out.addField("FAM_FILE", watched);
  out.message.append(" AS=");
  appendEscaped(out.message, r.Path, Spaces::kEscape);
  out.addField("FAM_AS", r.Path);
  out.message.append(" FLAGS=");
  appendFlags(out, r.Flags);
  if (refused) {
    out.message.append(" ERROR=");
    const std::size_t at = out.message.size();
    appendErrnoName(out.message, r.Errno);
    out.addField("FAM_ERROR", std::string_view(out.message).substr(at));
  }
  return true;
}

namespace {

// Which reader a record of the batch came from.
constexpr int kFromText = 0;
constexpr int kFromIdentity = 1;

}  // namespace

void bothProbesLoop(PerfReader& text, PerfReader& identity, const Config& config, Logger& logger,
                    UserCache& names, std::uint32_t ownPid) {
  RecordBatch batch;
  PerfRecord identityRecord;
  event e;
  OpenedRecord r;
  LogEntry line;
  line.keepFields(logger.sendsEntries());
  bool closed = false;
  const auto formatBatch = [&] {
    batch.format(names, logger, line, [&](const PerfRecord& record, int from) -> Result<bool> {
      if (from == kFromText) {
        if (Status st = decodeEvent(record.raw, e); !st.ok()) return std::move(st).error();
        return e.Pid != ownPid && formatAlert(e, config, names, line);
      }
      if (Status st = decodeOpened(record.raw, r); !st.ok()) return std::move(st).error();
      return r.Pid != ownPid && formatOpened(r, config, names, line);
    });
  };
  // A full batch has its lines made before it takes more: the records
  // keep their order across batches.
  const auto makeRoom = [&] {
    if (batch.full()) formatBatch();
  };
  // Takes what the text rings hold; true when that reader is closed.
  const auto drainText = [&] {
    for (;;) {
      makeRoom();
      const Took t = batch.take(text, kFromText, false);
      if (t != Took::one) return t == Took::closed;
    }
  };
  // Takes one identity record, after every text record already in the
  // rings, which thus keeps its line ahead of it.
  const auto takeIdentity = [&] {
    makeRoom();
    if (Status st = identity.read(identityRecord, false); !st.ok()) {
      if (isReaderEmpty(st.error())) return Took::nothing;
      if (isReaderClosed(st.error())) return Took::closed;
      // A reading error goes in its place, without the text records.
      batch.addError(std::move(st).error());
      return Took::one;
    }
    closed = closed || drainText();
    makeRoom();
    batch.add(identityRecord, kFromIdentity);
    return Took::one;
  };
  while (!closed) {
    if (drainText()) break;
    bool any = false;
    for (Took t; !closed && (t = takeIdentity()) != Took::nothing;) {
      if (t == Took::closed) closed = true;
      any = true;
    }
    formatBatch();
    if (any || closed) continue;
    logger.flush();
    // Woken by either reader; at least once a second, so that each reader
    // still gives rings to CPUs brought online, as its own wait would.
    std::array<pollfd, 2> fds{{{text.waitFd(), POLLIN, 0}, {identity.waitFd(), POLLIN, 0}}};
    if (poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) break;
  }
  formatBatch();
  logger.flush();
}

}  // namespace fam
