// The line logger: every line is "YYYY/MM/DD HH:MM:SS " in local time, the
// message and a newline, written whole under one lock, waiting where the
// descriptor is full rather than dropping any of it.
#pragma once

#include <fmt/format.h>
#include <unistd.h>

#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

namespace fam {

class Logger {
 public:
  explicit Logger(int fd = STDERR_FILENO) : fd_(fd) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // A message of several lines is still one entry: one prefix, one write.
  void log(std::string_view message);

  template <class... Args>
  void logf(fmt::format_string<Args...> format, Args&&... args) {
    std::lock_guard lock(mu_);
    startLine();
    fmt::format_to(std::back_inserter(line_), format, std::forward<Args>(args)...);
    finishLine();
  }

 private:
  void startLine();   // requires mu_
  void finishLine();  // requires mu_

  std::mutex mu_;
  int fd_;
  std::string line_;  // reused between lines, guarded by mu_
  // The prefix of the second prefixSecond_, guarded by mu_: lines come many
  // to a second under load, and a second's local date and time never change.
  std::time_t prefixSecond_ = -1;
  std::string prefix_;
};

}  // namespace fam
