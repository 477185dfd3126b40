#include "config.h"

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <span>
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
    if (field.list != nullptr) {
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
