#include "temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "error.h"

namespace fam::test {

std::string makeTempDir() {
  char tmpl[] = "/tmp/fam-test-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return {};
  return tmpl;
}

void removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

void writeFile(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

TempDir::TempDir() : path_(makeTempDir()) {
  if (path_.empty()) {
    const int err = errno;
    ADD_FAILURE() << "mkdtemp: " << Error::errnoText(err);
  }
}

TempDir::~TempDir() {
  if (!path_.empty()) removeTree(path_);
}

std::string TempDir::write(std::string_view name, std::string_view bytes) const {
  if (path_.empty()) return {};  // never beside the missing directory, in /
  const std::string file = *this / name;
  writeFile(file, bytes);
  return file;
}

}  // namespace fam::test
