// The command lines of the monitor and of the checker: --help and --version
// as people expect them, and the configuration's path. Both programs parse
// and answer them before anything else, so that --help or a mistyped option
// never reads a configuration, let alone starts monitoring.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace fam {

// Where both programs read the configuration without being told otherwise:
// the working directory, which under the unit is /etc/file-access-monitor.
inline constexpr std::string_view kDefaultConfigPath = "config.yaml";

// The exit status of a command line that could not be parsed; the checker
// already ends with 2 when the configuration cannot be read.
inline constexpr int kUsageStatus = 2;

enum class Program {
  kMonitor,  // file-access-monitor [-c PATH | --config PATH]
  kChecker,  // file-access-monitor-check [PATH]
};

struct CommandLine {
  enum class Action { kRun, kHelp, kVersion };
  Action action = Action::kRun;
  std::string configPath{kDefaultConfigPath};
};

// The arguments after the program's name. An unknown option, a missing
// value or an argument the program takes no place for is an error whose
// text is one line ("unknown option '--frob'"). --help wins over --version.
Result<CommandLine> parseCommandLine(Program program, int argc, const char* const* argv);

// The --help text, several lines, each ending in a newline.
std::string usage(Program program);
// "file-access-monitor 0.1.0", without a newline.
std::string versionLine(Program program);
// "file-access-monitor: <text> (try --help)", without a newline: the one line
// a usage error is told in on standard error.
std::string usageErrorLine(Program program, const Error& error);

// What a parsed command line asks to be done before the program runs: the
// help or the version on standard output (status 0), or a usage error's one
// line on standard error (status kUsageStatus). Nothing, when the program is
// to run.
std::optional<int> answerCommandLine(Program program, const Result<CommandLine>& line);

}  // namespace fam
