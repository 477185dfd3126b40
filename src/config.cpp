#include "config.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <tuple>
#include <utility>

#include "quote.h"
#include "read_file.h"

namespace fam {
namespace {

// Target type names for "cannot unmarshal ... into %s": the record, a list
// of texts, one text and a boolean. They name what the file was expected to hold, and
// stay the same whatever the C++ types behind them are.
constexpr std::string_view kConfigTypeName = "fam::Config";
constexpr std::string_view kListTypeName = "[]string";
constexpr std::string_view kItemTypeName = "string";
constexpr std::string_view kBoolTypeName = "bool";

using yaml::Document;
using yaml::isMergeKey;
using yaml::isNull;
using yaml::messageTag;
using yaml::Node;
using yaml::Ref;

// Decodes what it can and collects every problem, in document order; the
// caller discards the record when there is any.
class Decoder {
 public:
  explicit Decoder(const Document& doc) : doc_(doc), visited_(doc.nodes.size()) {}

  Status decode(Config& config) {
    if (doc_.root) {
      if (!decodeRoot(*doc_.root, config)) {
        return Error(kConfigSyntax,
                     "yaml: map merge requires map or sequence of maps as the value");
      }
    }
    // Only the identity probe knows which watched path an open is, and so
    // can tell one path's policy from another's.
    if (!config.AnyName) {
      // What is wrong inside such a form matters less than that it is
      // there at all.
      // The ranges come in order and never overlap: erased from the last.
      std::reverse(inside_.begin(), inside_.end());
      for (const auto& [from, to] : inside_) {
        problems_.erase(problems_.begin() + static_cast<std::ptrdiff_t>(from),
                        problems_.begin() + static_cast<std::ptrdiff_t>(to));
      }
      for (const auto& [line, what] : rich_) {
        if (listing()) {
          problems_.push_back(fmt::format("line {}: {} needs {}: true", line, what, kAnyNameKey));
        }
      }
    }

    {
      // Each distinct subject is a bit of the probe's tables.
      std::set<std::tuple<std::string, std::string, std::string, std::string>> subjects;
      const auto count = [&](const std::vector<AccessException>& list) {
        for (const AccessException& e : list) {
          subjects.emplace(e.Executable, e.Unit, e.Cgroup, e.User);
        }
      };
      count(config.Exceptions);
      for (const PathPolicy& p : config.Policies) count(p.Except);
      if (subjects.size() > kMaxExceptionSubjects && listing()) {
        problems_.push_back(
            fmt::format("{} distinct executables, units, cgroups and users are "
                        "excepted, more than the {} the probe holds",
                        subjects.size(), kMaxExceptionSubjects));
      }
    }
    if (problems_.empty()) return {};
    std::string text = "yaml: unmarshal errors:";
    for (const std::string& p : problems_) text.append("\n  ").append(p);
    if (unlisted_ != 0) fmt::format_to(std::back_inserter(text), "\n  and {} more", unlisted_);
    return Error(kConfigDecoding, std::move(text));
  }

 private:
  static constexpr std::size_t kFields = kConfigFields.size();
  static constexpr std::size_t kListedProblems = 100;
  static constexpr std::size_t kLongestTag = 256;

  const Node& node(Ref ref) const { return doc_.node(ref); }

  // Tags and values are escaped as alert lines escape paths: a "\e" in a
  // quoted value or a %1B in a tag must not reach the terminal as ESC.
  void cannotUnmarshal(const Node& n, std::string_view into) {
    if (!listing()) return;
    std::string p = fmt::format("line {}: cannot unmarshal ", n.line);
    // A %TAG prefix can make a tag as long as the file, and every problem
    // would quote it whole: a long one is cut as a long value is.
    const std::string tag = messageTag(n);
    appendEscaped(p, tag.size() > kLongestTag ? tag.substr(0, kLongestTag - 3) : tag);
    if (tag.size() > kLongestTag) p += "...";
    if (n.kind == Node::Kind::kScalar) {
      const std::string_view v = n.value;
      p += " `";
      appendEscaped(p, v.size() > 10 ? v.substr(0, 7) : v);
      p += v.size() > 10 ? "...`" : "`";
    }
    fmt::format_to(std::back_inserter(p), " into {}", into);
    problems_.push_back(std::move(p));
  }

