// Records that the identity probe could not write, its rings being full:
// the kernel counts them by process, user, file and kind of access, and
// where its table has no room for the process by user, file and kind alone,
// or at last only as a number. Told here as Lost lines, at most once an
// interval while they grow, and at shutdown, each with what grew since it
// was last told, beside the rings' own per-CPU loss lines.
//
// Used by one thread at a time, as Repeats.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "config.h"
#include "identity.h"
#include "log_entry.h"
#include "logger.h"
#include "user_cache.h"

namespace fam {

// "read", "write", "execute", "refused" or "attempt".
std::string_view accessKindName(std::uint32_t kind);

class Losses {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kInterval = std::chrono::seconds(1);

  // The probe's identity_lost, identity_lost_what and identity_lost_unknown.
  Losses(int byWho, int byWhat, int unknown) : byWho_(byWho), byWhat_(byWhat), unknown_(unknown) {}

  // Tells each count that grew, once kInterval has passed since the last
  // time, or now with force; a count by process is let go once told and
  // the process is gone. Watched paths by their index in config, and an
  // attempt's by its name's hash.
  void tell(Logger& logger, UserCache& names, const Config& config, Clock::time_point now,
            bool force = false);

  Clock::time_point due() const { return last_ + kInterval; }

 private:
  struct KeyHash {
    std::size_t operator()(const identity_lost_key& k) const noexcept;
  };
  struct KeyEqual {
    bool operator()(const identity_lost_key& a, const identity_lost_key& b) const noexcept;
  };
  using Told = std::unordered_map<identity_lost_key, std::uint64_t, KeyHash, KeyEqual>;

  void tellTable(int map, Told& told, bool byProcess, Logger& logger, UserCache& names,
                 const Config& config);

  int byWho_;
  int byWhat_;
  int unknown_;
  Told toldWho_;
  Told toldWhat_;
  std::uint64_t toldUnknown_ = 0;
  Clock::time_point last_{};
  LogEntry line_;
};

}  // namespace fam
