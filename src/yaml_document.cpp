#include "yaml_document.h"

#include <fmt/format.h>
#include <yaml.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <utility>

namespace fam::yaml {
namespace {

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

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

Error depthError() {
  return Error(kSyntax, fmt::format("yaml: exceeded max depth of {}", kMaxDepth));
}

// libyaml's scanner does work in proportion to the flow nesting for every
// token, so a file of ten thousand nested brackets costs it a second, and
// one of a million as much before the limit is reached. The bytes of a flow
// collection are therefore read ahead, as soon as its start arrives as an
// event, in a plain form of flow YAML: brackets, braces, commas, words
// (letters, digits, '_' and '/', or printable text in quotes with no
// escapes), and keys written "word: " or alone. Where that form
// goes past the limit, the parser would deliver every start up to the one
// past it without fault, so the depth error comes at once. Anything else
// ends the look-ahead and leaves the limit to the events.
class DeepFlowRun {
 public:
  explicit DeepFlowRun(std::string_view bytes) : bytes_(bytes) {
    // Marks count characters, and a leading byte order mark is not one. A
    // UTF-16 file is left to the events alone.
    if (bytes_.starts_with("\xef\xbb\xbf")) {
      byte_ = 3;
    } else if (bytes_.starts_with("\xfe\xff") || bytes_.starts_with("\xff\xfe")) {
      scanned_ = bytes_.size();
    }
  }

  // Whether the flow collection starting at character index start, inside
  // depth open collections, goes past kMaxDepth in that form.
  bool exceeds(std::size_t start, std::size_t depth) {
    const std::size_t at = byteOf(start);
    // A collection inside one already read ends its look-ahead at the same
    // byte or sooner.
    if (at < scanned_ || at >= bytes_.size() || !opener(bytes_[at])) return false;
    // What each open collection of the run expects next, innermost last.
    enum class Want { kItem, kAfterItem, kKey, kAfterKey, kValue, kAfterValue };
    std::vector<Want> open;
    std::size_t i = at;
    const auto stop = [&] {
      scanned_ = i;
      return false;
    };
    for (;;) {
      while (i < bytes_.size() && blank(bytes_[i])) ++i;
      if (i == bytes_.size()) return stop();
      const char c = bytes_[i];
      if (open.empty()) {
        // The collection's own opener.
      } else if (opener(c)) {
        Want& w = open.back();
        if (w == Want::kItem) {
          w = Want::kAfterItem;
        } else if (w == Want::kKey) {
          w = Want::kAfterKey;
        } else if (w == Want::kValue) {
          w = Want::kAfterValue;
        } else {
          return stop();
        }
      } else {
        Want& w = open.back();
        const bool sequence = w == Want::kItem || w == Want::kAfterItem;
        if (c == ']' || c == '}') {
          if ((c == ']') != sequence) return stop();
          open.pop_back();
          --depth;
          ++i;
          // Past the end of the collection the events can tell the rest.
          if (open.empty()) return stop();
          continue;
        }
        if (c == ',') {
          if (w == Want::kAfterItem) {
            w = Want::kItem;
          } else if (w == Want::kAfterKey || w == Want::kValue || w == Want::kAfterValue) {
            w = Want::kKey;
          } else {
            return stop();
          }
          ++i;
          continue;
        }
        const std::size_t end = wordEnd(i);
        if (end == i) return stop();
        if (w == Want::kItem) {
          w = Want::kAfterItem;
        } else if (w == Want::kValue) {
          w = Want::kAfterValue;
        } else if (w == Want::kKey && end - i <= kShortKey && end + 1 < bytes_.size() &&
                   bytes_[end] == ':' && blank(bytes_[end + 1])) {
          // A key this short, with its colon on its line, is always taken
          // as a key.
          w = Want::kValue;
          i = end + 1;
          continue;
        } else if (w == Want::kKey) {
          // A key with no value; a colon after it must wait for the events.
          w = Want::kAfterKey;
        } else {
          return stop();
        }
        i = end;
        continue;
      }
      open.push_back(c == '[' ? Want::kItem : Want::kKey);
      if (++depth > kMaxDepth) return lookAhead(i, open.size());
      ++i;
    }
  }

 private:
  static constexpr std::size_t kShortKey = 128;

  static bool blank(char c) { return c == ' ' || c == '\n' || c == '\r'; }
  static bool opener(char c) { return c == '[' || c == '{'; }
  static bool wordChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '/';
  }
  // The end of the plain or quoted word at i, or i when there is none. A
  // quoted word holds printable ASCII without escapes or inner quotes.
  std::size_t wordEnd(std::size_t i) const {
    const std::size_t from = i;
    if (bytes_[i] == '"' || bytes_[i] == '\'') {
      const char quote = bytes_[i];
      for (++i; i < bytes_.size() && bytes_[i] != quote; ++i) {
        if (bytes_[i] < 0x20 || bytes_[i] > 0x7e || bytes_[i] == '\\' || bytes_[i] == '"' ||
            bytes_[i] == '\'') {
          return from;
        }
      }
      if (i + 1 >= bytes_.size() || bytes_[i + 1] == '"' || bytes_[i + 1] == '\'') return from;
      return i + 1;
    }
    while (i < bytes_.size() && wordChar(bytes_[i])) ++i;
    return i;
  }