  // A file of a million wrong items would make a message of tens of
  // megabytes that nobody reads: the first ones are listed, the rest counted.
  // Whether a problem is to be listed, asked before it is written out, since
  // an alias repeats a long key or tag at no cost of its own.
  bool listing() {
    if (problems_.size() < kListedProblems) return true;
    ++unlisted_;
    return false;
  }

  // False when a merge key has a value that cannot be merged: that ends the
  // decoding like a well-formedness fault, not as one problem among others.
  bool decodeRoot(Ref root, Config& config) {
    const Node& n = node(root);
    if (n.kind == Node::Kind::kMapping) return decodeMapping(root.node, config);
    if (!isNull(n)) cannotUnmarshal(n, kConfigTypeName);
    return true;
  }

  // Decodes one mapping's fields: its own keys first, then the mappings that
  // its merge keys name, in their order, each only into the fields that are
  // still undecided. A mapping reached again, through another alias or a
  // cycle, has nothing left to give.
  bool decodeMapping(std::size_t index, Config& config) {
    if (visited_[index]) return true;
    visited_[index] = true;
    const Node& mapping = doc_.nodes[index];
    const std::span<const Ref> entries = doc_.children(mapping);
    // Keys written in the mapping win over merged ones, wherever the merge
    // key stands, so they claim their fields before anything is merged.
    std::array<bool, kFields> own{};
    for (std::size_t i = 0; i + 1 < entries.size(); i += 2) {
      const Node& key = node(entries[i]);
      if (key.kind != Node::Kind::kScalar) continue;
      if (const auto f = fieldIndex(key.value); f && !decided_[*f]) own[*f] = true;
    }
    for (std::size_t f = 0; f < kFields; ++f) decided_[f] = decided_[f] || own[f];

    std::map<std::string_view, std::size_t> firstUse;  // key text to line
    for (std::size_t i = 0; i + 1 < entries.size(); i += 2) {
      const Ref keyRef = entries[i];
      const Node& key = node(keyRef);
      if (key.kind != Node::Kind::kScalar) {
        cannotUnmarshal(key, kItemTypeName);
        continue;
      }
      // Only keys written here can repeat one another; a merged key that
      // is also written here is simply overridden.
      const auto [first, fresh] = firstUse.emplace(key.value, keyRef.line);
      if (!fresh && listing()) {
        problems_.push_back(fmt::format("line {}: mapping key {} already defined at line {}",
                                        keyRef.line, quote(key.value), first->second));
      }
      const Ref valueRef = entries[i + 1];
      if (isMergeKey(key)) {
        if (!merge(valueRef, config)) return false;
      } else if (const auto f = fieldIndex(key.value); f && own[*f]) {
        decodeField(kConfigFields[*f], node(valueRef), config);
      }
    }
    return true;
  }

  // The value of a merge key: a mapping, or a sequence of mappings of which
  // the earlier ones win.
  bool merge(Ref value, Config& config) {
    const Node& n = node(value);
    if (n.kind == Node::Kind::kMapping) return decodeMapping(value.node, config);
    if (n.kind != Node::Kind::kSequence) return false;
    for (const Ref item : doc_.children(n)) {
      if (node(item).kind != Node::Kind::kMapping) return false;
    }
    for (const Ref item : doc_.children(n)) {
      if (!decodeMapping(item.node, config)) return false;
    }
    return true;
  }

  static std::optional<std::size_t> fieldIndex(std::string_view key) {
    for (std::size_t f = 0; f < kFields; ++f) {
      if (kConfigFields[f].key == key) return f;
    }
    return std::nullopt;
  }

  void decodeField(const ConfigField& field, const Node& value, Config& config) {
    if (field.key == kMonitoredFilesKey) {
      decodeMonitored(value, config);
    } else if (field.key == kExceptionsKey) {
      config.Exceptions.clear();
      if (!isNull(value)) rich_.emplace_back(value.line, fmt::format("{}", kExceptionsKey));
      const std::size_t from = problems_.size();
      decodeExceptions(value, config.Exceptions);
      inside_.emplace_back(from, problems_.size());
    } else if (field.list != nullptr) {
      decodeList(value, config.*field.list);
    } else {
      decodeBool(value, config.*field.flag);
    }
  }

