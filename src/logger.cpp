#include "logger.h"

#include <poll.h>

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
  // One write for the whole line as a rule. A pipe that is full takes part
  // of a long line, and a standard error inherited non-blocking refuses the
  // write with EAGAIN: both wait and go on where they stopped, under the
  // lock, so lines stay whole and in order. Only an error that waiting
  // cannot mend (EPIPE, EBADF, ...) gives the line up: there is nowhere left
  // to report it.
  const char* p = line_.data();
  std::size_t left = line_.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n >= 0) {
      p += n;
      left -= static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return;
    // Whatever poll reports, the next write tells: a descriptor that has
    // become unusable fails it with its own error.
    pollfd pfd{fd_, POLLOUT, 0};
    int ready;
    while ((ready = ::poll(&pfd, 1, -1)) < 0 && errno == EINTR) {
    }
    if (ready < 0) return;
  }
}

}  // namespace fam
