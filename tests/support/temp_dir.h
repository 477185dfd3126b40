// Scratch directories and files for tests (and the system benchmark).
#pragma once

#include <string>
#include <string_view>

namespace fam::test {

// A fresh directory under /tmp, empty on failure; removed by the caller.
std::string makeTempDir();
// Removes path and everything under it, quietly.
void removeTree(const std::string& path);

// Writes text to path, replacing what was there.
void writeFile(const std::string& path, std::string_view text);

// A fresh directory under /tmp for the life of the object. When it cannot be
// made, the running test fails and path() is empty.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }
  // Writes a file of that name into the directory and returns its path.
  std::string write(std::string_view name, std::string_view bytes) const;

 private:
  std::string path_;
};

}  // namespace fam::test
