#include "repeats.h"

#include <bpf/bpf.h>
#include <fmt/format.h>
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string_view>

#include "event_loop.h"

namespace fam {

namespace {

// Ends whose first record never came are let go after this long: the
// records of one moment are all read well within it.
constexpr std::chrono::seconds kPendingEndLife{10};

}  // namespace

std::size_t Repeats::KeyHash::operator()(const identity_fold_key& k) const noexcept {
  std::size_t h = std::hash<std::uint64_t>{}(k.start ^ (std::uint64_t{k.tgid} << 32 | k.exec));
  for (const std::uint64_t v : {std::uint64_t{k.inode}, std::uint64_t{k.dentry},
                                std::uint64_t{k.mnt}, std::uint64_t{k.uid} << 8 | k.kind}) {
    h ^= std::hash<std::uint64_t>{}(v) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  }
  return h;
}

bool Repeats::KeyEqual::operator()(const identity_fold_key& a,
                                   const identity_fold_key& b) const noexcept {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

void Repeats::started(const identity_fold_key& key, const LogEntry* line, UserCache& names,
                      Logger& logger) {
  // A record made while folding was off (its key zero): the kernel made no
  // group for it.
  if (key.tgid == 0) return;
  if (const auto pending = pendingEnds_.find(key); pending != pendingEnds_.end()) {
    // Its process has ended already, and this count is its last: a group
    // only where there is one to tell.
    if (pending->second.count != 0) {
      Group group;
      if (line != nullptr) group.line = *line;
      tellCount(group, pending->second.count, names, logger);
    }
    pendingEnds_.erase(pending);
    return;
  }
  if (groups_.contains(key)) return;
  Groups::iterator it;
  if (spareGroups_.empty()) {
    it = groups_.try_emplace(key).first;
  } else {
    Groups::node_type node = std::move(spareGroups_.back());
    spareGroups_.pop_back();
    node.key() = key;
    node.mapped().told = 0;
    it = groups_.insert(std::move(node)).position;
  }
  // Assigned into a kept line, the text reuses its buffer.
  if (line != nullptr) {
    it->second.line = *line;
  } else {
    it->second.line.reset();
  }
  auto pid = byPid_.find(key.tgid);
  if (pid == byPid_.end()) {
    if (sparePids_.empty()) {
      pid = byPid_.try_emplace(key.tgid).first;
    } else {
      ByPid::node_type node = std::move(sparePids_.back());
      sparePids_.pop_back();
      node.key() = key.tgid;
      node.mapped().clear();
      pid = byPid_.insert(std::move(node)).position;
    }
  }
  pid->second.push_back(key);
}

void Repeats::letGo(Groups::iterator group) {
  if (spareGroups_.size() < kSpares) {
    spareGroups_.push_back(groups_.extract(group));
  } else {
    groups_.erase(group);
  }
}

void Repeats::letGo(ByPid::iterator pid) {
  if (sparePids_.size() < kSpares) {
    sparePids_.push_back(byPid_.extract(pid));
  } else {
    byPid_.erase(pid);
  }
}

void Repeats::tellCount(Group& group, std::uint64_t count, UserCache& names, Logger& logger) {
  if (count <= group.told) return;
  const std::uint64_t more = count - group.told;
  group.told = count;
  if (!group.line) return;
  // The first line's words after its kind, and its fields, with the count
  // and the accounts' names of now.
  const LogEntry& first = *group.line;
  const std::size_t colon = first.message.find(": ");
  scratch_.keepFields(first.keepsFields());
  scratch_.reset(LogKind::Repeated);
  scratch_.priority = first.priority;
  scratch_.counted = more;
  scratch_.message.assign("Repeated: ");
  appendNamedAgain(scratch_, first, colon == std::string::npos ? 0 : colon + 2, names);
  fmt::format_to(std::back_inserter(scratch_.message), " COUNT={}", more);
  scratch_.addField("FAM_COUNT", more);
  logger.queue(scratch_);
}

void Repeats::ended(std::uint32_t pid, std::uint64_t start, std::span<const identity_fold_end> ends,
                    UserCache& names, Logger& logger) {
  const auto it = byPid_.find(pid);
  for (const identity_fold_end& end : ends) {
    if (end.key.tgid == 0) continue;  // a slot without a group
    const auto g = groups_.find(end.key);
    if (g == groups_.end()) {
      pendingEnds_[end.key] = {end.count, Clock::now()};
      continue;
    }
    tellCount(g->second, end.count, names, logger);
    letGo(g);
  }
  awaitingEnd_.erase(pid);
  if (it == byPid_.end()) return;
  // The probe let every group of the process go with its end.
  std::erase_if(it->second, [&](const identity_fold_key& key) {
    if (key.start != start) return false;
    if (const auto g = groups_.find(key); g != groups_.end()) letGo(g);
    return true;
  });
  if (it->second.empty()) letGo(it);
}

void Repeats::end(std::uint32_t pid, UserCache& names, Logger& logger) {
  const auto it = byPid_.find(pid);
  if (it == byPid_.end()) return;
  std::vector<identity_fold_key>& keys = it->second;
  std::erase_if(keys, [&](const identity_fold_key& key) {
    const auto g = groups_.find(key);
    if (g == groups_.end()) return true;
    std::uint64_t count = 0;
    if (bpf_map_lookup_and_delete_elem(folds_, &key, &count) != 0) {
      // The probe let it go with the process's end, whose record, with the
      // last count, is still to be read.
      return false;
    }
    tellCount(g->second, count, names, logger);
    groups_.erase(g);
    return true;
  });
  if (keys.empty()) byPid_.erase(it);
}

void Repeats::tell(Logger& logger, UserCache& names, Clock::time_point now, bool force) {
  if (!force && now - last_ < kInterval) return;
  last_ = now;
  std::vector<std::uint32_t> gone;
  grown_.clear();
  for (auto& [pid, keys] : byPid_) {
    bool grew = false;
    for (const identity_fold_key& key : keys) {
      const auto g = groups_.find(key);
      std::uint64_t count = 0;
      if (g != groups_.end() && bpf_map_lookup_elem(folds_, &key, &count) == 0 &&
          count > g->second.told) {
        grown_.emplace_back(&g->second, count);
        grew = true;
      }
    }
    // A process whose end was not told (its record found no room) ends
    // here once it is gone: it cannot open anything more.
    if (!grew && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) gone.push_back(pid);
  }
  // Every open counted so far came after the changes of the user database
  // made before it: taken in now, so that no line names an account as it
  // was before an open it counts. The groups stay until their lines are
  // made.
  if (!grown_.empty() || !gone.empty()) names.catchUp();
  for (const auto& [group, count] : grown_) tellCount(*group, count, names, logger);
  grown_.clear();
  for (const std::uint32_t pid : gone) {
    (void)bpf_map_delete_elem(procs_, &pid);
    end(pid, names, logger);
    // Groups whose end's record never comes are let go in the end.
    if (!byPid_.contains(pid)) {
      awaitingEnd_.erase(pid);
    } else if (const auto [at, made] = awaitingEnd_.try_emplace(pid, now);
               !made && now - at->second > kPendingEndLife) {
      for (const identity_fold_key& key : byPid_[pid]) groups_.erase(key);
      byPid_.erase(pid);
      awaitingEnd_.erase(at);
    }
  }
  std::erase_if(pendingEnds_, [&](const auto& e) { return now - e.second.at > kPendingEndLife; });
}

std::optional<Repeats::Clock::time_point> Repeats::due() const {
  if (groups_.empty()) return std::nullopt;
  return last_ + kInterval;
}

}  // namespace fam
