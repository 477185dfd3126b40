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
// direction marks, noncharacters). Printable UTF-8 stays as it is.
std::string quote(std::string_view s);

// Appends text to out for a log line that names it unquoted (the command,
// path and user names of an alert, an ignored user's name, a watched path in
// a fatal line). What could end the line, fake another one, turn the message
// into binary data for the journal or rewrite what a terminal shows goes in
// as \xNN, byte by byte: control bytes (below 0x20, tab and newline
// included, and 0x7f), bytes that are not part of valid UTF-8 (surrogates
// and code points above U+10FFFF among them), and the UTF-8 of the C1
// controls (U+0080 to U+009F), the noncharacters (U+FDD0 to U+FDEF and
// U+xxFFFE, U+xxFFFF in every plane), the line and paragraph separators
// (U+2028, U+2029), the direction marks (U+200E, U+200F, U+061C) and the
// bidirectional embeddings, overrides and isolates (U+202A to U+202E,
// U+2066 to U+2069). Every other byte, valid UTF-8 text included, stays.
// A value that anybody may choose (a command name, an opened path) takes
// Spaces::kEscape: its spaces go in as \x20 too, so that nothing inside it
// can look like the " KEY=" of another field to a reader of the line.
enum class Spaces { kKeep, kEscape };
void appendEscaped(std::string& out, std::string_view text, Spaces spaces = Spaces::kKeep);

}  // namespace fam
