#include "running_config.h"

#include <bpf/bpf.h>
#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "access_policy.h"
#include "event.h"
#include "identity_probe.h"
#include "identity_watch.h"
#include "quote.h"
#include "users.h"

namespace fam {

namespace {

constexpr std::uint32_t kMapValue = 1;

void keepFirst(std::vector<std::string>& list) {
  std::unordered_set<std::string_view> seen;
  std::vector<std::string> kept;
  for (const std::string& text : list) {
    if (seen.insert(text).second) kept.push_back(text);
  }
  seen.clear();
  list = std::move(kept);
}

std::vector<std::uint32_t> hashesOf(const std::vector<std::string>& paths) {
  std::vector<std::uint32_t> hashes;
  hashes.reserve(paths.size());
  for (const std::string& path : paths) hashes.push_back(simpleHash(path));
  std::sort(hashes.begin(), hashes.end());
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
  return hashes;
}

bool has(const std::vector<std::uint32_t>& sorted, std::uint32_t v) {
  return std::binary_search(sorted.begin(), sorted.end(), v);
}

// Makes map's keys those of want, had being its keys now: what goes first,
// so that a full map still takes what comes. A refused entry is a warning,
// named by what.
void setKeys(const MapHandle& map, const std::vector<std::uint32_t>& had,
             const std::vector<std::uint32_t>& want, const Say& say,
             std::string_view (*what)(std::uint32_t, std::string&)) {
  std::string named;
  for (const std::uint32_t key : had) {
    if (has(want, key)) continue;
    if (bpf_map_delete_elem(map.fd(), &key) != 0 && errno != ENOENT) {
      say(LogKind::Warning,
          fmt::format("Reload: removing {}: {}", what(key, named), Error::errnoText(errno)));
    }
  }
  for (const std::uint32_t key : want) {
    if (has(had, key)) continue;
    if (Status st = map.update(key, kMapValue, BPF_ANY); !st.ok()) {
      say(LogKind::Warning,
          fmt::format("Reload: adding {}: {}", what(key, named), st.error().text()));
    }
  }
}

std::string_view hashName(std::uint32_t hash, std::string& out) {
  out = fmt::format("the watched name's hash {}", hash);
  return out;
}

std::string_view uidName(std::uint32_t uid, std::string& out) {
  out = fmt::format("ignored UID {}", uid);
  return out;
}

std::vector<std::uint32_t> sorted(std::vector<std::uint32_t> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

}  // namespace

void keepFirstOfEach(Config& cfg) {
  if (!cfg.Policies.empty()) {
    // Each path's policy stays beside it.
    std::unordered_set<std::string_view> seen;
    std::vector<std::string> files;
    std::vector<PathPolicy> policies;
    for (std::size_t i = 0; i < cfg.MonitoredFiles.size(); ++i) {
      if (!seen.insert(cfg.MonitoredFiles[i]).second) continue;
      files.push_back(cfg.MonitoredFiles[i]);
      policies.push_back(i < cfg.Policies.size() ? cfg.Policies[i] : PathPolicy{});
    }
    seen.clear();
    cfg.MonitoredFiles = std::move(files);
    cfg.Policies = std::move(policies);
  }
  keepFirst(cfg.MonitoredFiles);
  keepFirst(cfg.IgnoreActions);
  keepFirst(cfg.IgnoreUsers);
}

Result<std::vector<std::uint32_t>> ignoredUidsOf(const std::vector<std::string>& users,
                                                 const Say& say) {
  std::vector<std::uint32_t> uids;
  for (const std::string& name : users) {
    const auto found = lookupUidText(name);
    if (!found.ok() || !*found) {
      std::string line = "Warning: user ";
      appendEscaped(line, name);
      line.append(" not found");
      say(LogKind::Warning, line);
      continue;
    }
    const std::string& uidText = **found;
    auto uid = parseUint32(uidText);
    if (!uid.ok()) {
      std::string line = "Failed to parse UID for ";
      appendEscaped(line, uidText);
      return std::move(uid).error().wrap(line);
    }
    uids.push_back(*uid);
  }
  return uids;
}

RunningConfig::RunningConfig(Config cfg, std::vector<std::uint32_t> ignored, ConfigMaps maps)
    : live_(Config{}),
      hashes_(hashesOf(cfg.MonitoredFiles)),
      ignored_(sorted(std::move(ignored))),
      maps_(maps) {
  live_.publish(std::move(cfg));
}

Status RunningConfig::reload(Config next, const Say& say) {
  keepFirstOfEach(next);
  const std::shared_ptr<const Config> now = live_.current();

  const std::vector<std::uint32_t> hashes = hashesOf(next.MonitoredFiles);
  if (const std::uint32_t room = maps_.textHashes.info().maxEntries; hashes.size() > room) {
    return Error(fmt::format("{} watched names have {} distinct hashes, more than the {} the probe "
                             "holds",
                             next.MonitoredFiles.size(), hashes.size(), room),
                 E2BIG);
  }
  auto uids = ignoredUidsOf(next.IgnoreUsers, say);
  if (!uids.ok()) return std::move(uids).error();
  const std::vector<std::uint32_t> ignored = sorted(std::move(uids).value());

  if (next.AnyName != now->AnyName) {
    say(LogKind::Warning, fmt::format("Reload: any_name takes a restart; it stays {} until then",
                                      now->AnyName ? "true" : "false"));
    next.AnyName = now->AnyName;
  }

  // Each path keeps its index; a new one takes an index an earlier reload
  // freed, or the next.
  std::vector<std::string> table = now->Indexed.empty() ? now->MonitoredFiles : now->Indexed;
  std::unordered_map<std::string_view, std::uint32_t> indexOf;
  for (std::uint32_t i = 0; i < table.size(); ++i) indexOf.emplace(table[i], i);
  std::vector<bool> used(table.size(), false);
  std::vector<std::string_view> unplaced;
  for (const std::string& path : next.MonitoredFiles) {
    if (const auto at = indexOf.find(path); at != indexOf.end()) {
      used[at->second] = true;
    } else {
      unplaced.push_back(path);
    }
  }
  std::vector<std::uint32_t> free;
  for (const std::uint32_t i : reusable_) {
    if (!used[i]) free.push_back(i);
  }
  std::vector<IdentityWatch::IndexedPath> watched;
  std::vector<bool> placedNow(table.size(), false);
  for (const std::string_view path : unplaced) {
    std::uint32_t i = 0;
    if (!free.empty()) {
      i = free.back();
      free.pop_back();
      table[i].assign(path);
      used[i] = true;
    } else {
      i = static_cast<std::uint32_t>(table.size());
      table.emplace_back(path);
      used.push_back(true);
    }
  }
  for (std::uint32_t i = 0; i < table.size(); ++i) {
    if (used[i]) watched.push_back({i, table[i]});
  }
  // Freed now: free for the next reload, with what is still free.
  std::vector<std::uint32_t> reusable = free;
  for (std::uint32_t i = 0; i < table.size(); ++i) {
    if (!used[i] && std::find(reusable_.begin(), reusable_.end(), i) == reusable_.end()) {
      reusable.push_back(i);
    }
  }
  reusable_ = std::move(reusable);
  next.Indexed = std::move(table);

  const bool foldChanged = next.EveryOpen != now->EveryOpen;
  const bool fold = !next.EveryOpen;
  // The readers first: a record of a new path must find it, and one of a
  // path that goes is a path unwatched from here on.
  live_.publish(std::move(next));

  setKeys(maps_.textHashes, hashes_, hashes, say, hashName);
  setKeys(maps_.textIgnoreUids, ignored_, ignored, say, uidName);
  if (maps_.identity != nullptr) {
    setKeys(maps_.identity->maps.TextHashes, hashes_, hashes, say, hashName);
    setKeys(maps_.identity->maps.IgnoreUids, ignored_, ignored, say, uidName);
    if (foldChanged) {
      if (Status st = maps_.identity->setFold(fold); !st.ok()) {
        say(LogKind::Warning, fmt::format("Reload: {}", st.error().text()));
      }
    }
  }
  if (maps_.policy != nullptr) {
    if (Status st = maps_.policy->apply(*live_.current(), watched, say); !st.ok()) {
      say(LogKind::Warning, fmt::format("Reload: {}", st.error().text()));
    }
  } else if (maps_.watch != nullptr) {
    if (Status st = maps_.watch->setPaths(watched); !st.ok()) {
      say(LogKind::Warning, fmt::format("Reload: {}", st.error().text()));
    }
  }
  hashes_ = hashes;
  ignored_ = ignored;
  return {};
}

}  // namespace fam
