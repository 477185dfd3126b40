#include "mountinfo.h"

#include <sys/sysmacros.h>

#include <algorithm>
#include <climits>
#include <cstddef>

namespace fam {
namespace {

// mountinfo writes blank, tab, line break and backslash in paths as \ooo.
std::string unescapeOctal(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<std::string_view> splitBlanks(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t end = std::min(line.find(' ', at), line.size());
    if (end > at) fields.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return fields;
}

bool parseNumber(std::string_view s, unsigned long& out) {
  if (s.empty()) return false;
  out = 0;
  for (const char c : s) {
    if (c < '0' || c > '9' || out > (ULONG_MAX - 9) / 10) return false;
    out = out * 10 + static_cast<unsigned long>(c - '0');
  }
  return true;
}

}  // namespace

std::vector<Mount> parseMountInfo(std::string_view text) {
  std::vector<Mount> mounts;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const auto fields = splitBlanks(text.substr(at, end - at));
    at = end + 1;
    if (fields.size() < 5) continue;
    unsigned long id = 0;
    unsigned long major = 0;
    unsigned long minor = 0;
    const std::size_t colon = fields[2].find(':');
    if (!parseNumber(fields[0], id) || colon == std::string_view::npos ||
        !parseNumber(fields[2].substr(0, colon), major) ||
        !parseNumber(fields[2].substr(colon + 1), minor) || id > INT_MAX) {
      continue;
    }
    mounts.push_back(Mount{static_cast<int>(id),
                           makedev(static_cast<unsigned>(major), static_cast<unsigned>(minor)),
                           unescapeOctal(fields[3]), unescapeOctal(fields[4])});
  }
  return mounts;
}

}  // namespace fam