  // Before the parser gets the opener at byte at, the scanner reads on to
  // learn whether it starts a key: up to the first token more than 1024
  // characters further or on a later line. Inside the run's collections it
  // reads brackets, commas, colons and words without fault; a word that
  // ends the reading must end at a bracket, a comma or ": ".
  bool lookAhead(std::size_t at, std::size_t open) {
    bool laterLine = false;
    for (std::size_t i = at + 1; i < bytes_.size();) {
      const char c = bytes_[i];
      if (blank(c)) {
        laterLine = laterLine || c != ' ';
        ++i;
        continue;
      }
      const bool last = laterLine || i - at > std::size_t{2} * 1024;
      if (opener(c)) {
        ++open;
      } else if (c == ']' || c == '}') {
        if (--open == 0) break;
      } else if (c != ',' && c != ':') {
        const std::size_t end = wordEnd(i);
        if (end == i || end == bytes_.size()) break;
        const char next = bytes_[end];
        const bool ends = opener(next) || next == ']' || next == '}' || next == ',' ||
                          (next == ':' && end + 1 < bytes_.size() && blank(bytes_[end + 1]));
        if (last) return ends;
        i = end;
        continue;
      }
      if (last) return true;
      ++i;
    }
    scanned_ = bytes_.size();
    return false;
  }

  // The byte offset of a character index; indexes only grow.
  std::size_t byteOf(std::size_t index) {
    while (char_ < index && byte_ < bytes_.size()) {
      ++byte_;
      while (byte_ < bytes_.size() && (static_cast<unsigned char>(bytes_[byte_]) & 0xC0) == 0x80) {
        ++byte_;
      }
      ++char_;
    }
    return byte_;
  }

  std::string_view bytes_;
  std::size_t char_ = 0;
  std::size_t byte_ = 0;
  std::size_t scanned_ = 0;  // bytes before this were scanned for a run already
};

std::string_view text(const yaml_char_t* s) {
  return s == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(s));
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
  return Error(kSyntax, fmt::format("yaml: {}{}", where, problem));
}

// The anchor and tag tokens that came with an event.
std::size_t decorations(const yaml_event_t& e) {
  const auto count = [](const yaml_char_t* anchor, const yaml_char_t* tag) {
    return std::size_t{anchor != nullptr} + std::size_t{tag != nullptr};
  };
  switch (e.type) {
    case YAML_SCALAR_EVENT:
      return count(e.data.scalar.anchor, e.data.scalar.tag);
    case YAML_SEQUENCE_START_EVENT:
      return count(e.data.sequence_start.anchor, e.data.sequence_start.tag);
    case YAML_MAPPING_START_EVENT:
      return count(e.data.mapping_start.anchor, e.data.mapping_start.tag);
    default:
      return 0;
  }
}

// What a node comes to with its aliases expanded.
struct Expanded {
  std::uint64_t nodes = 0;
  std::uint64_t text = 0;
  Expanded& operator+=(const Expanded& e) {
    nodes += e.nodes;
    text += e.text;
    return *this;
  }
};

// Texts up to this long share chunks of the same size; a longer one gets a
// chunk of its own.
constexpr std::size_t kChunk = std::size_t{64} * 1024;

}  // namespace

std::string_view Document::keep(std::string_view s) {
  if (s.empty()) return {};
  if (s.size() > kChunk / 4) {
    auto& own = chunks_.emplace_back(std::make_unique<char[]>(s.size()));
    std::copy(s.begin(), s.end(), own.get());
    return {own.get(), s.size()};
  }
  if (chunkLeft_ < s.size()) {
    chunkAt_ = chunks_.emplace_back(std::make_unique<char[]>(kChunk)).get();
    chunkLeft_ = kChunk;
  }
  char* at = chunkAt_;
  std::copy(s.begin(), s.end(), at);
  chunkAt_ += s.size();
  chunkLeft_ -= s.size();
  return {at, s.size()};
}

std::string_view Document::keepTag(std::string_view tag) {
  if (tag.empty()) return {};
  auto it = tags_.find(tag);
  if (it == tags_.end()) it = tags_.emplace(tag).first;
  return *it;
}

