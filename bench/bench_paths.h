// Paths the benchmarks lay out.
#pragma once

#include <sys/stat.h>

#include <string>

namespace fam::bench {

// The directories from dir up to its file system's root, both counted.
inline int directoriesUp(const std::string& dir) {
  struct stat at {};
  if (stat(dir.c_str(), &at) != 0) return 0;
  int n = 1;
  for (std::string up = dir + "/..";; up += "/..") {
    struct stat above {};
    if (stat(up.c_str(), &above) != 0 || above.st_dev != at.st_dev || above.st_ino == at.st_ino) {
      return n;
    }
    at = above;
    ++n;
  }
}

}  // namespace fam::bench
