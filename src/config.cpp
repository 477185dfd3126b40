#include "config.h"

#include <fmt/format.h>
#include <unistd.h>
#include <yaml.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "fd.h"
#include "quote.h"
#include "read_file.h"

namespace fam {
namespace {

// Target type names for "cannot unmarshal ... into %s": Go-like spellings,
// because the messages follow the shape YAML users know from go-yaml, and
// they stay the same whatever the C++ types behind them are.
constexpr std::string_view kConfigTypeName = "fam::Config";
constexpr std::string_view kListTypeName = "[]string";
constexpr std::string_view kItemTypeName = "string";

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

// --- Composing the first document into nodes -----------------------------

// A use of a node: the node itself, and the line where it is used, which for
// an alias is the alias's line, not the anchor's.
struct Ref {
  std::size_t node;
  std::size_t line;
};

struct Node {
  enum class Kind { kScalar, kSequence, kMapping };
  Kind kind = Kind::kScalar;
  std::size_t line = 0;  // counted from 1
  std::string tag;       // as libyaml expanded it; empty when the node has none
  std::string value;
  // An untagged plain scalar: its type comes from its text (0755 is an int).
  bool resolvable = false;
  std::vector<Ref> children;  // sequence items; mapping keys and values alternate
};

struct Document {
  std::vector<Node> nodes;
  std::optional<Ref> root;  // none for a stream without documents
};

// Owns one initialised libyaml parser.
class Parser {
 public:
  Parser() : ok_(yaml_parser_initialize(&p_) != 0) {}
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
  ~Parser() {
    if (ok_) yaml_parser_delete(&p_);
  }
  bool ok() const { return ok_; }
  yaml_parser_t* get() { return &p_; }

 private:
  yaml_parser_t p_{};
  bool ok_;
};

class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() { yaml_event_delete(&e_); }
  yaml_event_t* operator->() { return &e_; }
  yaml_event_t* get() { return &e_; }

 private:
  yaml_event_t e_{};
};

std::string text(const yaml_char_t* s) {
  return s == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(s));
}

Error syntaxError(const yaml_parser_t& p, std::string_view bytes) {
  if (p.error == YAML_MEMORY_ERROR) return Error::fromErrno(ENOMEM).wrap("yaml");
  std::string where;
  if (p.error == YAML_READER_ERROR) {
    // The reader knows only the byte offset of a bad encoding.
    const std::size_t end = std::min(p.problem_offset, bytes.size());
    const auto breaks =
        std::count(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(end), '\n');
    where = fmt::format("line {}: ", breaks + 1);
  } else if (p.error == YAML_SCANNER_ERROR || p.error == YAML_PARSER_ERROR) {
    where = fmt::format("line {}: ", p.problem_mark.line + 1);
  }
  const char* problem = p.problem != nullptr ? p.problem : "unknown problem parsing YAML content";
  return Error(kConfigSyntax, fmt::format("yaml: {}{}", where, problem));
}