// Builds the graph from libyaml's events and stops at the first document's
// end, so a later document is never parsed.
Result<Document> compose(std::string_view bytes) {
  // Blanks alone hold no document. libyaml would reject a tab that starts a
  // line even with no token after it, and such a file still says nothing.
  if (bytes.find_first_not_of(" \t\r\n") == std::string_view::npos) return Document{};
  // Node indexes and lines are 32 bits wide; every node takes a byte.
  if (bytes.size() >= UINT32_MAX) return Error::fromErrno(ENOMEM).wrap("yaml");

  Parser parser;
  if (!parser.ok()) return Error::fromErrno(ENOMEM).wrap("yaml");
  yaml_parser_set_input_string(parser.get(), reinterpret_cast<const unsigned char*>(bytes.data()),
                               bytes.size());

  Document doc;
  // What an anchor names, and while that node is complete, what it comes
  // to expanded. An alias to a collection still open (a cycle) counts as
  // the one node it is, since nothing reading the graph follows a cycle
  // around.
  struct Anchor {
    std::uint32_t node = 0;
    bool open = false;
    Expanded size;
  };
  // Collections not yet ended, innermost last: the node, where its children
  // start among the pending uses, whether it is a flow collection, what it
  // comes to expanded so far, and its anchor, if any.
  struct Open {
    std::uint32_t node;
    std::size_t from;
    bool flow;
    Expanded size;
    Anchor* anchor;
  };
  std::vector<Open> open;
  std::vector<Ref> pending;  // the children of the open collections, in order
  std::size_t flowOpen = 0;
  std::size_t blockOpen = 0;
  std::uint64_t flowWork = 0;
  DeepFlowRun deepRun(bytes);
  std::map<std::string, Anchor, std::less<>> anchors;
  // The document so far, every alias counted as a copy of what it names:
  // each node and each text is counted as it arrives, an alias with the
  // size its node has reached, so the sum never runs past a bound unseen.
  Expanded total;
  const auto tooLarge = [&](std::uint32_t line) -> std::optional<Error> {
    if (total.nodes > kMaxNodes) {
      return Error(kSyntax, fmt::format("yaml: line {}: too large with aliases expanded: more "
                                        "than {} nodes",
                                        line, kMaxNodes));
    }
    if (total.text > kMaxText) {
      return Error(kSyntax, fmt::format("yaml: line {}: too large with aliases expanded: more "
                                        "than {} bytes of text",
                                        line, kMaxText));
    }
    return std::nullopt;
  };
  // A complete child of the innermost open collection, or the root.
  const auto count = [&](const Expanded& size) {
    total += size;
    if (!open.empty()) open.back().size += size;
  };

  const auto attach = [&](Ref ref) {
    if (open.empty()) {
      doc.root = ref;
    } else {
      pending.push_back(ref);
    }
  };
  // Anchors are registered when their node starts, so an alias inside the
  // node refers to it: the graph may have cycles, which decoding tolerates
  // because it never descends further than list items.
  const auto add = [&](Node::Kind kind, std::uint32_t line, const yaml_char_t* anchor,
                       const yaml_char_t* tag) {
    const auto index = static_cast<std::uint32_t>(doc.nodes.size());
    Node& node = doc.nodes.emplace_back();
    node.kind = kind;
    node.line = line;
    node.tag = doc.keepTag(text(tag));
    Anchor* named = nullptr;
    if (anchor != nullptr) {
      named = &anchors.insert_or_assign(std::string(text(anchor)), Anchor{index, true, {}})
                   .first->second;
    }
    attach(Ref{index, line});
    return std::pair{index, named};
  };
  // Opens a sequence or mapping from its start event; false when it would be
  // one level too deep for its kind.
  const auto startCollection = [&](Node::Kind kind, const auto& start, auto flowStyle,
                                   std::size_t index, std::uint32_t line) {
    const bool flow = start.style == flowStyle;
    if (flow ? flowOpen >= kMaxDepth || deepRun.exceeds(index, flowOpen) : blockOpen >= kMaxDepth) {
      return false;
    }
    const auto [node, named] = add(kind, line, start.anchor, start.tag);
    total.nodes += 1;
    open.push_back(Open{node, pending.size(), flow, Expanded{1, 0}, named});
    ++(flow ? flowOpen : blockOpen);
    return true;
  };
  // Its children become one run of the document's uses.
  const auto endCollection = [&] {
    const Open o = open.back();
    open.pop_back();
    --(o.flow ? flowOpen : blockOpen);
    // An anchor given again inside the collection names that later node.
    if (o.anchor != nullptr && o.anchor->node == o.node) {
      o.anchor->open = false;
      o.anchor->size = o.size;
    }
    // Its nodes and texts are in the total already.
    if (!open.empty()) open.back().size += o.size;
    Node& node = doc.nodes[o.node];
    node.first = static_cast<std::uint32_t>(doc.uses.size());
    node.count = static_cast<std::uint32_t>(pending.size() - o.from);
    doc.uses.insert(doc.uses.end(), pending.begin() + static_cast<std::ptrdiff_t>(o.from),
                    pending.end());
    pending.resize(o.from);
  };

  for (;;) {
    Event event;
    if (yaml_parser_parse(parser.get(), event.get()) == 0) return syntaxError(*parser.get(), bytes);
    const auto line = static_cast<std::uint32_t>(event->start_mark.line + 1);
    // What the scanner has done for this event, as it grows with the flow
    // nesting; the scanner runs ahead of the events by a bounded stretch.
    flowWork += flowOpen * (3 + decorations(*event.get()));
    if (flowWork > kMaxFlowWork) {
      return Error(kSyntax, fmt::format("yaml: line {}: too much inside deep flow collections: "
                                        "reading it would take more than {} steps",
                                        line, kMaxFlowWork));
    }
    switch (event->type) {
      case YAML_STREAM_END_EVENT:
      case YAML_DOCUMENT_END_EVENT:
        return doc;
      case YAML_ALIAS_EVENT: {
        const auto it = anchors.find(text(event->data.alias.anchor));
        if (it == anchors.end()) {
          return Error(kSyntax, fmt::format("yaml: line {}: found undefined alias '{}'", line,
                                            text(event->data.alias.anchor)));
        }
        const Anchor& named = it->second;
        attach(Ref{named.node, line});
        count(named.open ? Expanded{1, 0} : named.size);
        if (auto error = tooLarge(line)) return std::move(*error);
        break;
      }
      case YAML_SCALAR_EVENT: {
        const auto& sc = event->data.scalar;
        const auto [index, named] = add(Node::Kind::kScalar, line, sc.anchor, sc.tag);
        Node& node = doc.nodes[index];
        // The length, not strlen: a "\0" escape puts a NUL into the value.
        node.value = doc.keep(std::string_view(reinterpret_cast<const char*>(sc.value), sc.length));
        node.resolvable = sc.tag == nullptr && sc.plain_implicit != 0;
        const Expanded size{1, sc.length};
        if (named != nullptr) *named = Anchor{index, false, size};
        count(size);
        if (auto error = tooLarge(line)) return std::move(*error);
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
        if (!startCollection(Node::Kind::kSequence, event->data.sequence_start,
                             YAML_FLOW_SEQUENCE_STYLE, event->start_mark.index, line)) {
          return depthError();
        }
        if (auto error = tooLarge(line)) return std::move(*error);
        break;
      case YAML_MAPPING_START_EVENT:
        if (!startCollection(Node::Kind::kMapping, event->data.mapping_start,
                             YAML_FLOW_MAPPING_STYLE, event->start_mark.index, line)) {
          return depthError();
        }
        if (auto error = tooLarge(line)) return std::move(*error);
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        endCollection();
        break;
      default:  // stream and document starts
        break;
    }
  }
}

// --- Resolving scalar types, for null detection and for messages --------

namespace {

bool oneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), s) != words.end();
}

