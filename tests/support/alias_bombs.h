// config.yaml texts that aliases make far larger expanded than written.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <string>

namespace fam::test {

// n aliases of anchor, a flow list's items: "*p,*p,*p".
inline std::string aliases(std::size_t n, const std::string& anchor) {
  std::string s;
  s.reserve(n * (anchor.size() + 2));
  for (std::size_t i = 0; i < n; ++i) s += (i == 0 ? "*" : ",*") + anchor;
  return s;
}

// One path given by n aliases in monitored_files, on line 2.
inline std::string aliasedPath(const std::string& path, std::size_t n) {
  return "a: &p " + path + "\nmonitored_files: [" + aliases(n, "p") + "]\n";
}

// The path of 60,000 bytes given 320,000 times: under 1 MiB written, 19 GB
// expanded.
inline std::string longAliasedPath() { return aliasedPath("/" + std::string(60000, 'x'), 320000); }

// Ten x's, then nine lists each of ten aliases of the one before: a billion
// x's expanded, in some 300 bytes. The list of a million is on line 7.
inline std::string nestedAliases() {
  std::string s = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 9; ++i) {
    s += fmt::format("l{}: &l{} [{}]\n", i, i, aliases(10, fmt::format("l{}", i - 1)));
  }
  return s + "monitored_files: *l9\n";
}

}  // namespace fam::test