// Builds the node graph of the first document from libyaml's events. Later
// documents are never parsed, so their faults go unnoticed.
Result<Document> compose(std::string_view bytes) {
  // Blanks alone hold no document. libyaml would reject a tab that starts a
  // line even with no token after it, and such a file still says nothing.
  if (bytes.find_first_not_of(" \t\r\n") == std::string_view::npos) return Document{};

  Parser parser;
  if (!parser.ok()) return Error::fromErrno(ENOMEM).wrap("yaml");
  yaml_parser_set_input_string(parser.get(), reinterpret_cast<const unsigned char*>(bytes.data()),
                               bytes.size());

  Document doc;
  std::vector<std::size_t> open;  // collections not yet ended, innermost last
  std::map<std::string, std::size_t, std::less<>> anchors;

  const auto attach = [&](Ref ref) {
    if (open.empty()) {
      doc.root = ref;
    } else {
      doc.nodes[open.back()].children.push_back(ref);
    }
  };
  // Anchors are registered when their node starts, so an alias inside the
  // node refers to it: the graph may have cycles, which decoding tolerates
  // because it never descends further than list items.
  const auto add = [&](Node::Kind kind, std::size_t line, const yaml_char_t* anchor,
                       const yaml_char_t* tag) {
    const std::size_t index = doc.nodes.size();
    Node& node = doc.nodes.emplace_back();
    node.kind = kind;
    node.line = line;
    node.tag = text(tag);
    if (anchor != nullptr) anchors.insert_or_assign(text(anchor), index);
    attach(Ref{index, line});
    return index;
  };

  for (;;) {
    Event event;
    if (yaml_parser_parse(parser.get(), event.get()) == 0) return syntaxError(*parser.get(), bytes);
    const std::size_t line = event->start_mark.line + 1;
    switch (event->type) {
      case YAML_STREAM_END_EVENT:
      case YAML_DOCUMENT_END_EVENT:
        return doc;
      case YAML_ALIAS_EVENT: {
        const auto it = anchors.find(text(event->data.alias.anchor));
        if (it == anchors.end()) {
          return Error(kConfigSyntax, fmt::format("yaml: line {}: found undefined alias '{}'", line,
                                                  text(event->data.alias.anchor)));
        }
        attach(Ref{it->second, line});
        break;
      }
      case YAML_SCALAR_EVENT: {
        const auto& s = event->data.scalar;
        const std::size_t index = add(Node::Kind::kScalar, line, s.anchor, s.tag);
        Node& node = doc.nodes[index];
        // The length, not strlen: a "\0" escape puts a NUL into the value.
        node.value.assign(reinterpret_cast<const char*>(s.value), s.length);
        node.resolvable = s.tag == nullptr && s.plain_implicit != 0;
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
        open.push_back(add(Node::Kind::kSequence, line, event->data.sequence_start.anchor,
                           event->data.sequence_start.tag));
        break;
      case YAML_MAPPING_START_EVENT:
        open.push_back(add(Node::Kind::kMapping, line, event->data.mapping_start.anchor,
                           event->data.mapping_start.tag));
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        open.pop_back();
        break;
      default:  // stream and document starts
        break;
    }
  }
}

// --- Resolving scalar types, for null detection and for messages --------

bool oneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), s) != words.end();
}

bool isNullText(std::string_view s) { return oneOf(s, {"", "~", "null", "Null", "NULL"}); }

bool isNull(const Node& n) {
  if (n.kind != Node::Kind::kScalar) return false;
  if (n.resolvable) return isNullText(n.value);
  return n.tag == "tag:yaml.org,2002:null";
}

// Whether s is an integer as Go's strconv.ParseInt/ParseUint with base 0
// would take it: decimal, 0-octal, 0o, 0x, 0b, within 64 bits.
bool isInt(std::string_view s) {
  char sign = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    sign = s[0];
    s.remove_prefix(1);
  }
  unsigned base = 10;
  if (s.size() > 1 && s[0] == '0') {
    switch (s[1]) {
      case 'x':
      case 'X':
        base = 16, s.remove_prefix(2);
        break;
      case 'o':
      case 'O':
        base = 8, s.remove_prefix(2);
        break;
      case 'b':
      case 'B':
        base = 2, s.remove_prefix(2);
        break;
      default:
        base = 8, s.remove_prefix(1);
    }
  }
  if (s.empty()) return false;
  std::uint64_t magnitude = 0;
  for (const char c : s) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    if (digit >= base) return false;
    if (magnitude > (UINT64_MAX - digit) / base) return false;
    magnitude = magnitude * base + digit;
  }
  if (sign == '-') return magnitude <= std::uint64_t{1} << 63;
  if (sign == '+') return magnitude < std::uint64_t{1} << 63;
  return true;
}

