// The configuration the monitor runs with, and its reload: config.yaml read
// again, and the probes' maps changed in place while the probes stay
// attached, so that a path watched before and after is never unwatched in
// between.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "config.h"
#include "error.h"
#include "live_config.h"
#include "log_entry.h"
#include "tracepoint_bpfel.h"

namespace fam {

class AccessPolicy;
class IdentityProbe;
class IdentityWatch;

// Repeats in a list change nothing for the monitor: the first entry of a
// text is the one matched and reported. Each would still cost a map update,
// an account lookup or a path resolution, and a comparison at every open, so
// only the first entry of each text is kept, in order.
void keepFirstOfEach(Config& cfg);

// The uids the names in users give, in order, as start-up and a reload
// ignore them. A name without an account, or whose lookup failed, is
// logged as "Warning: user <name> not found" and skipped: the probe cannot
// ignore a uid nobody could name. A uid text that is not a number fails it,
// with "Failed to parse UID for <text>: <why>".
// Where lines go: a start-up logs them as they come, a reload without
// waiting long on standard error, since a signal must still end the monitor.
using Say = std::function<void(LogKind, std::string_view)>;

Result<std::vector<std::uint32_t>> ignoredUidsOf(const std::vector<std::string>& users,
                                                 const Say& say);

// What a configuration fills: the text probe's maps always, the identity
// probe's and its watch with any_name.
struct ConfigMaps {
  const MapHandle& textHashes;
  const MapHandle& textIgnoreUids;
  IdentityProbe* identity = nullptr;
  IdentityWatch* watch = nullptr;
  // Each watched path's policy, which sets the watch's paths with it.
  AccessPolicy* policy = nullptr;
};

class RunningConfig {
 public:
  // cfg is what start-up filled the maps with (its entries each once), and
  // ignored the uids they took.
  RunningConfig(Config cfg, std::vector<std::uint32_t> ignored, ConfigMaps maps);

  const LiveConfig& live() const { return live_; }

  // Makes next, as loadConfig() gave it, the running configuration. It is
  // refused whole where it cannot be had at all (more distinct watched
  // names than the probe holds, an account whose uid is not a number):
  // nothing changes then. Otherwise the readers take it up first, then the
  // maps get what is new before what is gone goes; a map that refuses an
  // entry is a warning line, and the rest still changes. any_name stays as
  // it started: the identity probe is loaded or not at start-up only.
  Status reload(Config next, const Say& say);

 private:
  LiveConfig live_;
  std::vector<std::uint32_t> hashes_;   // in the maps now
  std::vector<std::uint32_t> ignored_;  // in the maps now
  // Indices that an earlier reload freed, free for this one to give again:
  // no record that still names their old path is waiting by then.
  std::vector<std::uint32_t> reusable_;
  ConfigMaps maps_;
};

}  // namespace fam
