// The opens that the identity probe folds. The first open of each group of
// like opens (one process and executable, file, path, user and kind of
// access) has its line; the kernel counts the rest without sending them.
// Those counts are told here as Repeated lines: at most once an interval
// while they grow, once more when the process ends, and at shutdown. The
// first line and the counts told together are exactly the group's opens.
//
// The kernel makes a group once the record of its first open is in a ring,
// and this side learns of it from that record; a group goes once its
// process has ended and its last count is told: the probe tells the counts
// with the end and lets the groups go itself, or, should that record be
// lost, this side finds the process gone and lets them go.
//
// A Repeated line names the accounts as they are when it is made, after
// every open it counts, as any line does: not as they were at the first
// open, which may be long before.
//
// Not for more than one thread at a time, but for a second one after the
// first is done (the shutdown's summaries); that thread's names with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "identity.h"
#include "log_entry.h"
#include "logger.h"
#include "user_cache.h"

namespace fam {

class Repeats {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kInterval = std::chrono::seconds(1);

  // folds and procs: the probe's identity_folds and identity_fold_procs.
  Repeats(int folds, int procs) : folds_(folds), procs_(procs) {}

  // A group's first open, with its line, or none where it gave none (a
  // read that the configuration ignores): then its repeats give none
  // either, and the group is only let go when its process ends.
  void started(const identity_fold_key& key, const LogEntry* line, UserCache& names,
               Logger& logger);

  // The process pid that started at start ended, its groups with these
  // last counts, which are told; its groups go. A group whose first record
  // is still to come (from another CPU's ring) is told when it comes.
  void ended(std::uint32_t pid, std::uint64_t start, std::span<const identity_fold_end> ends,
             UserCache& names, Logger& logger);

  // Tells each count that grew since it was last told, once kInterval has
  // passed since the last time, or now with force. Groups whose process is
  // gone meanwhile end here. names catches up after the counts are read.
  void tell(Logger& logger, UserCache& names, Clock::time_point now, bool force = false);

  // When tell() next has something to do; none while there are no groups.
  std::optional<Clock::time_point> due() const;

  std::size_t groups() const { return groups_.size(); }

 private:
  struct KeyHash {
    std::size_t operator()(const identity_fold_key& k) const noexcept;
  };
  struct KeyEqual {
    bool operator()(const identity_fold_key& a, const identity_fold_key& b) const noexcept;
  };
  struct Group {
    std::optional<LogEntry> line;
    std::uint64_t told = 0;
  };
  using Groups = std::unordered_map<identity_fold_key, Group, KeyHash, KeyEqual>;
  using ByPid = std::unordered_map<std::uint32_t, std::vector<identity_fold_key>>;

  // Tells the group's count, where it grew, with the accounts as names has
  // them now: caught up since the count was read.
  void tellCount(Group& group, std::uint64_t count, UserCache& names, Logger& logger);
  // Ends the groups of pid, whose process is gone, that the probe still
  // holds; those it let go with the end wait for the end's record.
  void end(std::uint32_t pid, UserCache& names, Logger& logger);
  // Takes a group, or a process's list, out of its map, its node kept for
  // the next one (spareGroups_, sparePids_).
  void letGo(Groups::iterator group);
  void letGo(ByPid::iterator pid);

  int folds_;
  int procs_;
  Groups groups_;
  ByPid byPid_;
  // The nodes of groups and lists let go, with their buffers (the first
  // line's text, the list's room), for the next ones: a process that opens
  // once and ends would otherwise cost four allocations and their frees.
  // At most kSpares of each are kept.
  static constexpr std::size_t kSpares = 64;
  std::vector<Groups::node_type> spareGroups_;
  std::vector<ByPid::node_type> sparePids_;
  // Ends told before their group's first record came, with when.
  struct PendingEnd {
    std::uint64_t count;
    Clock::time_point at;
  };
  std::unordered_map<identity_fold_key, PendingEnd, KeyHash, KeyEqual> pendingEnds_;
  // Processes found gone whose end's record is still to come, since when.
  std::unordered_map<std::uint32_t, Clock::time_point> awaitingEnd_;
  Clock::time_point last_{};
  // Counts read by tell(), to be told once names has caught up.
  std::vector<std::pair<Group*, std::uint64_t>> grown_;
  LogEntry scratch_;
};

}  // namespace fam
