/*
 * Turns the configured reports and exceptions into BPF map entries and a list of paths to watch.
 * Each distinct exception subject gets one bit, and a path's policy combines such bits with the
 * reports to skip. The free functions resolve a unit or cgroup as written to a directory and its
 * depth below the cgroup root. apply builds the new state in local maps, writes it, hands the
 * paths to the identity watch and only then removes what the previous call left behind; the
 * members keep the latest state for the next comparison.
 */
#include "access_policy.h"

#include <bpf/bpf.h>
#include <fmt/format.h>
#include <fts.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <array>
#include <cstring>
#include <memory>
#include <utility>

#include "event.h"
#include "identity_probe.h"
#include "quote.h"
#include "users.h"

namespace fam {
namespace {

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The subject an exception names, as one text per kind: two exceptions of
// the same subject share its bit.
std::string subjectOf(const AccessException& e) {
  // The first field that is set decides, and its letter keeps equal texts of different kinds
  // apart: unit "web" gives "uweb", user "web" gives "nweb", so they take two bits.
  if (!e.Executable.empty()) return "x" + e.Executable;
  if (!e.Unit.empty()) return "u" + e.Unit;
  if (!e.Cgroup.empty()) return "c" + e.Cgroup;
  return "n" + e.User;
}

// A view of the object's own storage for the map calls; nothing is copied, so v must outlive the
// span.
template <class T>
std::span<const std::uint8_t> bytesOf(const T& v) {
  return {reinterpret_cast<const std::uint8_t*>(&v), sizeof v};
}

}  // namespace

// The file system type decides, not mere existence: on a hybrid layout the first path exists but
// is no cgroup2 mount, while the second is. Without a match the usual path is returned, so the
// root is never empty.
std::string cgroupRoot() {
  constexpr long kCgroup2Magic = 0x63677270;
  for (const char* root : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
    struct statfs fs {};
    if (::statfs(root, &fs) == 0 && static_cast<long>(fs.f_type) == kCgroup2Magic) return root;
  }
  return "/sys/fs/cgroup";
}

std::string unitCgroupPath(std::string_view unit) {
  const std::string root = cgroupRoot();
  std::string inSystem = fmt::format("{}/system.slice/{}", root, unit);
  if (isDirectory(inSystem)) return inSystem;
  // Elsewhere: a user's manager's units lie four levels down
  // (user.slice/user-1000.slice/user@1000.service/app.slice).
  constexpr int kDeepest = 5;
  // fts_open takes a null-terminated array of mutable strings, hence the copy of root.
  std::string top = root;
  std::array<char*, 2> roots{top.data(), nullptr};
  const std::unique_ptr<FTS, int (*)(FTS*)> fts(
      fts_open(roots.data(), FTS_PHYSICAL | FTS_NOCHDIR | FTS_XDEV, nullptr), fts_close);
  if (fts) {
    while (const FTSENT* e = fts_read(fts.get())) {
      // fts hands out a directory before and again after its contents; only the first visit
      // counts.
      if (e->fts_info != FTS_D) continue;
      if (e->fts_level >= kDeepest) {
        (void)fts_set(fts.get(), const_cast<FTSENT*>(e), FTS_SKIP);
        continue;
      }
      if (e->fts_level > 0 && std::string_view(e->fts_name, e->fts_namelen) == unit) {
        return e->fts_path;
      }
    }
  }
  // Nothing found, as for a unit that is not running, so the result is a default place that may
  // not exist: "web.slice" goes directly under the root, "web.service" under system.slice.
  if (unit.ends_with(".slice")) return fmt::format("{}/{}", root, unit);
  return inSystem;
}

// Accepts a full path or one relative to the cgroup root: "a/b" and "/a/b" both become
// "/sys/fs/cgroup/a/b". The test for '/' after the root keeps "/sys/fs/cgroupx" from passing as a
// path inside it.
std::string cgroupPath(std::string_view written) {
  const std::string root = cgroupRoot();
  if (written.starts_with(root) && (written.size() == root.size() || written[root.size()] == '/')) {
    return std::string(written);
  }
  std::string path = root;
  if (!written.starts_with('/')) path += '/';
  path += written;
  return path;
}

// Counts path components below the root, which itself is level 0:
// "/sys/fs/cgroup/system.slice/a.service" gives 2. Empty and "." components do not count, so
// doubled or trailing slashes change nothing.
std::uint32_t cgroupLevel(std::string_view path, std::string_view root) {
  std::uint32_t level = 0;
  if (path.starts_with(root)) path.remove_prefix(root.size());
  for (std::size_t at = 0; at < path.size();) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view name = path.substr(at, end - at);
    if (!name.empty() && name != ".") ++level;
    at = end + 1;
  }
  return level;
}

