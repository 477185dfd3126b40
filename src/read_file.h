// Reading a whole file into memory.
#pragma once

#include <string>

#include "error.h"

namespace fam {

// The path names something other than a regular file: a named pipe, a
// device, a socket. Reading one could wait for a writer or never end.
inline constexpr ErrorKind kNotRegularFile{"not a regular file"};

// The bytes of a regular file. Errors read "open <path>: <reason>" or "read
// <path>: <reason>", with the errno kept; for anything but a regular file or
// a directory, "read <path>: not a regular file (<what it is>)".
Result<std::string> readFile(const std::string& path);

}  // namespace fam
