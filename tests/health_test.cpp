// The health line: its figures add up to the lines the monitor wrote and
// the records it told lost or folded, whenever it is asked for one; the
// textfile says the same for Prometheus, written whole and never into a
// directory the monitor would have to make.
#include "health.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "kernel_util.h"
#include "monitor_process.h"
#include "program_run.h"
#include "temp_dir.h"

namespace fam::test {
namespace {

using namespace std::chrono_literals;

std::string inQuotes(const std::string& path) { return "\"" + path + "\""; }

// A health line's figures by name: "lines=3 ... ring_max=0.1% cpu=0.002s".
std::map<std::string, std::string> figures(const std::string& line) {
  static const std::regex figure(R"(([a-z_]+)=([0-9.]+)%?s?)");
  std::map<std::string, std::string> out;
  for (auto it = std::sregex_iterator(line.begin(), line.end(), figure);
       it != std::sregex_iterator(); ++it) {
    out[(*it)[1].str()] = (*it)[2].str();
  }
  return out;
}

// The value of a metric in a textfile, by its name and labels as written.
std::optional<std::uint64_t> metric(const std::string& text, const std::string& name) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(name + " ")) return std::stoull(line.substr(name.size() + 1));
  }
  return std::nullopt;
}

class HealthTest : public MonitorFixture {};

// The monitor asked for a health line halfway (SIGUSR1) and ended: the two
// health lines' sums are every other line it wrote before the shutdown's,
// by kind, and the records that the Repeated and loss lines counted; the
// textfile in node-exporter's directory holds the same sums.
TEST_F(HealthTest, HealthLinesAddUpToTheLinesWritten) {
  struct {
    const char* name;
    std::string extra;  // config.yaml beyond the watched path
  } cases[] = {
      {"text probe", ""},
      {"any_name, folded", "any_name: true\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // node-exporter's directory, in the monitor's own mount namespace, is
    // the test's: the machine's /var/lib stays as it is.
    const std::string textfiles = scratch_ + "/textfiles";
    std::filesystem::remove_all(textfiles);
    std::filesystem::create_directory(textfiles);
    MonitorProcess m({.config = "monitored_files: [" + inQuotes(watched_) +
                                "]\nignore_actions: []\nignore_users: []\n" + c.extra,
                      .prepare = [textfiles] {
                        const std::string dir(kTextfileDir);
                        return mount("tmpfs", "/var/lib", "tmpfs", 0, nullptr) == 0 &&
                               std::filesystem::create_directories(dir) &&
                               mount(textfiles.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) ==
                                   0;
                      }});
    ASSERT_TRUE(m.waitStarted());
    constexpr int kOpens = 12;
    int made = 0;
    for (const int flags : {O_RDONLY, O_WRONLY, O_RDWR | O_APPEND}) {
      for (int i = 0; i < kOpens / 3; ++i, ++made) {
        runOpener({.path = watched_, .flags = flags, .comm = "fam-health", .count = 3});
        if (made == kOpens / 2) {
          m.signal(SIGUSR1);
          ASSERT_TRUE(m.waitForLine("Health: ", 5s));
        }
      }
    }
    ASSERT_TRUE(m.waitForLine(" CMD=fam-health ", 5s));
    if (!c.extra.empty()) {
      // A chmod to the mode it has: a change all the same, told as one.
      struct stat st {};
      ASSERT_EQ(::stat(watched_.c_str(), &st), 0);
      ASSERT_EQ(::chmod(watched_.c_str(), st.st_mode & 07777), 0);
      ASSERT_TRUE(m.waitForLine("Changed: ", 5s));
    }
    std::this_thread::sleep_for(300ms);
    m.signal(SIGTERM);
    ASSERT_EQ(m.wait(), 0);
    const std::vector<std::string> messages = m.messages();
    ASSERT_FALSE(messages.empty());
    ASSERT_EQ(messages.back(), "Shutting down...");

    std::map<std::string, std::uint64_t> sum;
    std::map<std::string, std::uint64_t> want;
    int healths = 0;
    for (std::size_t i = 0; i + 1 < messages.size(); ++i) {
      const std::string& msg = messages[i];
      if (msg.starts_with("Health: ")) {
        ++healths;
        for (const auto& [name, value] : figures(msg)) {
          if (name != "ring_max" && name != "cpu") sum[name] += std::stoull(value);
        }
        continue;
      }
      ++want["lines"];
      if (msg.starts_with("Event: ")) ++want["events"];
      if (msg.starts_with("Opened: ")) ++want["opened"];
      if (msg.starts_with("Refused: ")) ++want["refused"];
      if (msg.starts_with("Changed: ")) ++want["changed"];
      if (msg.starts_with("Repeated: ")) {
        ++want["repeated"];
        want["folded"] += std::stoull(lineField(msg, "COUNT"));
      }
      if (msg.starts_with("Lost: ")) {
        ++want["losses"];
        want["lost"] += std::stoull(lineField(msg, "COUNT"));
      }
      if (msg.starts_with("Decoding event: EOF")) ++want["losses"];
    }
    EXPECT_EQ(healths, 2) << "one asked for, one at shutdown";
    EXPECT_TRUE(messages[messages.size() - 2].starts_with("Health: "))
        << "the last health line comes just before the shutdown's";
    for (const char* name : {"lines", "events", "opened", "refused", "repeated", "changed",
                             "losses", "folded", "lost"}) {
      EXPECT_EQ(sum[name], want[name]) << name;
    }
    // Each open gave a record, or was folded in the kernel into one.
    EXPECT_GE(sum["records"], std::uint64_t(kOpens)) << "records taken";
    EXPECT_GT(want["events"] + want["opened"], 0u);
    if (!c.extra.empty()) {
      EXPECT_GT(sum["folded"], 0u) << "three opens each, folded";
    }

    const std::string text = readFile(textfiles + "/" + std::string(kTextfileName));
    EXPECT_EQ(metric(text, "file_access_monitor_lines_total{kind=\"events\"}"), sum["events"])
        << text;
    EXPECT_EQ(metric(text, "file_access_monitor_lines_total{kind=\"opened\"}"), sum["opened"]);
    EXPECT_EQ(metric(text, "file_access_monitor_folded_opens_total"), sum["folded"]);
    EXPECT_EQ(metric(text, "file_access_monitor_lost_records_total"), sum["lost"]);
    EXPECT_EQ(metric(text, "file_access_monitor_records_total"), sum["records"]);
    // Renamed into place: nothing else is left there.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(textfiles)) {
      names.push_back(e.path().filename());
    }
    EXPECT_EQ(names, std::vector<std::string>{std::string(kTextfileName)});
  }
}