namespace {

// Sets the bits of path's length and hash in lens: its length a tree's
// (with its last '/') among the leading parts a path from the root is
// looked up by, a file's among whole texts. A text too long for the
// probe's read is never looked up.
void markLength(identity_text_lens& lens, std::string_view path, std::uint32_t hash) {
  // A lone "/" counts as a whole text, not as a tree.
  const bool tree = path.size() > 1 && path.ends_with('/');
  const std::size_t len = path.size();
  if (len >= FAM_FILENAME_LEN) return;
  __u64* words = tree ? lens.tree : lens.exact;
  // One bit per length, 64 to a word: length 70 sets bit 6 of word 1. The check above also keeps
  // this index in range. Names of equal length share a bit, so a bit cannot be cleared for one
  // name alone; apply rebuilds the sets instead.
  words[len / 64] |= std::uint64_t{1} << (len % 64);
  const std::uint32_t bit = fam_text_hash_bit(hash);
  lens.hashes[bit / 64] |= std::uint64_t{1} << (bit % 64);
}

}  // namespace

// Failed map updates only produce warnings; the returned status is that of setPaths alone.
Status AccessPolicy::apply(const Config& cfg,
                           const std::vector<IdentityWatch::IndexedPath>& watched, const Say& say) {
  // Each distinct subject its bit, in the order written.
  std::map<std::string, std::uint32_t> bitOf;
  std::vector<IdentityWatch::IndexedPath> paths = watched;
  std::map<std::uint32_t, std::uint64_t> uids;
  std::map<std::uint32_t, std::uint32_t> levelOf;  // bit to cgroup level
  const auto bitFor = [&](const AccessException& e) -> std::optional<std::uint32_t> {
    const std::string subject = subjectOf(e);
    if (const auto at = bitOf.find(subject); at != bitOf.end()) return at->second;
    const auto bit = static_cast<std::uint32_t>(bitOf.size());
    // Once the bits run out, a new subject gets none and its exceptions leave the policies
    // unchanged, while subjects already known still resolve above.
    if (bit >= FAM_POLICY_SUBJECTS) return std::nullopt;
    bitOf.emplace(subject, bit);
    if (!e.Executable.empty()) {
      paths.push_back({bit, e.Executable, IdentityWatch::Role::kExecutable});
    } else if (!e.Unit.empty() || !e.Cgroup.empty()) {
      const std::string dir = e.Unit.empty() ? cgroupPath(e.Cgroup) : unitCgroupPath(e.Unit);
      levelOf[bit] = cgroupLevel(dir, cgroupRoot());
      paths.push_back({bit, dir, IdentityWatch::Role::kCgroup});
    } else {
      const auto found = lookupUidText(e.User);
      const auto uid =
          found.ok() && *found ? parseUint32(**found) : Result<std::uint32_t>(Error(""));
      // An unknown user keeps its bit but no uid maps to it, so further exceptions for the same
      // user find the bit and do not warn again.
      if (!uid.ok()) {
        std::string line = "Warning: user ";
        appendEscaped(line, e.User);
        say(LogKind::Warning, line + " not found");
      } else {
        // Two names may resolve to one uid, so bits are added, not replaced: bits 2 and 5 give
        // 0x24.
        uids[*uid] |= std::uint64_t{1} << bit;
      }
    }
    return bit;
  };

  std::map<std::uint32_t, identity_policy> policies;
  std::map<std::uint32_t, std::uint32_t> hashes;
  identity_text_lens lens{};
  for (const IdentityWatch::IndexedPath& w : watched) {
    const PathPolicy* own = cfg.policyOf(w.path);
    identity_policy p{};
    // The complement of what is reported: if all were 0b111 and Report 0b101, skip would be 0b010.
    // A path without its own policy skips nothing.
    p.skip = ~(own != nullptr ? own->Report : kReportAll) & kReportAll;
    const auto except = [&](const AccessException& e) {
      const auto bit = bitFor(e);
      if (!bit) return;
      const std::uint64_t b = std::uint64_t{1} << *bit;
      p.except |= b;
      if (e.Refused) p.except_refused |= b;
      if (!e.Executable.empty()) p.has |= FAM_POLICY_EXES;
      if (!e.User.empty()) p.has |= FAM_POLICY_USERS;
      // levelOf is filled by bitFor, which therefore has to run first. Level 2 sets 0b100 in
      // levels.
      if (const auto level = levelOf.find(*bit);
          level != levelOf.end() && level->second < FAM_POLICY_CGROUP_LEVELS) {
        p.levels |= 1u << level->second;
      }
    };
    if (own != nullptr) {
      for (const AccessException& e : own->Except) except(e);
    }
    // General exceptions come after the path's own, so bits are handed out in that order.
    for (const AccessException& e : cfg.Exceptions) except(e);
    // Every watched name's index: a change named by its path from the root
    // is matched by it.
    hashes.emplace(simpleHash(w.path), w.index);
    markLength(lens, w.path, simpleHash(w.path));
    // A policy with no effect gets no entry here; one left from an earlier call is zeroed further
    // down.
    if (p.skip == 0 && p.except == 0) continue;
    policies.emplace(w.index, p);
  }

  const IdentityProbe& probe = probe_;
  const auto warn = [&](std::string_view what, const Status& st) {
    if (!st.ok())
      say(LogKind::Warning, fmt::format("Access policy: {}: {}", what, st.error().text()));
  };
  // The new entries first, then what goes.
  for (const auto& [index, p] : policies) {
    const auto was = policies_.find(index);
    // The byte comparison saves rewriting a policy that has not changed.
    if (was != policies_.end() && std::memcmp(&was->second, &p, sizeof p) == 0) continue;
    warn("path policy", probe.maps.Policy.update(bytesOf(index), bytesOf(p), BPF_ANY));
  }
  for (const auto& [uid, bits] : uids) {
    warn("user", probe.maps.ExceptUids.update(bytesOf(uid), bytesOf(bits), BPF_ANY));
  }
  for (const auto& [hash, index] : hashes) {
    warn("watched name", probe.maps.HashIndex.update(bytesOf(hash), bytesOf(index), BPF_ANY));
  }
  // The lengths of the names that stay and that come until the ones that
  // go are gone: no watched name is looked for without its length.
  const std::uint32_t zero = 0;
  // If an old name has length 11 and a new one 20, both bits stay set until the old hash entry is
  // deleted; the final update then leaves only 20.
  identity_text_lens both = lens;
  for (std::size_t i = 0; i < FAM_TEXT_LEN_WORDS; ++i) {
    both.exact[i] |= lens_.exact[i];
    both.tree[i] |= lens_.tree[i];
  }
  for (std::size_t i = 0; i < FAM_TEXT_HASH_BITS / 64; ++i) both.hashes[i] |= lens_.hashes[i];
  warn("watched name", probe.maps.TextLens.update(bytesOf(zero), bytesOf(both), BPF_ANY));
  // The status is held back so that a failure here does not stop the clean-up below.
  Status watching = watch_.setPaths(paths);
  for (const auto& [index, p] : policies_) {
    if (policies.contains(index)) continue;
    // Stale policies are overwritten with zeros, which skip and except nothing, whereas stale uids
    // and hashes are deleted.
    const identity_policy none{};
    warn("path policy", probe.maps.Policy.update(bytesOf(index), bytesOf(none), BPF_ANY));
  }
  for (const auto& [uid, bits] : uids_) {
    if (!uids.contains(uid)) (void)bpf_map_delete_elem(probe.maps.ExceptUids.fd(), &uid);
  }
  for (const auto& [hash, index] : hashes_) {
    if (!hashes.contains(hash)) (void)bpf_map_delete_elem(probe.maps.HashIndex.fd(), &hash);
  }
  // Replaced only after the loops above have compared old with new.
  policies_ = std::move(policies);
  uids_ = std::move(uids);
  warn("watched name", probe.maps.TextLens.update(bytesOf(zero), bytesOf(lens), BPF_ANY));
  hashes_ = std::move(hashes);
  lens_ = lens;
  return watching;
}

}  // namespace fam
