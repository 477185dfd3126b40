#include "read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "fd.h"

namespace fam {

Result<std::string> readFile(const std::string& path) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return Error::fromErrno(errno).wrap("open " + path);
  const Fd fd(raw);

  std::string bytes;
  std::array<char, 16 * 1024> buf;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno(errno).wrap("read " + path);
    }
    if (n == 0) return bytes;
    bytes.append(buf.data(), static_cast<std::size_t>(n));
  }
}

}  // namespace fam
