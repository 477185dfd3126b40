#include "quote.h"

#include <fmt/format.h>

namespace fam {
namespace {

void appendRune(std::string& out, char escape, std::uint32_t rune, int digits) {
  fmt::format_to(std::back_inserter(out), "\\{}{:0{}x}", escape, rune, digits);
}

// Noncharacters: U+FDD0 to U+FDEF, and the last two code points of every
// plane. Valid UTF-8, yet the journal's printable check refuses them.
bool isNoncharacter(std::uint32_t r) {
  return (r >= 0xFDD0 && r <= 0xFDEF) || (r & 0xFFFE) == 0xFFFE;
}

// Whether a code point is printable as Unicode defines it, short of full
// Unicode tables: controls, spaces other than ' ', format characters (such
// as direction marks), private use and non-characters are not. Unassigned
// code points pass as printable.
bool isPrintable(std::uint32_t r) {
  if (r <= 0xA0 || r == 0xAD || r == 0x061C || r == 0x1680 || r == 0x180E || r == 0x3000 ||
      r == 0xFEFF) {
    return false;
  }
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x206F) || (r >= 0xE000 && r <= 0xF8FF) ||
      (r >= 0xFFF9 && r <= 0xFFFB) || (r >= 0xE0000 && r <= 0xE007F) || r >= 0xF0000) {
    return false;
  }
  return !isNoncharacter(r);
}

// Code points that are valid UTF-8 and still must not reach a log line as
// they are: the C1 controls and the noncharacters make the journal store the
// whole message as binary data; a C1 CSI starts a terminal's escape
// sequence; the line and paragraph separators end a line for some readers;
// the direction marks, embeddings, overrides and isolates turn what follows
// around or hide where a name ends.
bool hidesText(std::uint32_t r) {
  return (r >= 0x80 && r <= 0x9F) || isNoncharacter(r) || r == 0x061C || r == 0x200E ||
         r == 0x200F || r == 0x2028 || r == 0x2029 || (r >= 0x202A && r <= 0x202E) ||
         (r >= 0x2066 && r <= 0x2069);
}

}  // namespace

std::size_t decodeUtf8(std::string_view s, std::uint32_t& rune) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len;
  std::uint32_t min;
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, min = 0x10000, rune = b0 & 0x07u;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, min = 0x800, rune = b0 & 0x0Fu;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, min = 0x80, rune = b0 & 0x1Fu;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    rune = rune << 6 | (b & 0x3Fu);
  }
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return len;
}

// s in double quotes with C-style escapes, so that a key with a tab or a NUL
// in it is still readable on one log line.
std::string quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      switch (c) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '"':
          out += "\\\"";
          break;
        default:
          if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
          } else {
            appendRune(out, 'x', c, 2);
          }
      }
      s.remove_prefix(1);
      continue;
    }
    std::uint32_t rune = 0;
    const std::size_t len = decodeUtf8(s, rune);
    if (len == 0) {
      appendRune(out, 'x', c, 2);
      s.remove_prefix(1);
    } else if (isPrintable(rune)) {
      out.append(s.substr(0, len));
      s.remove_prefix(len);
    } else {
      appendRune(out, rune < 0x10000 ? 'u' : 'U', rune, rune < 0x10000 ? 4 : 8);
      s.remove_prefix(len);
    }
  }
  out += '"';
  return out;
}

void appendEscaped(std::string& out, std::string_view text, Spaces spaces) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Runs of bytes that stay, the whole text as a rule, go in with one
  // append; printable ASCII needs no decoding.
  std::size_t run = 0;
  std::size_t i = 0;
  const unsigned char lowest = spaces == Spaces::kEscape ? 0x21 : 0x20;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= lowest && b < 0x7f) {
      ++i;
      continue;
    }
    std::size_t escaped = 1;
    if (b >= 0x80) {
      std::uint32_t rune = 0;
      const std::size_t len = decodeUtf8(text.substr(i), rune);
      if (len != 0 && !hidesText(rune)) {
        i += len;
        continue;
      }
      if (len != 0) escaped = len;
    }
    out.append(text.substr(run, i - run));
    for (const std::size_t end = i + escaped; i < end; ++i) {
      const auto e = static_cast<unsigned char>(text[i]);
      out.append({'\\', 'x', kHex[e >> 4], kHex[e & 0xf]});
    }
    run = i;
  }
  out.append(text.substr(run));
}

}  // namespace fam
