/*
 * Turns the arguments into a CommandLine or the first error met, and then into either an exit
 * status or leave to run. Parsing only records what it sees; printing is left to
 * answerCommandLine, which takes the parsed result as it is. Help and version are settled after
 * the last argument, so an error anywhere wins over them: "--help --frob" is a usage error.
 */
#include "command_line.h"

#include <fmt/format.h>

#include <cstdio>

#include "quote.h"

namespace fam {
namespace {

std::string_view name(Program program) {
  return program == Program::kMonitor ? "file-access-monitor" : "file-access-monitor-check";
}

}  // namespace

Result<CommandLine> parseCommandLine(Program program, int argc, const char* const* argv) {
  CommandLine line;
  bool help = false;
  bool version = false;
  bool configGiven = false;
  bool optionsEnd = false;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // A lone "-" or an empty argument counts as an operand, as does anything after "--": the
    // checker given "-- --help" reads a configuration named "--help".
    if (optionsEnd || arg == "-" || !arg.starts_with('-')) {
      // The checker's one operand is the configuration; the monitor takes
      // its path only as an option's value, so that a stray word is never
      // read as one.
      if (program != Program::kChecker) {
        return Error(fmt::format("unexpected argument {}", quote(arg)));
      }
      // The flag is needed because configPath starts out holding the default, which can't be told
      // from the same path given explicitly.
      if (configGiven) return Error(fmt::format("more than one configuration: {}", quote(arg)));
      line.configPath = std::string(arg);
      configGiven = true;
    } else if (arg == "--") {
      optionsEnd = true;
    } else if (arg == "--help" || arg == "-h") {
      help = true;
    } else if (arg == "--version") {
      version = true;
    } else if (program == Program::kMonitor &&
               (arg == "--config" || arg == "-c" || arg.starts_with("--config=") ||
                arg.starts_with("-c"))) {
      std::string_view value;
      if (arg == "--config" || arg == "-c") {
        if (i + 1 == argc) return Error(fmt::format("option {} needs a path", quote(arg)));
        // The next argument is the value whatever it looks like, so "-c --help" names a file
        // "--help" and asks for no help.
        value = argv[++i];
      } else {
        // The long form loses nine characters and the short form two: "--config=a.yaml" and
        // "-ca.yaml" both give "a.yaml", while "-c=a.yaml" gives "=a.yaml".
        value = arg.substr(arg.starts_with("--") ? std::string_view("--config=").size() : 2);
      }
      // Reached by "--config=" or by an empty argument after "-c".
      if (value.empty()) return Error(fmt::format("option {} needs a path", quote(arg)));
      if (configGiven) return Error(fmt::format("more than one configuration: {}", quote(value)));
      line.configPath = std::string(value);
      configGiven = true;
    } else {
      return Error(fmt::format("unknown option {}", quote(arg)));
    }
  }
  if (help) {
    line.action = CommandLine::Action::kHelp;
  } else if (version) {
    line.action = CommandLine::Action::kVersion;
  }
  return line;
}

// Nothing ties these texts to parseCommandLine, so an option changed there must be changed here by
// hand.
std::string usage(Program program) {
  if (program == Program::kMonitor) {
    return "Usage: file-access-monitor [-c PATH | --config PATH]\n"
           "Report opens of the files a configuration watches, one line each on standard\n"
           "error, until SIGINT or SIGTERM.\n"
           "\n"
           "  -c, --config PATH  read the configuration from PATH (default: config.yaml in\n"
           "                     the working directory)\n"
           "  -h, --help         print this help and exit\n"
           "      --version      print the version and exit\n"
           "\n"
           "Exit status: 0 after SIGINT or SIGTERM; 1 a fatal start-up error; 2 a usage error.\n"
           "See file-access-monitor(8).\n";
  }
  return "Usage: file-access-monitor-check [CONFIG]\n"
         "Check a file-access-monitor configuration (default: config.yaml in the working\n"
         "directory) as the monitor reads it, and print one line per finding. Relative\n"
         "monitored_files entries are judged from the configuration's directory.\n"
         "\n"
         "  -h, --help     print this help and exit\n"
         "      --version  print the version and exit\n"
         "\n"
         "Exit status: 0 no warnings; 1 at least one warning; 2 the configuration could not\n"
         "be read, or a usage error.\n"
         "See file-access-monitor-check(1).\n";
}

std::string versionLine(Program program) {
  return fmt::format("{} {}", name(program), FAM_VERSION);
}

std::string usageErrorLine(Program program, const Error& error) {
  return fmt::format("{}: {} (try --help)", name(program), error.text());
}

// The result is optional because 0 is itself an answer that ends the program. An empty result also
// tells the caller that line holds a value, so its configPath can be read without another check.
std::optional<int> answerCommandLine(Program program, const Result<CommandLine>& line) {
  if (!line.ok()) {
    fmt::print(stderr, "{}\n", usageErrorLine(program, line.error()));
    return kUsageStatus;
  }
  switch (line->action) {
    case CommandLine::Action::kHelp:
      // The help text ends in its own newline, unlike the version line below.
      fmt::print(stdout, "{}", usage(program));
      return 0;
    case CommandLine::Action::kVersion:
      fmt::print(stdout, "{}\n", versionLine(program));
      return 0;
    case CommandLine::Action::kRun:
      break;
  }
  return std::nullopt;
}

}  // namespace fam
