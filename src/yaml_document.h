// The YAML layer under config.yaml: the first document of a file composed
// from libyaml's events into a graph of nodes, and the types that the YAML
// core schema gives its scalars. It knows nothing of what the document holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace fam::yaml {

// The bytes are not well-formed YAML, or they nest too deep.
inline constexpr ErrorKind kSyntax{"yaml syntax"};

// Flow collections ([...], {...}) nested deeper than this end the parse, and
// so do block collections nested deeper: the two are counted apart. The graph
// stays small, and so does the parser's work.
inline constexpr std::size_t kMaxDepth = 10000;

// libyaml's scanner does work in proportion to the flow nesting for every
// token. An event stands for at most three tokens of its own and of the
// punctuation around it (the item, a comma, a key or value indicator), and
// one more for each anchor or tag it carries; each such token counts once
// for every flow collection open around it. Past this many steps the parse
// ends. Ten thousand nested lists take some 300 million, a configuration as
// people write one a few thousand.
inline constexpr std::uint64_t kMaxFlowWork = 350'000'000;

// Aliases share nodes in the graph, but whoever reads it meets an aliased
// node again at each alias, with everything inside it. Counted that way,
// every alias as a copy of all it names (nested aliases within it included),
// a document may hold at most this many nodes and this many bytes of scalar
// text; past either the parse ends. Without aliases a document holds at most
// about one node for each of its bytes, and as much text in UTF-8 (half as
// much again from UTF-16), so a file of 1 MiB reaches neither bound alone.
inline constexpr std::uint64_t kMaxNodes = std::uint64_t{3} << 19;  // 1,572,864
inline constexpr std::uint64_t kMaxText = std::uint64_t{3} << 19;

// A use of a node: the node itself, and the line where it is used, which for
// an alias is the alias's line, not the anchor's.
struct Ref {
  std::uint32_t node;
  std::uint32_t line;
};

// Texts are views of the document's own storage; a collection's items are a
// run of the document's uses, in order.
struct Node {
  enum class Kind : std::uint8_t { kScalar, kSequence, kMapping };
  Kind kind = Kind::kScalar;
  // An untagged plain scalar: its type comes from its text (0755 is an int).
  bool resolvable = false;
  std::uint32_t line = 0;  // counted from 1
  std::string_view tag;    // as libyaml expanded it; empty when the node has none
  std::string_view value;
  std::uint32_t first = 0;  // the first of its children in Document::uses
  std::uint32_t count = 0;  // sequence items; mapping keys and values alternate
};

// Aliases are uses of their anchor's node, so the graph may share nodes and
// hold cycles; merge keys stay keys, for the reader of the graph to apply.
// Nodes live in a deque and texts in chunks, so that neither is copied as
// the graph grows: a megabyte of one-letter items stays some 50 bytes each.
class Document {
 public:
  Document() = default;
  Document(Document&&) = default;
  Document& operator=(Document&&) = default;

  std::deque<Node> nodes;
  std::vector<Ref> uses;
  std::optional<Ref> root;  // none for a stream without documents

  const Node& node(Ref ref) const { return nodes[ref.node]; }
  std::span<const Ref> children(const Node& n) const {
    return std::span<const Ref>(uses).subspan(n.first, n.count);
  }
  // A copy of text that lives as long as the document.
  std::string_view keep(std::string_view s);
  // The same for a tag, of which a document holds few distinct ones.
  std::string_view keepTag(std::string_view tag);

 private:
  std::vector<std::unique_ptr<char[]>> chunks_;
  std::size_t chunkLeft_ = 0;
  char* chunkAt_ = nullptr;
  std::set<std::string, std::less<>> tags_;
};

// Composes the first document of bytes. Later documents are never parsed, so
// their faults go unnoticed. Errors read "yaml: line N: <problem>", "yaml:
// exceeded max depth of 10000", "yaml: line N: too much inside deep flow
// collections: ..." or "yaml: line N: too large with aliases expanded: ..."
// (all kSyntax), or carry ENOMEM.
Result<Document> compose(std::string_view bytes);

// Whether a node is null: a plain scalar that reads as null (empty, ~, null)
// or a scalar tagged !!null.
bool isNull(const Node& n);

// A merge key: the plain scalar << (or one tagged !!merge) whose value's
// mappings are merged into the mapping that holds it.
bool isMergeKey(const Node& key);

// The tag a message names for a node, core tags in their short form:
// "!!int" for a plain 0755, "!!seq", "!!map", or the node's own tag.
std::string messageTag(const Node& n);

}  // namespace fam::yaml
