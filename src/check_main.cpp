// The companion checker's entry point: the configuration named on the
// command line (config.yaml in the working directory without one), read as
// the monitor reads it, then one line per finding on standard output.
// Status 0: nothing can be missed silently; 1: some warning; 2: the
// configuration (or the report) could not be read (or written), or the
// command line could not be parsed.
#include <fmt/format.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

#include "command_line.h"
#include "config.h"
#include "config_check.h"
#include "error.h"
#include "host.h"
#include "identity_probe.h"

int main(int argc, char** argv) {
  const auto line = fam::parseCommandLine(fam::Program::kChecker, argc - 1, argv + 1);
  if (const auto status = fam::answerCommandLine(fam::Program::kChecker, line)) return *status;
  const auto config = fam::loadConfig(line->configPath);
  if (!config.ok()) {
    // The monitor's own start-up line, so the two read alike.
    fmt::print(stderr, "Failed to load config: {}\n", config.error().text());
    return 2;
  }
  // The unit runs the monitor in the configuration's directory, and the
  // monitor resolves relative entries from its working directory: they are
  // judged from there, wherever the checker was started.
  const std::string dir = std::filesystem::path(line->configPath).parent_path();
  if (!dir.empty() && ::chdir(dir.c_str()) != 0) {
    fmt::print(stderr, "entering the configuration's directory {}: {}\n", dir,
               fam::Error::errnoText(errno));
    return 2;
  }
  // Each line goes out as its finding is made, so that a long list is never
  // held as findings all at once.
  bool warned = false;
  fam::HostFacts host = fam::probeHost();
  // Only a load tells whether the kernel takes the file layer, and only a
  // privileged caller may try.
  if (config->AnyName && geteuid() == 0) {
    constexpr fam::IdentityForm kFileLayer[] = {fam::IdentityForm::kFileLayer};
    auto probe = fam::IdentityProbe::load(kFileLayer);
    host.fileLayer = probe.ok();
    if (probe.ok()) (void)(*probe)->close();
  }
  fam::checkConfig(*config, host, [&warned](const fam::Finding& f) {
    warned = warned || f.severity == fam::Severity::kWarning;
    fmt::print(stdout, "{}\n", f.line());
  });
  // A report that did not reach its reader must not pass for a clean one.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    fmt::print(stderr, "writing findings: {}\n", fam::Error::errnoText(errno));
    return 2;
  }
  return warned ? 1 : 0;
}
