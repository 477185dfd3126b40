// Texts in double quotes with escapes, for messages that name a path, a key
// or an entry: one line each, however odd the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fam {

// Decodes one UTF-8 sequence at the start of s into rune and returns its
// length, or 0 when the bytes are not valid UTF-8.
std::size_t decodeUtf8(std::string_view s, std::uint32_t& rune);

// s in double quotes with backslash escapes: \n, \t, \", \\ and the like,
// \xNN for other ASCII controls and for bytes that are not valid UTF-8,
// \uNNNN (or \UNNNNNNNN) for code points that are not printable as Unicode
// defines it (controls, format characters, line and paragraph separators,
// direction marks). Printable UTF-8 stays as it is.
std::string quote(std::string_view s);

}  // namespace fam
