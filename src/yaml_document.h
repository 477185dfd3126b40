// The YAML layer under config.yaml: the first document of a file composed
// from libyaml's events into a graph of nodes, and the types that the YAML
// core schema gives its scalars. It knows nothing of what the document holds.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace fam::yaml {

// The bytes are not well-formed YAML, or they nest too deep.
inline constexpr ErrorKind kSyntax{"yaml syntax"};

// Collections nested deeper than this end the parse: the graph stays small,
// and so does the parser's work.
inline constexpr std::size_t kMaxDepth = 10000;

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

// Aliases are uses of their anchor's node, so the graph may share nodes and
// hold cycles; merge keys stay keys, for the reader of the graph to apply.
struct Document {
  std::vector<Node> nodes;
  std::optional<Ref> root;  // none for a stream without documents
};

// Composes the first document of bytes. Later documents are never parsed, so
// their faults go unnoticed. Errors read "yaml: line N: <problem>" or "yaml:
// exceeded max depth of 10000" (both kSyntax), or carry ENOMEM.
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