// Without node-exporter's directory nothing is made: no directory, no
// warning; one that cannot be written is told once, until it can be.
TEST(HealthTextfileTest, NeverMakesTheDirectoryAndTellsAFailureOnce) {
  const std::string dir = makeTempDir();
  const std::string log = dir + "/log";
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  {
    Logger logger(fd);
    ReaderCpu cpu;
    Health absent(logger, {}, cpu, dir + "/node-exporter");
    absent.tell(Logger::Clock::now() + 1s);
    EXPECT_FALSE(std::filesystem::exists(dir + "/node-exporter"));

    // A textfile that cannot be replaced (a directory holds its name).
    const std::string target = dir + "/textfiles";
    std::filesystem::create_directories(target + "/" + std::string(kTextfileName));
    Health failing(logger, {}, cpu, target);
    logger.log(LogKind::Event, "Event: one");
    failing.tell(Logger::Clock::now() + 1s);
    failing.tell(Logger::Clock::now() + 1s);
    std::filesystem::remove(target + "/" + std::string(kTextfileName));
    failing.tell(Logger::Clock::now() + 1s);
    EXPECT_TRUE(metric(readFile(target + "/" + std::string(kTextfileName)),
                       "file_access_monitor_lines_total{kind=\"events\"}") == 1u);
  }
  ::close(fd);
  std::vector<std::string> lines;
  std::istringstream in(readFile(log));
  for (std::string line; std::getline(in, line);) lines.push_back(line.substr(20));
  std::vector<std::string> warnings;
  for (const auto& l : lines) {
    if (l.starts_with("Health: textfile")) warnings.push_back(l);
  }
  EXPECT_EQ(warnings.size(), 1u) << readFile(log);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("Health: lines=0 ")) << lines.back();
  removeTree(dir);
}

}  // namespace
}  // namespace fam::test