  // A core-schema boolean: true or false in lower case, capitalised or in
  // capitals, untagged or tagged !!bool. Null is false, as absent is; yes,
  // on and 1 are other types and refused.
  void decodeBool(const Node& value, bool& flag) {
    flag = false;
    if (isNull(value)) return;
    if (value.kind == Node::Kind::kScalar && messageTag(value) == "!!bool") {
      const std::string_view v = value.value;
      if (v == "true" || v == "True" || v == "TRUE") {
        flag = true;
        return;
      }
      if (v == "false" || v == "False" || v == "FALSE") return;
    }
    cannotUnmarshal(value, kBoolTypeName);
  }

  void problem(const Node& n, std::string text) {
    if (listing()) problems_.push_back(fmt::format("line {}: {}", n.line, text));
  }

  // monitored_files: each item a path, or a mapping of its path and what is
  // reported of it. Policies stays empty unless some item is a mapping.
  void decodeMonitored(const Node& value, Config& config) {
    config.MonitoredFiles.clear();
    config.Policies.clear();
    if (value.kind != Node::Kind::kSequence) {
      if (!isNull(value)) cannotUnmarshal(value, kListTypeName);
      return;
    }
    bool mapped = false;
    for (const Ref ref : doc_.children(value)) {
      const Node& item = node(ref);
      if (item.kind == Node::Kind::kMapping) {
        mapped = true;
        rich_.emplace_back(item.line,
                           fmt::format("a {} item that is a mapping", kMonitoredFilesKey));
        PathPolicy policy;
        std::string path;
        const std::size_t from = problems_.size();
        const bool decoded = decodePathItem(item, path, policy);
        inside_.emplace_back(from, problems_.size());
        if (decoded) {
          config.MonitoredFiles.push_back(std::move(path));
          config.Policies.push_back(std::move(policy));
        }
      } else if (item.kind != Node::Kind::kScalar) {
        cannotUnmarshal(item, kItemTypeName);
      } else if (!isNull(item)) {
        config.MonitoredFiles.emplace_back(item.value);
        config.Policies.emplace_back();
      }
    }
    if (!mapped) config.Policies.clear();
  }

  // The scalar text of a mapping's key, or empty for any other key (told).
  std::optional<std::string_view> keyText(const Node& key) {
    if (key.kind != Node::Kind::kScalar) {
      cannotUnmarshal(key, kItemTypeName);
      return std::nullopt;
    }
    return std::string_view(key.value);
  }

  bool decodePathItem(const Node& item, std::string& path, PathPolicy& policy) {
    const std::span<const Ref> entries = doc_.children(item);
    bool hasPath = false;
    for (std::size_t i = 0; i + 1 < entries.size(); i += 2) {
      const Node& key = node(entries[i]);
      const Node& v = node(entries[i + 1]);
      const auto k = keyText(key);
      if (!k) continue;
      if (*k == "path") {
        if (v.kind != Node::Kind::kScalar || isNull(v)) {
          cannotUnmarshal(v, kItemTypeName);
          continue;
        }
        path = v.value;
        hasPath = true;
      } else if (*k == "report") {
        policy.Report = 0;
        if (v.kind != Node::Kind::kSequence) {
          if (!isNull(v)) cannotUnmarshal(v, kListTypeName);
          continue;
        }
        for (const Ref r : doc_.children(v)) {
          const Node& kind = node(r);
          const std::uint32_t bit = kind.kind == Node::Kind::kScalar ? reportBit(kind.value) : 0;
          if (bit == 0) {
            std::string text = "unknown report kind ";
            appendEscaped(text, kind.kind == Node::Kind::kScalar
                                    ? std::string_view(kind.value)
                                    : std::string_view("(not a text)"));
            problem(kind, text + " (read, write, execute, refused or change)");
          }
          policy.Report |= bit;
        }
      } else if (*k == "except") {
        decodeExceptions(v, policy.Except);
      } else {
        std::string text = "unknown key ";
        appendEscaped(text, *k);
        problem(key,
                text + fmt::format(" in a {} item (path, report or except)", kMonitoredFilesKey));
      }
    }
    if (!hasPath)
      problem(item, fmt::format("a {} item that is a mapping has no path", kMonitoredFilesKey));
    return hasPath;
  }