bool isNullText(std::string_view s) { return oneOf(s, {"", "~", "null", "Null", "NULL"}); }

// Whether s is an integer: decimal, octal with a leading 0 or 0o,
// hexadecimal with 0x, binary with 0b, optionally signed, and within 64 bits
// (up to 2^64-1 unsigned, from -2^63 to 2^63-1 signed).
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

// The core tag of an untagged plain scalar: what a user sees as 0755 is an
// int. Booleans are those of the YAML 1.2 core schema, true and false in
// three spellings each; yes, no, on, off, y and n are words. Numbers take
// the wider forms users write (0755, 0o17, 0b101, 1_000, +12) and
// timestamps are dates, so a message names them as what they look like.
std::string_view resolvePlain(std::string_view s) {
  if (isNullText(s)) return "!!null";
  if (oneOf(s, {"true", "True", "TRUE", "false", "False", "FALSE"})) return "!!bool";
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

// Whether tag is the core schema's tag of that name, "tag:yaml.org,2002:null"
// for "null".
bool isCoreTag(std::string_view tag, std::string_view name) {
  return tag.starts_with(kCoreTagPrefix) && tag.substr(kCoreTagPrefix.size()) == name;
}

std::string shortTag(std::string_view tag) {
  if (tag.starts_with(kCoreTagPrefix))
    return fmt::format("!!{}", tag.substr(kCoreTagPrefix.size()));
  return std::string(tag);
}

}  // namespace

bool isNull(const Node& n) {
  if (n.kind != Node::Kind::kScalar) return false;
  if (n.resolvable) return isNullText(n.value);
  return isCoreTag(n.tag, "null");
}

bool isMergeKey(const Node& key) {
  if (key.kind != Node::Kind::kScalar || key.value != "<<") return false;
  return key.resolvable || isCoreTag(key.tag, "merge");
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

}  // namespace fam::yaml