// A left-to-right reader for the number and date forms below. std::regex
// would do, but libstdc++ matches by recursion, one level per character, and
// a long plain scalar in config.yaml would overflow the stack.
class Scan {
 public:
  explicit Scan(std::string_view s) : s_(s) {}
  bool done() const { return i_ == s_.size(); }
  bool take(char c) {
    if (done() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  bool takeAny(std::string_view set) {
    if (done() || set.find(s_[i_]) == std::string_view::npos) return false;
    ++i_;
    return true;
  }
  // The run of decimal digits here, however long.
  std::string_view digits() {
    const std::size_t start = i_;
    while (!done() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return s_.substr(start, i_ - start);
  }
  // A run of min to max digits, not followed by another digit.
  std::optional<int> number(std::size_t min, std::size_t max) {
    const std::string_view d = digits();
    if (d.size() < min || d.size() > max) return std::nullopt;
    int v = 0;
    for (const char c : d) v = v * 10 + (c - '0');
    return v;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool isFloat(std::string_view s) {
  Scan in(s);
  in.takeAny("+-");
  if (in.take('.')) {
    if (in.digits().empty()) return false;
  } else {
    if (in.digits().empty()) return false;
    if (in.take('.')) in.digits();
  }
  if (in.takeAny("eE")) {
    in.takeAny("+-");
    if (in.digits().empty()) return false;
  }
  return in.done();
}

bool isLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// YAML 1.1 timestamps, with the date checked so that 2001-02-30 stays a word:
// [0-9]{4}-[0-9]{1,2}-[0-9]{1,2}, then optionally ([Tt]|[ \t]+), the time
// [0-9]{1,2}:[0-9]{2}:[0-9]{2}, a fraction (\.[0-9]*)? and a zone
// ([ \t]*Z|[-+][0-9]{1,2}(:[0-9]{2})?)?.
bool isTimestamp(std::string_view s) {
  Scan in(s);
  const auto year = in.number(4, 4);
  if (!year || !in.take('-')) return false;
  const auto month = in.number(1, 2);
  if (!month || !in.take('-')) return false;
  const auto day = in.number(1, 2);
  if (!day) return false;
  if (!in.done()) {
    if (!in.takeAny("Tt")) {
      if (!in.takeAny(" \t")) return false;
      while (in.takeAny(" \t")) {
      }
    }
    if (!in.number(1, 2) || !in.take(':') || !in.number(2, 2) || !in.take(':') ||
        !in.number(2, 2)) {
      return false;
    }
    if (in.take('.')) in.digits();
    if (in.takeAny("+-")) {
      if (!in.number(1, 2)) return false;
      if (in.take(':') && !in.number(2, 2)) return false;
    } else if (!in.done()) {
      while (in.takeAny(" \t")) {
      }
      if (!in.take('Z')) return false;
    }
    if (!in.done()) return false;
  }
  static constexpr std::array<int, 12> kDays = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (*month < 1 || *month > 12 || *day < 1 || *day > kDays[static_cast<std::size_t>(*month - 1)]) {
    return false;
  }
  return !(*month == 2 && *day == 29 && !isLeapYear(*year));
}

// The core tag of an untagged plain scalar, by the YAML 1.1 rules that
// go-yaml v2 applies: what a user sees as 0755 is an int, yes a bool.
std::string_view resolvePlain(std::string_view s) {
  if (isNullText(s)) return "!!null";
  if (oneOf(s,
            {"y",    "Y",    "yes",   "Yes",   "YES",   "n",  "N",  "no", "No",  "NO",  "true",
             "True", "TRUE", "false", "False", "FALSE", "on", "On", "ON", "off", "Off", "OFF"})) {
    return "!!bool";
  }
  if (oneOf(s, {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF",
                ".nan", ".NaN", ".NAN"})) {
    return "!!float";
  }
  if (s == "<<") return "!!merge";
  const char first = s[0];
  const bool digit = first >= '0' && first <= '9';
  if (!digit && first != '+' && first != '-' && first != '.') return "!!str";

  // Digit separators: 1_000 is 1000.
  std::string plain(s);
  std::erase(plain, '_');
  if (isInt(plain)) return "!!int";
  if (isFloat(plain)) return "!!float";
  if (digit && isTimestamp(s)) return "!!timestamp";
  return "!!str";
}

std::string shortTag(std::string_view tag) {
  if (tag.starts_with(kCoreTagPrefix))
    return fmt::format("!!{}", tag.substr(kCoreTagPrefix.size()));
  return std::string(tag);
}

// The tag a message names for a node. An explicit tag wins, except the
// non-specific "!", which YAML defines as the kind's plain type.
std::string messageTag(const Node& n) {
  switch (n.kind) {
    case Node::Kind::kSequence:
      return "!!seq";
    case Node::Kind::kMapping:
      return "!!map";
    case Node::Kind::kScalar:
      break;
  }
  if (n.resolvable) return std::string(resolvePlain(n.value));
  if (n.tag.empty() || n.tag == "!") return "!!str";
  return shortTag(n.tag);
}

// --- Messages -----------------------------------------------------------

// --- Decoding the nodes into the record ---------------------------------

// Decodes what it can and collects every problem, in document order; the
// caller discards the record when there is any.
class Decoder {
 public:
  explicit Decoder(const Document& doc) : doc_(doc) {}

  Status decode(Config& config) {
    if (doc_.root) decodeRoot(*doc_.root, config);
    if (problems_.empty()) return {};
    std::string text = "yaml: unmarshal errors:";
    for (const std::string& p : problems_) text.append("\n  ").append(p);
    return Error(kConfigDecoding, std::move(text));
  }

 private:
  const Node& node(Ref ref) const { return doc_.nodes[ref.node]; }

  void cannotUnmarshal(const Node& n, std::string_view into) {
    std::string value;
    if (n.kind == Node::Kind::kScalar) {
      const std::string_view v = n.value;
      value = v.size() > 10 ? fmt::format(" `{}...`", v.substr(0, 7)) : fmt::format(" `{}`", v);
    }
    problems_.push_back(
        fmt::format("line {}: cannot unmarshal {}{} into {}", n.line, messageTag(n), value, into));
  }

  void decodeRoot(Ref root, Config& config) {
    const Node& n = node(root);
    if (n.kind == Node::Kind::kMapping) {
      decodeFields(n, config);
    } else if (!isNull(n)) {
      cannotUnmarshal(n, kConfigTypeName);
    }
  }

  void decodeFields(const Node& mapping, Config& config) {
    std::map<std::string_view, std::size_t> firstUse;  // key text to line
    for (std::size_t i = 0; i + 1 < mapping.children.size(); i += 2) {
      const Ref keyRef = mapping.children[i];
      const Node& key = node(keyRef);
      // Keys that are lists or mappings name no field; nothing to match.
      if (key.kind != Node::Kind::kScalar) continue;
      const auto [first, fresh] = firstUse.emplace(key.value, keyRef.line);
      if (!fresh) {
        problems_.push_back(fmt::format("line {}: mapping key {} already defined at line {}",
                                        keyRef.line, quote(key.value), first->second));
      }
      if (std::vector<std::string>* field = fieldFor(key.value, config)) {
        decodeList(node(mapping.children[i + 1]), *field);
      }
    }
  }

  static std::vector<std::string>* fieldFor(std::string_view key, Config& config) {
    if (key == "monitored_files") return &config.MonitoredFiles;
    if (key == "ignore_actions") return &config.IgnoreActions;
    if (key == "ignore_users") return &config.IgnoreUsers;
    return nullptr;
  }

  void decodeList(const Node& value, std::vector<std::string>& list) {
    list.clear();
    if (value.kind != Node::Kind::kSequence) {
      if (!isNull(value)) cannotUnmarshal(value, kListTypeName);
      return;
    }
    for (const Ref ref : value.children) {
      const Node& item = node(ref);
      if (item.kind != Node::Kind::kScalar) {
        cannotUnmarshal(item, kItemTypeName);
      } else if (!isNull(item)) {
        // Whatever its type, an item is the text written: 0755 stays 0755.
        list.push_back(item.value);
      }
    }
  }

  const Document& doc_;
  std::vector<std::string> problems_;
};

}  // namespace

Result<Config> loadConfig(const std::string& path) {
  auto bytes = readFile(path);
  if (!bytes) return std::move(bytes).error().wrap("reading config file");
  return decodeConfig(*bytes);
}

Result<Config> decodeConfig(std::string_view bytes) {
  auto doc = compose(bytes);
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