  static std::uint32_t reportBit(std::string_view kind) {
    if (kind == "read") return kReportRead;
    if (kind == "write") return kReportWrite;
    if (kind == "execute") return kReportExecute;
    if (kind == "refused") return kReportRefused;
    if (kind == "change") return kReportChange;
    return 0;
  }

  // A list of exceptions, each a mapping of one of executable, unit, cgroup
  // or user, and refused where it also hides refusals.
  void decodeExceptions(const Node& value, std::vector<AccessException>& out) {
    if (value.kind != Node::Kind::kSequence) {
      if (!isNull(value)) cannotUnmarshal(value, "[]exception");
      return;
    }
    for (const Ref ref : doc_.children(value)) {
      const Node& item = node(ref);
      if (item.kind != Node::Kind::kMapping) {
        problem(item, "an exception is a mapping of one of executable, unit, cgroup or user");
        continue;
      }
      AccessException e;
      int subjects = 0;
      const std::span<const Ref> entries = doc_.children(item);
      for (std::size_t i = 0; i + 1 < entries.size(); i += 2) {
        const Node& key = node(entries[i]);
        const Node& v = node(entries[i + 1]);
        const auto k = keyText(key);
        if (!k) continue;
        std::string* text = *k == "executable" ? &e.Executable
                            : *k == "unit"     ? &e.Unit
                            : *k == "cgroup"   ? &e.Cgroup
                            : *k == "user"     ? &e.User
                                               : nullptr;
        if (text != nullptr) {
          if (v.kind != Node::Kind::kScalar || isNull(v) || v.value.empty()) {
            cannotUnmarshal(v, kItemTypeName);
            continue;
          }
          *text = v.value;
          ++subjects;
        } else if (*k == "refused") {
          decodeBool(v, e.Refused);
        } else {
          std::string t = "unknown key ";
          appendEscaped(t, *k);
          problem(key, t + " in an exception (executable, unit, cgroup, user or refused)");
        }
      }
      if (subjects != 1) {
        problem(item, "an exception names exactly one of executable, unit, cgroup or user");
        continue;
      }
      out.push_back(std::move(e));
    }
  }

  void decodeList(const Node& value, std::vector<std::string>& list) {
    list.clear();
    if (value.kind != Node::Kind::kSequence) {
      if (!isNull(value)) cannotUnmarshal(value, kListTypeName);
      return;
    }
    const std::span<const Ref> items = doc_.children(value);
    list.reserve(items.size());
    for (const Ref ref : items) {
      const Node& item = node(ref);
      if (item.kind != Node::Kind::kScalar) {
        cannotUnmarshal(item, kItemTypeName);
      } else if (!isNull(item)) {
        // Whatever its type, an item is the text written: 0755 stays 0755.
        list.emplace_back(item.value);
      }
    }
  }

  const Document& doc_;
  std::vector<std::string> problems_;
  std::size_t unlisted_ = 0;             // problems past the listed ones
  std::array<bool, kFields> decided_{};  // fields some mapping has claimed
  std::vector<bool> visited_;            // mappings decoded, by node index
  // Where the forms that need any_name were written, and what they are.
  std::vector<std::pair<std::size_t, std::string>> rich_;
  // The problems found inside those forms, as ranges of problems_.
  std::vector<std::pair<std::size_t, std::size_t>> inside_;
};

}  // namespace

Result<Config> loadConfig(const std::string& path) {
  auto bytes = readFile(path, kMaxConfigBytes, "1 MiB");
  if (!bytes) return std::move(bytes).error().wrap("reading config file");
  return decodeConfig(*bytes);
}

Result<Config> decodeConfig(std::string_view bytes) {
  auto doc = yaml::compose(bytes);
  if (!doc) return std::move(doc).error().wrap("parsing config");
  Config config;
  if (auto decoded = Decoder(*doc).decode(config); !decoded) {
    return std::move(decoded).error().wrap("parsing config");
  }
  return config;
}

Result<std::uint32_t> parseUint32(std::string_view s) {
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  std::size_t end = 0;
  while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
  if (end == 0) return Error("expected integer");
  const std::string_view digits = s.substr(0, end);
  std::uint64_t value = 0;
  for (const char c : digits) {
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) {
      return Error(fmt::format("unsigned integer overflow on token {}", digits));
    }
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace fam
