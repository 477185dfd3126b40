#include "logger.h"

#include <cerrno>
#include <ctime>

namespace fam {

void Logger::log(std::string_view message) {
  std::lock_guard lock(mu_);
  startLine();
  line_.append(message);
  finishLine();
}

void Logger::startLine() {
  const std::time_t now = std::time(nullptr);
  if (now != prefixSecond_) {
    std::tm tm{};
    localtime_r(&now, &tm);
    prefix_.clear();
    fmt::format_to(std::back_inserter(prefix_), "{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ",
                   tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    prefixSecond_ = now;
  }
  line_.assign(prefix_);
}

void Logger::finishLine() {
  line_.push_back('\n');
  // One write for the whole line; only a partial write (a full pipe
  // interrupted by a signal) needs a second.
  const char* p = line_.data();
  std::size_t left = line_.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace fam
