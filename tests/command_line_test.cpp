// The command lines of the real monitor and checker executables: --help and
// --version answer and end without reading a configuration, a wrong command
// line ends with status 2 and one line, and the configuration's path is the
// one the command line names.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host.h"
#include "kernel_util.h"
#include "monitor_process.h"
#include "program_run.h"
#include "temp_dir.h"

namespace fam::test {
namespace {

constexpr const char* kMonitor = FAM_EXECUTABLE;
constexpr const char* kChecker = FAM_CHECK_EXECUTABLE;

// Runs program with args in dir, its standard output and error into files
// of scratch.
ProgramRun runIn(const std::string& dir, const TempDir& scratch, const std::string& program,
                 const std::vector<std::string>& args) {
  return runProgram({.program = program, .args = args, .dir = dir, .outputs = scratch.path()});
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    out.push_back(text.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

// With a good config.yaml in its working directory, which a start would
// show at once ("Monitoring started", or a fatal line without privilege),
// neither program may start or read anything: it answers and ends.
TEST(CommandLine, HelpVersionAndMistakesEndAtOnceWithoutStarting) {
  TempDir dir;
  TempDir scratch;
  const std::string watched = dir.write("watched", "x");
  dir.write("config.yaml", "monitored_files: [\"" + watched + "\"]\n");
  const struct {
    const char* program;
    std::vector<std::string> args;
    int status;
    std::string out;  // the start of standard output
    std::string err;  // the start of standard error, which is one line or empty
  } cases[] = {
      {kMonitor, {"--help"}, 0, "Usage: file-access-monitor [-c PATH | --config PATH]\n", ""},
      {kMonitor, {"-h"}, 0, "Usage: file-access-monitor [", ""},
      {kMonitor, {"--version"}, 0, "file-access-monitor " FAM_PROJECT_VERSION "\n", ""},
      // --help wins over everything else that parses.
      {kMonitor, {"--version", "--config", "nowhere.yaml", "--help"}, 0, "Usage: ", ""},
      {kMonitor, {"--frob"}, 2, "", "file-access-monitor: unknown option \"--frob\""},
      {kMonitor, {"-x"}, 2, "", "file-access-monitor: unknown option \"-x\""},
      {kMonitor, {"config.yaml"}, 2, "", "file-access-monitor: unexpected argument"},
      {kMonitor, {"--", "--help"}, 2, "", "file-access-monitor: unexpected argument \"--help\""},
      {kMonitor, {"--config"}, 2, "", "file-access-monitor: option \"--config\" needs a path"},
      {kMonitor, {"-c", "a.yaml", "-c", "b.yaml"}, 2, "", "file-access-monitor: more than one"},
      {kMonitor, {"--help", "--frob"}, 2, "", "file-access-monitor: unknown option"},
      {kChecker, {"--help"}, 0, "Usage: file-access-monitor-check [CONFIG]\n", ""},
      {kChecker, {"--version"}, 0, "file-access-monitor-check " FAM_PROJECT_VERSION "\n", ""},
      {kChecker, {"--config", "config.yaml"}, 2, "", "file-access-monitor-check: unknown option"},
      {kChecker, {"config.yaml", "config.yaml"}, 2, "", "file-access-monitor-check: more than one"},
  };
  for (const auto& c : cases) {
    const std::string name = std::string(c.program) + " " + ::testing::PrintToString(c.args);
    const ProgramRun run = runIn(dir.path(), scratch, c.program, c.args);
    if (!WIFEXITED(run.status)) {
      ADD_FAILURE() << name << ": did not end by itself\n" << run.err;
      continue;
    }
    EXPECT_EQ(WEXITSTATUS(run.status), c.status) << name << "\n" << run.err;
    EXPECT_TRUE(run.out.starts_with(c.out)) << name << ": " << run.out;
    if (c.out.empty()) {
      EXPECT_EQ(run.out, "") << name;
    }
    EXPECT_TRUE(run.err.starts_with(c.err)) << name << ": " << run.err;
    if (c.err.empty()) {
      EXPECT_EQ(run.err, "") << name;
    } else {
      EXPECT_EQ(linesOf(run.err).size(), 1u) << name << ": " << run.err;
      EXPECT_TRUE(run.err.ends_with("(try --help)\n")) << name << ": " << run.err;
    }
  }
}

// The checker reads the configuration it is given, from wherever it runs,
// and judges relative entries from that configuration's directory, the
// monitor's working directory under the unit; without one it reads
// ./config.yaml.
TEST(CommandLine, CheckerReadsTheConfigurationItIsGiven) {
  TracefsMount tracefs;
  const HostFacts host = probeHost();
  if (!host.btfReadable || host.tracingDir.empty()) {
    GTEST_SKIP() << "no readable BTF or tracing file system: every run would warn of it";
  }
  TempDir top;
  TempDir scratch;
  const std::string etc = top / "etc";
  const std::string elsewhere = top / "elsewhere";
  ASSERT_EQ(::mkdir(etc.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
  // A directory beside the configuration: as a relative entry, what the
  // identity probe would watch is a directory, a warning. From elsewhere,
  // where it names nothing yet, it would be a note.
  ASSERT_EQ(::mkdir((etc + "/sub").c_str(), 0755), 0);
  writeFile(etc + "/config.yaml", "any_name: true\nmonitored_files: [sub]\n");
  writeFile(elsewhere + "/config.yaml", "monitored_files: []\n");
  const std::string warning = "warning: monitored_files[0] \"sub\": is a directory";

  const struct {
    const char* name;
    std::string dir;
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {"absolute path from elsewhere", elsewhere, {etc + "/config.yaml"}, 1},
      {"relative path from elsewhere", elsewhere, {"../etc/config.yaml"}, 1},
      {"after --", elsewhere, {"--", "../etc/config.yaml"}, 1},
      {"no path, in its directory", etc, {}, 1},
      {"no path, elsewhere", elsewhere, {}, 0},
  };
  for (const auto& c : cases) {
    const ProgramRun run = runIn(c.dir, scratch, kChecker, c.args);
    ASSERT_TRUE(WIFEXITED(run.status)) << c.name;
    EXPECT_EQ(WEXITSTATUS(run.status), c.status) << c.name << "\n" << run.out << run.err;
    EXPECT_EQ(run.err, "") << c.name;
    EXPECT_EQ(run.out.find(warning) != std::string::npos, c.status == 1) << c.name << "\n"
                                                                         << run.out;
  }
  // What cannot be read is told with the path as given.
  const ProgramRun missing = runIn(elsewhere, scratch, kChecker, {"../etc/none.yaml"});
  EXPECT_TRUE(exitedWith(missing.status, 2)) << missing.status;
  EXPECT_EQ(missing.err,
            "Failed to load config: reading config file: open ../etc/none.yaml: no such file or "
            "directory\n");
}

class MonitorCommandLine : public MonitorFixture {};

// --config names the file the monitor reads, instead of the config.yaml in
// its working directory, which here could not be loaded.
TEST_F(MonitorCommandLine, ConfigNamesTheFileRead) {
  writeFile(scratch_ + "/named.yaml", "monitored_files: [\"" + watched_ + "\"]\n");
  const struct {
    std::vector<std::string> args;
  } cases[] = {
      {{"--config", scratch_ + "/named.yaml"}},
      {{"--config=" + scratch_ + "/named.yaml"}},
      {{"-c", scratch_ + "/named.yaml"}},
      {{"-c" + scratch_ + "/named.yaml"}},
      // Relative to the working directory, as config.yaml is.
      {{"-c", "conf.d/named.yaml"}},
  };
  for (const auto& c : cases) {
    const std::string name = ::testing::PrintToString(c.args);
    MonitorProcess m({.config = "monitored_files: yes\n",
                      .setup =
                          [this](const std::string& workdir) {
                            ::mkdir((workdir + "/conf.d").c_str(), 0755);
                            writeFile(workdir + "/conf.d/named.yaml",
                                      "monitored_files: [\"" + watched_ + "\"]\n");
                          },
                      .args = c.args});
    ASSERT_TRUE(m.waitStarted()) << name;
    const pid_t opener = runOpener({.path = watched_});
    EXPECT_TRUE(m.waitForLine("Event: PID=" + std::to_string(opener) + " ")) << name;
    m.signal(SIGTERM);
    EXPECT_TRUE(exitedWith(m.wait(), 0)) << name;
    EXPECT_TRUE(m.messagesWith("Failed to load config").empty()) << name;
  }
  // A named file that is not there is the fatal start-up line it always was,
  // with its path.
  MonitorProcess m({.args = {"--config", scratch_ + "/none.yaml"}});
  EXPECT_TRUE(exitedWith(m.wait(), 1));
  EXPECT_EQ(m.messagesWith("Failed to load config: reading config file: open " + scratch_ +
                           "/none.yaml: no such file or directory")
                .size(),
            1u);
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace fam::test
