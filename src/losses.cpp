#include "losses.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fmt/format.h>
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "event.h"
#include "event_loop.h"
#include "quote.h"

namespace fam {

std::string_view accessKindName(std::uint32_t kind) {
  switch (kind) {
    case FAM_ACCESS_READ:
      return "read";
    case FAM_ACCESS_WRITE:
      return "write";
    case FAM_ACCESS_EXECUTE:
      return "execute";
    case FAM_ACCESS_REFUSED:
      return "refused";
    case FAM_ACCESS_ATTEMPT:
      return "attempt";
    case FAM_ACCESS_CHANGE:
      return "change";
    default:
      return "unknown";
  }
}

std::size_t Losses::KeyHash::operator()(const identity_lost_key& k) const noexcept {
  return std::hash<std::uint64_t>{}(std::uint64_t{k.tgid} << 32 | k.uid) ^
         (std::hash<std::uint64_t>{}(std::uint64_t{k.what} << 32 | k.kind) << 1);
}

bool Losses::KeyEqual::operator()(const identity_lost_key& a,
                                  const identity_lost_key& b) const noexcept {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

namespace {

// The fields an alert of the kind of access would have had, as far as the
// kind tells them: a write may have read too, and a refusal or an attempt
// says nothing of what was asked for. The priority follows them as an
// alert's does.
void appendLostAccess(LogEntry& out, std::uint32_t kind) {
  switch (kind) {
    case FAM_ACCESS_READ:
      out.addField("FAM_ACTION", "open");
      out.addField("FAM_ACCESS", "read");
      out.addField("FAM_OUTCOME", "success");
      out.priority = 5;
      break;
    case FAM_ACCESS_WRITE:
      out.addField("FAM_ACTION", "open");
      out.addField("FAM_ACCESS", "write");
      out.addField("FAM_OUTCOME", "success");
      break;
    case FAM_ACCESS_EXECUTE:
      out.addField("FAM_ACTION", "execute");
      out.addField("FAM_ACCESS", "read");
      out.addField("FAM_OUTCOME", "success");
      break;
    case FAM_ACCESS_REFUSED:
      out.addField("FAM_OUTCOME", "refused");
      out.priority = 3;
      break;
    case FAM_ACCESS_ATTEMPT:
      out.addField("FAM_ACTION", "open");
      break;
    case FAM_ACCESS_CHANGE:
      out.addField("FAM_ACCESS", "change");
      break;
    default:
      break;
  }
}

// The watched path a count names: by its index, or for an attempt by the
// hash of its text (the first entry with that hash).
std::string_view watchedPath(const identity_lost_key& k, const Config& config) {
  if (k.kind != FAM_ACCESS_ATTEMPT) {
    const std::string* path = config.watchedAt(k.what);
    return path != nullptr ? std::string_view(*path) : std::string_view();
  }
  for (const std::string& path : config.MonitoredFiles) {
    if (simpleHash(path) == k.what) return path;
  }
  return {};
}

}  // namespace

void Losses::tellTable(int map, Told& told, bool byProcess, Logger& logger, UserCache& names,
                       const Config& config) {
  std::vector<identity_lost_key> gone;
  identity_lost_key key{};
  identity_lost_key next{};
  const identity_lost_key* at = nullptr;
  while (bpf_map_get_next_key(map, at, &next) == 0) {
    key = next;
    at = &key;
    identity_lost value{};
    if (bpf_map_lookup_elem(map, &key, &value) != 0) continue;
    std::uint64_t& done = told[key];
    if (value.count > done) {
      const std::uint64_t more = value.count - done;
      done = value.count;
      line_.reset(LogKind::Lost);
      line_.message.assign("Lost: ");
      if (byProcess) {
        const std::size_t comm = strnlen(value.comm, sizeof value.comm);
        appendCaller(line_, key.tgid, key.uid, 0, std::string_view(value.comm, comm), names);
      } else {
        fmt::format_to(std::back_inserter(line_.message), "UID={} (", key.uid);
        const std::string_view user = key.uid == 0 ? std::string_view("root") : names.name(key.uid);
        appendEscaped(line_.message, user);
        line_.message.push_back(')');
        line_.addField("FAM_UID", key.uid);
        line_.addField("FAM_USER", user);
      }
      const std::string_view path = watchedPath(key, config);
      line_.message.append(" FILE=");
      appendEscaped(line_.message, path);
      line_.addField("FAM_FILE", path);
      const std::string_view kind = accessKindName(key.kind);
      fmt::format_to(std::back_inserter(line_.message), " ACCESS={} COUNT={}", kind, more);
      line_.addField("FAM_LOST_KIND", kind);
      appendLostAccess(line_, key.kind);
      line_.addField("FAM_COUNT", more);
      line_.counted = more;
      logger.queue(line_);
    } else if (byProcess && ::kill(static_cast<pid_t>(key.tgid), 0) != 0 && errno == ESRCH) {
      // All told, and the process can lose no more: its room is given back.
      gone.push_back(key);
    }
  }
  for (const identity_lost_key& k : gone) {
    if (bpf_map_delete_elem(map, &k) == 0) told.erase(k);
  }
}

void Losses::tell(Logger& logger, UserCache& names, const Config& config, Clock::time_point now,
                  bool force) {
  if (!force && now - last_ < kInterval) return;
  last_ = now;
  // The lines are made outside the reader's batches, which catch up
  // before theirs: changes of the user database made by now show too.
  names.catchUp();
  tellTable(byWho_, toldWho_, true, logger, names, config);
  tellTable(byWhat_, toldWhat_, false, logger, names, config);
  const int cpus = libbpf_num_possible_cpus();
  if (cpus <= 0) return;
  std::vector<std::uint64_t> perCpu(static_cast<std::size_t>(cpus));
  const std::uint32_t zero = 0;
  if (bpf_map_lookup_elem(unknown_, &zero, perCpu.data()) != 0) return;
  std::uint64_t sum = 0;
  for (const std::uint64_t n : perCpu) sum += n;
  if (sum <= toldUnknown_) return;
  line_.reset(LogKind::Lost);
  fmt::format_to(std::back_inserter(line_.message), "Lost: COUNT={}", sum - toldUnknown_);
  line_.addField("FAM_COUNT", sum - toldUnknown_);
  line_.counted = sum - toldUnknown_;
  toldUnknown_ = sum;
  logger.queue(line_);
}

}  // namespace fam
