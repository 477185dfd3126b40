// Reading a whole file into memory.
#pragma once

#include <string>

#include "error.h"

namespace fam {

// The file's bytes. Errors read "open <path>: <reason>" or "read <path>:
// <reason>", with the errno kept.
Result<std::string> readFile(const std::string& path);

}  // namespace fam
