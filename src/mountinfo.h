// The mount table of /proc/<pid>/mountinfo, read into the few fields the
// checker uses to find a file's other names.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace fam {

// One mount of /proc/self/mountinfo, with its octal escapes undone.
struct Mount {
  int id = 0;
  dev_t device = 0;
  std::string root;        // the mounted directory, within its file system
  std::string mountPoint;  // where it is visible, in this process's root
};

// Parses mountinfo text; lines it cannot read are left out.
std::vector<Mount> parseMountInfo(std::string_view text);

}  // namespace fam
