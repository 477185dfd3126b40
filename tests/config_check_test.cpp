// The companion checker: each finding from a real file system, real mounts and
// a real user database, and the executable's lines and exit status.
#include "config_check.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "alias_bombs.h"
#include "capabilities.h"
#include "event.h"
#include "kernel_util.h"
#include "program_run.h"
#include "quote.h"
#include "temp_dir.h"

namespace fam {
namespace {

using test::isFileSystem;
using test::isRoot;
using test::ProgramRun;
using test::readFile;
using test::runInChild;
using test::runProgram;
using test::TempDir;
using test::writeFile;

// The host as the monitor needs it, with this process's real mount table.
HostFacts goodHost() {
  // Starts from the real probe and then overrides just the facts that would add findings of their
  // own: BTF, the tracing directory and a problem with the mount table. A test that expects an
  // exact list of findings then gets the same answer on a machine without BTF or tracefs. The
  // mounts themselves stay real, because the file checks compare against them.
  HostFacts host = probeHost();
  host.btfReadable = true;
  host.tracingDir = "/sys/kernel/tracing";
  host.mountsProblem.clear();
  return host;
}

// Collects the problems of one config entry, sorted by enum value so that a plain vector
// comparison works. The finding's index is optional, and an empty optional never equals a number,
// so a finding about the host or without an index is left out. Duplicates are kept: a problem
// reported twice for one entry fails the comparison.
std::vector<Problem> problemsAt(const std::vector<Finding>& findings, std::string_view field,
                                std::size_t index) {
  std::vector<Problem> out;
  for (const Finding& f : findings) {
    if (f.field == field && f.index == index) out.push_back(f.problem);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Takes its argument by value, so the case tables stay untouched and may list their problems in
// whatever order reads best. It must order the same way as problemsAt, whose result it is compared
// with.
std::vector<Problem> sorted(std::vector<Problem> p) {
  std::sort(p.begin(), p.end());
  return p;
}

// Findings cross from a forked child as one line each.
std::string serialise(const std::vector<Finding>& findings) {
  std::string out;
  for (const Finding& f : findings) {
    // The detail goes last because it is free text with blanks in it, while the four values before
    // it are split at blanks. An absent index travels as -1, which no real index can be. The
    // format relies on the field and the detail holding no line break, since deserialise takes one
    // line as one finding.
    out +=
        fmt::format("{} {} {} {} {}\n", static_cast<int>(f.severity), static_cast<int>(f.problem),
                    f.field, f.index ? static_cast<long>(*f.index) : -1L, f.detail);
  }
  return out;
}

// The inverse of serialise, run in the parent on the text the child returned. Both must change
// together: the order of the values here is the order in the format string there.
std::vector<Finding> deserialise(const std::string& text) {
  std::vector<Finding> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    int severity = 0;
    int problem = 0;
    long index = 0;
    Finding f;
    fields >> severity >> problem >> f.field >> index;
    // The stream operators stop at the blank after the index, so std::ws skips it before the rest
    // of the line is taken as the detail. Without that, the detail would begin with a blank. An
    // empty detail simply stays empty.
    std::getline(fields >> std::ws, f.detail);
    f.severity = static_cast<Severity>(severity);
    f.problem = static_cast<Problem>(problem);
    // -1 leaves the optional empty, so a finding about no particular entry comes back as one, and
    // problemsAt passes over it as it would have in the child.
    if (index >= 0) f.index = static_cast<std::size_t>(index);
    out.push_back(std::move(f));
  }
  return out;
}

// A mount namespace of the child's own, whose mounts never reach the host.
bool privateMounts() {
  // The order matters. A new namespace starts as a copy whose mounts may still share propagation
  // with the host's, so the whole tree is made private, recursively from the root, before a caller
  // mounts anything. Call it in a forked child: unshare moves the calling process itself, and the
  // test process would stay in the new namespace.
  return ::unshare(CLONE_NEWNS) == 0 &&
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// The target must already exist and be of the same kind as the source, a file over a file or a
// directory over a directory. Without MS_REC, mounts beneath the source do not come along.
bool bindMount(const std::string& from, const std::string& to) {
  return ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

// Leaves a tracefs that is already mounted alone and mounts one otherwise. Callers run
// privateMounts first, so that a mount made here stays in the child's namespace.
bool ensureTracefs() {
  return isFileSystem("/sys/kernel/tracing", TRACEFS_MAGIC) ||
         ::mount("nodev", "/sys/kernel/tracing", "tracefs", 0, nullptr) == 0;
}

// --- monitored_files --------------------------------------------------------

TEST(CheckMonitoredFiles, EachEntryGetsItsOwnFindings) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  writeFile(dir / "plain", "");
  writeFile(dir / "linked", "");
  ASSERT_EQ(::link((dir / "linked").c_str(), (dir / "linked-too").c_str()), 0);
  ASSERT_EQ(::symlink("plain", (dir / "to-plain").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (dir / "dangling").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
  writeFile(dir / "sub/file", "");
  ASSERT_EQ(::symlink("sub", (dir / "to-sub").c_str()), 0);
  // The longest path the probe captures whole, and one byte more.
  const std::string longest = dir.path() + "/" + std::string(254 - dir.path().size(), 'a');
  // The padding makes up for the length of the temporary directory: with a path of 20 bytes, 20 +
  // 1 for the slash + 234 letters = 255. The assertion ties that sum to the constant, so a changed
  // capture limit fails here and not as a puzzling mismatch in the table.
  ASSERT_EQ(longest.size(), kCapturedPathMax);
  writeFile(longest, "");
  writeFile(longest + "b", "");

  // The position in this table is the entry's index in monitored_files, which is how findings are
  // matched back to their case. All entries go through one checkConfig call, so a new case must
  // not repeat an earlier entry, which would bring in kRepeated. Strings with a zero byte are
  // built with an explicit length, since a plain literal would end at that byte.
  const struct {
    std::string entry;
    std::vector<Problem> want;
  } cases[] = {
      {dir / "plain", {}},
      {longest, {Problem::kPrefixMatch}},
      {longest + "b", {Problem::kTooLong}},
      {dir / "linked", {Problem::kHardLinks}},
      {dir / "to-plain", {Problem::kSymlink}},
      {dir / "to-sub/file", {Problem::kSymlink}},
      {dir / "dangling", {Problem::kSymlink, Problem::kMissing}},
      {dir / "sub", {Problem::kDirectory}},
      {dir / "sub/", {Problem::kNotCanonical, Problem::kTreeNeedsAnyName}},
      {dir / "missing", {Problem::kMissing}},
      {dir / "sub/./file", {Problem::kNotCanonical}},
      {dir / "sub//file", {Problem::kNotCanonical}},
      {dir / "sub/../plain", {Problem::kNotCanonical}},
      {dir / "plain/", {Problem::kNotCanonical, Problem::kMissing}},
      {"plain", {Problem::kNotAbsolute}},
      {std::string("abc\0def", 7), {Problem::kZeroByte}},
      // The zero byte ends what the probe could ever see, whatever follows.
      {dir / std::string("plain\0x", 7), {Problem::kZeroByte}},
  };
  Config config;
  for (const auto& c : cases) config.MonitoredFiles.push_back(c.entry);
  const std::vector<Finding> findings = checkConfig(config, goodHost());

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(problemsAt(findings, "monitored_files", i), sorted(cases[i].want))
        << quote(cases[i].entry);
  }
  // The table compares problems but not severities, so this pass adds them: without any_name a
  // prefix match is a note and every other finding on a file is a warning. The index is checked as
  // well, because problemsAt would silently pass over a finding that lacks one.
  for (const Finding& f : findings) {
    if (f.field == "monitored_files") {
      EXPECT_EQ(f.severity,
                f.problem == Problem::kPrefixMatch ? Severity::kNote : Severity::kWarning)
          << f.line();
      EXPECT_TRUE(f.index.has_value()) << f.line();
    }
  }
}

// What a path names is judged as the monitor tells it at start-up: a file
// not made yet is a note with any_name, and a path that cannot be resolved
// or that a service's sandbox hides is a warning, with any_name or without.
TEST(CheckMonitoredFiles, WhatAPathNamesIsJudgedAsTheMonitorTellsIt) {
  if (!isRoot()) GTEST_SKIP() << "the sandbox's mounts are made for the check";
  TempDir dir;
  for (const char* sub : {"locked", "run", "home", "tmp"}) {
    ASSERT_EQ(::mkdir((dir / sub).c_str(), 0755), 0) << sub;
  }
  writeFile(dir / "plain", "");
  writeFile(dir / "locked/key", "");
  // Without CAP_DAC_READ_SEARCH root may not search another user's closed
  // directory.
  ASSERT_EQ(::chown((dir / "locked").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod((dir / "locked").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("loop-b", (dir / "loop-a").c_str()), 0);
  ASSERT_EQ(::symlink("loop-a", (dir / "loop-b").c_str()), 0);

  const struct {
    std::string entry;
    std::vector<Problem> want;
    Severity withAnyName;
    Severity without;
  } cases[] = {
      {dir / "plain", {}, Severity::kNote, Severity::kNote},
      {dir / "shadw", {Problem::kMissing}, Severity::kNote, Severity::kWarning},
      {dir / "loop-a", {Problem::kUnexaminable}, Severity::kWarning, Severity::kWarning},
      {dir / "locked/key", {Problem::kUnexaminable}, Severity::kWarning, Severity::kWarning},
      {dir / "home", {Problem::kHidden}, Severity::kWarning, Severity::kWarning},
      {dir / "home/.ssh/authorized_keys",
       {Problem::kHidden},
       Severity::kWarning,
       Severity::kWarning},
      {dir / "tmp/x", {Problem::kHidden}, Severity::kWarning, Severity::kWarning},
  };
  for (const bool anyName : {true, false}) {
    SCOPED_TRACE(anyName ? "any_name" : "without any_name");
    Config config;
    config.AnyName = anyName;
    for (const auto& c : cases) config.MonitoredFiles.push_back(c.entry);
    // The mounts systemd makes for ProtectHome=yes (its inaccessible
    // directory, on /run) and PrivateTmp= (a private tmp directory), in a
    // mount namespace of the child's own.
    const std::string out = runInChild([&] {
      const std::string run = dir / "run";
      const std::string priv = run + "/systemd-private-0123-fam.service-Ab12Cd/tmp";
      if (!privateMounts() || ::mount("tmpfs", run.c_str(), "tmpfs", 0, nullptr) != 0 ||
          ::mkdir((run + "/systemd").c_str(), 0755) != 0 ||
          ::mkdir((run + "/systemd/inaccessible").c_str(), 0755) != 0 ||
          ::mkdir((run + "/systemd/inaccessible/dir").c_str(), 0000) != 0 ||
          ::mkdir((run + "/systemd-private-0123-fam.service-Ab12Cd").c_str(), 0700) != 0 ||
          ::mkdir(priv.c_str(), 01777) != 0 ||
          !bindMount(run + "/systemd/inaccessible/dir", dir / "home") ||
          !bindMount(priv, dir / "tmp") || !dropCapabilities().ok()) {
        return std::string("setup failed");
      }
      return serialise(checkConfig(config, goodHost()));
    });
    ASSERT_NE(out, "setup failed");
    const std::vector<Finding> findings = deserialise(out);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE(cases[i].entry);
      EXPECT_EQ(problemsAt(findings, "monitored_files", i), sorted(cases[i].want));
      for (const Finding& f : findings) {
        if (f.field != "monitored_files" || f.index != i) continue;
        EXPECT_EQ(f.severity, anyName ? cases[i].withAnyName : cases[i].without) << f.detail;
        // The sandbox's mount is named: the path's own, or the one above it.
        if (f.problem == Problem::kHidden) {
          const std::string mount =
              cases[i].entry.starts_with(dir / "tmp") ? dir / "tmp" : dir / "home";
          EXPECT_NE(f.detail.find(quote(mount)), std::string::npos) << f.detail;
        }
      }
    }
  }
}

// With any_name a watched file is reported by whatever name it is opened,
// so the names other than its exact text are notes; what any_name does not
// help with stays a warning.
TEST(CheckMonitoredFiles, AnyNameMakesOtherNamesNotes) {
  TempDir dir;
  writeFile(dir / "plain", "");
  writeFile(dir / "linked", "");
  ASSERT_EQ(::link((dir / "linked").c_str(), (dir / "linked-too").c_str()), 0);
  ASSERT_EQ(::symlink("plain", (dir / "to-plain").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
  writeFile(dir / "sub/file", "");
  ASSERT_EQ(::symlink("sub", (dir / "to-sub").c_str()), 0);
  using enum Severity;
  const struct {
    std::string entry;
    std::vector<std::pair<Problem, Severity>> want;
  } cases[] = {
      {dir / "plain", {}},
      {dir / "linked", {{Problem::kHardLinks, kNote}}},
      {dir / "to-plain", {{Problem::kSymlink, kNote}}},
      {dir / "to-sub/file", {{Problem::kSymlink, kNote}}},
      {dir / "sub/./file", {{Problem::kNotCanonical, kNote}}},
      {dir / "sub//file", {{Problem::kNotCanonical, kNote}}},
      {dir / "sub/../plain", {{Problem::kNotCanonical, kNote}}},
      // Relative: the identity probe watches what the text names from the
      // monitor's working directory, the checker's own here.
      {"plain", {{Problem::kNotAbsolute, kNote}}},
      {"linked", {{Problem::kNotAbsolute, kNote}, {Problem::kHardLinks, kNote}}},
      {"to-sub/file", {{Problem::kNotAbsolute, kNote}, {Problem::kSymlink, kNote}}},
      {"sub/later", {{Problem::kNotAbsolute, kNote}, {Problem::kMissing, kNote}}},
      {"later", {{Problem::kNotAbsolute, kNote}, {Problem::kMissing, kNote}}},
      {"nodir/later", {{Problem::kNotAbsolute, kNote}, {Problem::kMissing, kWarning}}},
      {"sub", {{Problem::kNotAbsolute, kNote}, {Problem::kDirectory, kWarning}}},
      {"sub/", {{Problem::kNotAbsolute, kNote}, {Problem::kTree, kNote}}},
      // Reported once created: its directory is there.
      {dir / "sub/later", {{Problem::kMissing, kNote}}},
      // No directory to hold it, or a file where the directory should be.
      {dir / "nodir/later", {{Problem::kMissing, kWarning}}},
      {dir / "plain/later", {{Problem::kMissing, kWarning}}},
      {dir / "sub", {{Problem::kDirectory, kWarning}}},
      // A tree: its slash is its own spelling, and its files are watched.
      {dir / "sub/", {{Problem::kTree, kNote}}},
      {dir / "sub//", {{Problem::kNotCanonical, kNote}, {Problem::kTree, kNote}}},
      {dir / "plain/", {{Problem::kMissing, kWarning}}},
      {dir / std::string(300, 'a'), {{Problem::kTooLong, kWarning}}},
  };
  Config config;
  config.AnyName = true;
  for (const auto& c : cases) config.MonitoredFiles.push_back(c.entry);
  // In a child whose working directory is dir, where the relative entries
  // name its files.
  const std::vector<Finding> findings = deserialise(runInChild([&] {
    return ::chdir(dir.path().c_str()) == 0 ? serialise(checkConfig(config, goodHost()))
                                            : std::string("chdir failed");
  }));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::vector<std::pair<Problem, Severity>> got;
    for (const Finding& f : findings) {
      if (f.field == "monitored_files" && f.index == i) got.emplace_back(f.problem, f.severity);
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, cases[i].want) << quote(cases[i].entry);
  }
}

// A tree's note says what it holds now: every file and directory beneath
// it, and how deep they go.
TEST(CheckMonitoredFiles, ATreeNoteCountsWhatItHolds) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "tree").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "tree/y").c_str(), 0755), 0);
  writeFile(dir / "tree/x", "");
  writeFile(dir / "tree/y/z", "");
  Config config;
  config.AnyName = true;
  config.MonitoredFiles.push_back(dir / "tree/");
  const std::vector<Finding> findings = checkConfig(config, goodHost());
  const auto tree = std::find_if(findings.begin(), findings.end(),
                                 [](const Finding& f) { return f.problem == Problem::kTree; });
  // Stops the test before the iterator is dereferenced below, in case no tree finding was made.
  ASSERT_NE(tree, findings.end());
  // The three are tree/x, tree/y and tree/y/z; the tree itself is not counted. z lies two levels
  // down, by way of y, which gives the depth of 2.
  EXPECT_NE(tree->detail.find("3 files and directories beneath it now, 2 deep at most"),
            std::string::npos)
      << tree->line();
}

// Each watched path's policy is told as a note; an exception that cannot
// work as written is a warning where it is written.
TEST(CheckPolicies, EachPathsPolicyIsANoteAndBrokenExceptionsWarnings) {
  TempDir dir;
  writeFile(dir / "a", "");
  writeFile(dir / "b", "");
  writeFile(dir / "tool", "");
  auto config = decodeConfig("any_name: true\nmonitored_files:\n  - \"" + (dir / "a") +
                             "\"\n  - path: \"" + (dir / "b") +
                             "\"\n    report: [write]\n    except:\n"
                             "      - executable: \"" +
                             (dir / "tool") +
                             "\"\n"
                             "      - executable: \"" +
                             (dir / "missing") +
                             "\"\n"
                             "      - executable: /proc/version\n"
                             "      - cgroup: /\n"
                             "        refused: true\n"
                             "  - path: \"" +
                             (dir / "a") +
                             "2\"\n    report: []\n"
                             "exceptions:\n  - user: no-such-account-here\n");
  ASSERT_TRUE(config.ok()) << config.error().text();
  const std::vector<Finding> findings = checkConfig(*config, goodHost());
  const auto noteOf = [&](std::size_t i) {
    for (const Finding& f : findings) {
      if (f.problem == Problem::kPolicy && f.index == i) return f.detail;
    }
    return std::string();
  };
  EXPECT_EQ(noteOf(0),
            "reports read, write, execute, refused, change; except user no-such-account-here (its "
            "refusals still told)");
  EXPECT_NE(noteOf(1).find("reports write; except executable " + (dir / "tool") +
                           " (its refusals still told)"),
            std::string::npos)
      << noteOf(1);
  EXPECT_NE(noteOf(1).find("cgroup / (its refusals too)"), std::string::npos) << noteOf(1);
  const auto at = [&](std::string_view field, std::size_t i) {
    std::vector<Problem> out;
    for (const Problem p : problemsAt(findings, field, i)) {
      if (p != Problem::kPolicy && p != Problem::kMissing) out.push_back(p);
    }
    return out;
  };
  EXPECT_EQ(at(kMonitoredFilesKey, 0), std::vector<Problem>{});
  EXPECT_EQ(
      at(kMonitoredFilesKey, 1),
      sorted({Problem::kNoExecutable, Problem::kExecutableNotUnique, Problem::kExceptsEverything}));
  EXPECT_EQ(at(kMonitoredFilesKey, 2), std::vector<Problem>{Problem::kReportsNothing});
  EXPECT_EQ(at(kExceptionsKey, 0), std::vector<Problem>{Problem::kUnknownExceptedUser});
}

// However often a text is given (aliases make 320,000 cheap), it is judged
// at its first entry and its repeats are told in one line.
TEST(CheckLists, RepeatsAreToldOnceHoweverOftenGiven) {
  TempDir dir;
  const std::string plain = dir / "plain";
  writeFile(plain, "");
  for (const std::size_t times : {std::size_t{2}, std::size_t{320000}}) {
    SCOPED_TRACE(times);
    Config config;
    config.MonitoredFiles.assign(times, plain);
    config.IgnoreUsers.assign(times, "root");
    config.IgnoreActions.assign(times, "write");
    std::vector<std::string> got;
    for (const Finding& f : checkConfig(config, goodHost())) {
      if (f.field != "host") got.push_back(f.line());
    }
    const std::string inAll =
        times > 2 ? fmt::format(", which is given {} times in all", times) : "";
    const std::vector<std::string> want = {
        fmt::format("note: monitored_files[1] {}: repeats monitored_files[0]{}; harmless",
                    quote(plain), inAll),
        fmt::format("note: ignore_users[1] \"root\": repeats ignore_users[0]{}; harmless", inAll),
        fmt::format("warning: ignore_actions[0] \"write\": has no effect (it is given {} times in "
                    "all): only \"read\", in lower case and nothing else, is an action",
                    times),
    };
    EXPECT_EQ(got, want);
  }
}

TEST(CheckMonitoredFiles, AnotherMountShowsTheFileUnderAnotherName) {
  if (!isRoot()) GTEST_SKIP() << "mounting needs root";
  TempDir dir;
  // Parents come before their children, since mkdir creates a single level.
  for (const char* d : {"src", "src/shared", "view", "fresh", "src/spaced", "spaced view"}) {
    ASSERT_EQ(::mkdir((dir / d).c_str(), 0755), 0);
  }
  writeFile(dir / "src/shared/file", "");
  writeFile(dir / "src/alone", "");
  writeFile(dir / "src/single", "");
  writeFile(dir / "src/target", "");
  writeFile(dir / "src/spaced/file", "");

  // The order is shared with the cases below: entries[i] is judged by cases[i]. Entries 0 and 1, 3
  // and 4, and 6 and 7 are pairs that name each other, while 2 and 5 are the controls that must
  // get no finding.
  const std::vector<std::string> entries = {
      dir / "src/shared/file",   // 0: also under view
      dir / "view/file",         // 1: the same file through the bind mount
      dir / "src/alone",         // 2: its device is mounted twice, but view shows only shared/
      dir / "src/target",        // 3: a file with another file bound over it
      dir / "src/single",        // 4: that other file
      dir / "fresh/file",        // 5: on a file system mounted once
      dir / "src/spaced/file",   // 6: also under a mount point with a blank (\040 in the table)
      dir / "spaced view/file",  // 7: the same file through that mount point
  };
  // With any_name the other mount's name is reported too: a note.
  for (const bool anyName : {false, true}) {
    // The mounts live in the child's namespace and vanish with it, so the second pass can mount
    // over the same directories again. A failure inside the child is returned as text beginning
    // with "error", because an assertion made there would not reach the parent. Serialised
    // findings begin with a number, so the two cannot be confused.
    const std::string out = runInChild([&] {
      if (!privateMounts()) return std::string("error: private mounts");
      if (!bindMount(dir / "src/shared", dir / "view") ||
          !bindMount(dir / "src/single", dir / "src/target") ||
          !bindMount(dir / "src/spaced", dir / "spaced view") ||
          ::mount("tmpfs", (dir / "fresh").c_str(), "tmpfs", 0, nullptr) != 0) {
        return std::string("error: mounts");
      }
      // Written after the tmpfs is mounted, or the mount would hide it. The file disappears with
      // the namespace, and the next pass writes it anew.
      writeFile(dir / "fresh/file", "");
      Config config;
      config.MonitoredFiles = entries;
      config.AnyName = anyName;
      // Uses probeHost here and in the child, after the mounts, so that the mount table it reads
      // is the one just shaped. Any findings about the host itself are harmless, as the parent
      // looks at monitored_files alone.
      return serialise(checkConfig(config, probeHost()));
    });
    ASSERT_FALSE(out.starts_with("error")) << out;
    const std::vector<Finding> findings = deserialise(out);

    const struct {
      std::vector<Problem> want;
      std::string alsoAs;
    } cases[] = {
        {{Problem::kOtherMount}, dir / "view/file"},
        {{Problem::kOtherMount}, dir / "src/shared/file"},
        {{}, ""},
        {{Problem::kOtherMount}, dir / "src/single"},
        {{Problem::kOtherMount}, dir / "src/target"},
        {{}, ""},
        {{Problem::kOtherMount}, dir / "spaced view/file"},
        {{Problem::kOtherMount}, dir / "src/spaced/file"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      EXPECT_EQ(problemsAt(findings, "monitored_files", i), cases[i].want) << entries[i];
      for (const Finding& f : findings) {
        if (f.field == "monitored_files" && f.index == i) {
          // The problem alone is not enough: the detail must also name the other path, quoted as
          // the checker quotes it. For the two controls the loop finds nothing, so their empty
          // name is never looked for.
          EXPECT_NE(f.detail.find(quote(cases[i].alsoAs)), std::string::npos) << f.detail;
          EXPECT_EQ(f.severity, anyName ? Severity::kNote : Severity::kWarning) << f.detail;
        }
      }
    }
  }
}

// Equal hashes share one slot of the watched-path map, so slots are counted by
// hash, not by entry.
TEST(CheckMonitoredFiles, HashCapacityCountsDistinctHashes) {
  // The two collision cases below depend on this pair having equal hashes. Checked at compile
  // time, a change of hash function breaks the build and does not quietly turn them into cases
  // without a collision.
  static_assert(simpleHash("/aB") == simpleHash("/b!"));
  const auto distinct = [](std::size_t n) {
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < n; ++i) paths.push_back(fmt::format("/nonexistent/{}", i));
    return paths;
  };
  const auto with = [](std::vector<std::string> paths, std::vector<std::string> more) {
    paths.insert(paths.end(), more.begin(), more.end());
    return paths;
  };
  // The map has 32 slots. In the last case 31 paths fill slots 1 to 31, "/aB" at index 31 takes
  // the 32nd, "/b!" at index 32 shares it, and "/c" at index 33 is the first with no slot. With 34
  // distinct paths just index 32 is named, so the finding marks where the map overflows and is not
  // repeated for the entries after it.
  const struct {
    const char* name;
    std::vector<std::string> files;
    std::optional<std::size_t> refusedAt;
  } cases[] = {
      {"exactly full", distinct(32), std::nullopt},
      {"one too many", distinct(33), 32},
      {"two too many, refused once", distinct(34), 32},
      {"a repeat takes no slot", with(distinct(32), {"/nonexistent/0"}), std::nullopt},
      {"a collision takes no slot", with(distinct(31), {"/aB", "/b!"}), std::nullopt},
      {"the slot after the collision", with(distinct(31), {"/aB", "/b!", "/c"}), 33},
  };
  for (const auto& c : cases) {
    Config config;
    config.MonitoredFiles = c.files;
    std::vector<std::size_t> refused;
    for (const Finding& f : checkConfig(config, goodHost())) {
      if (f.problem == Problem::kTooManyHashes) {
        EXPECT_EQ(f.severity, Severity::kWarning);
        // The paths do not exist and get other findings too, so the loop keeps this one problem. A
        // finding without an index becomes SIZE_MAX, which matches no case and so fails the
        // comparison where dropping it would hide the mistake.
        refused.push_back(f.index.value_or(SIZE_MAX));
      }
    }
    EXPECT_EQ(refused, c.refusedAt ? std::vector{*c.refusedAt} : std::vector<std::size_t>{})
        << c.name;
  }
}

// --- ignore_users -------------------------------------------------------------

TEST(CheckIgnoreUsers, UnknownNamesAndAccountsBeyondTheMap) {
  if (!isRoot()) GTEST_SKIP() << "mounting the user database fixture needs root";
  // u01..u18 are uids 2001..2018, and alias01 is a second name of 2001.
  const std::string passwd = FAM_SOURCE_DIR "/tests/fixtures/check/passwd";
  // The indices used below follow from this order: u01 is 0, alias01 is 1, and u02 to u16 sit at 2
  // to 16. That makes 16 distinct uids, which fill the map exactly. If alias01 took a slot of its
  // own, u16 would already be reported. The extra names start at 17, with u17 and u18 at 19 and
  // 20, and both of those are reported.
  std::vector<std::string> users = {"u01", "alias01"};
  for (int i = 2; i <= 16; ++i) users.push_back(fmt::format("u{:02}", i));
  users.insert(users.end(), {"nosuch", "u01", "u17", "u18", "1000", std::string("root\0x", 6),
                             std::string("u02\0", 4)});
  std::vector<std::vector<Problem>> want(users.size());
  want[1] = {Problem::kSameAccount};
  want[17] = {Problem::kUnknownUser};
  want[18] = {Problem::kSameAccount};
  want[19] = {Problem::kBeyondUserCapacity};
  want[20] = {Problem::kBeyondUserCapacity};
  want[21] = {Problem::kUnknownUser};  // a name, not uid 1000
  // A zero byte, inside or at the end, makes a name that no account has,
  // not "root" or "u02".
  want[22] = {Problem::kUnknownUser};
  want[23] = {Problem::kUnknownUser};

  const std::string out = runInChild([&] {
    // The fixture is bound over /etc/passwd before checkConfig looks any name up, and just for
    // this child, so the real user database of the host is neither changed nor consulted.
    if (!privateMounts() || !bindMount(passwd, "/etc/passwd")) return std::string("error: mounts");
    Config config;
    config.IgnoreUsers = users;
    return serialise(checkConfig(config, goodHost()));
  });
  ASSERT_FALSE(out.starts_with("error")) << out;
  const std::vector<Finding> findings = deserialise(out);
  for (std::size_t i = 0; i < users.size(); ++i) {
    EXPECT_EQ(problemsAt(findings, "ignore_users", i), want[i]) << users[i];
  }
  for (const Finding& f : findings) {
    if (f.problem == Problem::kSameAccount) {
      EXPECT_EQ(f.severity, Severity::kNote);
    }
  }
}

// --- ignore_actions -----------------------------------------------------------

TEST(CheckIgnoreActions, OnlyTheExactWordReadHasAnEffect) {
  const struct {
    std::string action;
    bool effective;
  } cases[] = {
      {"read", true},   {"Read", false},  {"READ", false}, {" read", false},
      {"read ", false}, {"write", false}, {"", false},     {std::string("read\0", 5), false},
  };
  Config config;
  for (const auto& c : cases) config.IgnoreActions.push_back(c.action);
  const std::vector<Finding> findings = checkConfig(config, goodHost());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(problemsAt(findings, "ignore_actions", i),
              cases[i].effective ? std::vector<Problem>{} : std::vector{Problem::kNoEffect})
        << quote(cases[i].action);
  }
}

// --- the host -----------------------------------------------------------------

std::string describe(const HostFacts& h) {
  // Puts the facts into one string, since a string is what comes back from the child. The mount
  // table is reduced to none or some because its content differs from machine to machine.
  return fmt::format("btf={} tracing={} io_uring={} mounts={}", h.btfReadable, h.tracingDir,
                     static_cast<int>(h.ioUring), h.mounts.empty() ? "none" : "some");
}

// Each case shapes the host in a mount namespace of its own: a tmpfs over a
// directory hides what the kernel put there, a bind mount replaces a file.
TEST(CheckHost, ProbeSeesWhatTheMonitorNeeds) {
  if (!isRoot()) GTEST_SKIP() << "mounting needs root";
  TempDir dir;
  // One small file for each value of the switch, with the line break that a sysctl file ends in.
  // Binding one over the real switch changes what the probe reads and leaves the kernel's setting
  // alone.
  for (const char* v : {"0", "1", "2"}) writeFile(dir / v, std::string(v) + "\n");
  const auto hide = [](const char* path) {
    return ::mount("tmpfs", path, "tmpfs", 0, nullptr) == 0;
  };
  const auto sysctl = [&](const char* v) {
    return bindMount(dir / v, "/proc/sys/kernel/io_uring_disabled");
  };
  // Without the switch the system call answers; as root it is refused only
  // when the real switch says disabled.
  std::string real;
  std::ifstream("/proc/sys/kernel/io_uring_disabled") >> real;
  // Read in the parent before any mount, for the one case that hides the switch. A real value of 1
  // counts as enabled here because root may still use io_uring, and so does a missing file, which
  // leaves the string empty.
  const int unswitched = static_cast<int>(real == "2" ? IoUring::kDisabled : IoUring::kEnabled);
  const int enabled = static_cast<int>(IoUring::kEnabled);

  // The cases run on an unmodified probeHost, so the machine itself must have BTF. All but the
  // last set the switch themselves, which keeps its real value out of the result. The bare
  // directory case hides the debug directory as well, since the probe would otherwise find the
  // tracing directory in its older place.
  const struct {
    const char* name;
    std::function<bool()> shape;
    std::string want;
  } cases[] = {
      {"tracefs in its place", [&] { return sysctl("0"); },
       fmt::format("btf=true tracing=/sys/kernel/tracing io_uring={} mounts=some", enabled)},
      {"a bare directory is not tracefs",
       [&] { return hide("/sys/kernel/tracing") && hide("/sys/kernel/debug") && sysctl("0"); },
       fmt::format("btf=true tracing= io_uring={} mounts=some", enabled)},
      {"debugfs in the older place",
       [&] {
         return hide("/sys/kernel/tracing") &&
                ::mount("debugfs", "/sys/kernel/debug", "debugfs", 0, nullptr) == 0 && sysctl("0");
       },
       fmt::format("btf=true tracing=/sys/kernel/debug/tracing io_uring={} mounts=some", enabled)},
      {"no kernel BTF", [&] { return hide("/sys/kernel/btf") && sysctl("0"); },
       fmt::format("btf=false tracing=/sys/kernel/tracing io_uring={} mounts=some", enabled)},
      {"io_uring restricted to a group", [&] { return sysctl("1"); },
       fmt::format("btf=true tracing=/sys/kernel/tracing io_uring={} mounts=some",
                   static_cast<int>(IoUring::kRestricted))},
      {"io_uring disabled", [&] { return sysctl("2"); },
       fmt::format("btf=true tracing=/sys/kernel/tracing io_uring={} mounts=some",
                   static_cast<int>(IoUring::kDisabled))},
      {"no io_uring switch", [&] { return hide("/proc/sys/kernel"); },
       fmt::format("btf=true tracing=/sys/kernel/tracing io_uring={} mounts=some", unswitched)},
  };
  for (const auto& c : cases) {
    const std::string got = runInChild([&] {
      // Private mounts come first so that nothing later reaches the host, and tracefs second so
      // that a shape can then cover it. The first failing step ends the chain, which leaves its
      // errno for the message.
      if (!privateMounts() || !ensureTracefs() || !c.shape()) {
        return fmt::format("error: shaping the host: {}", Error::errnoText(errno));
      }
      return describe(probeHost());
    });
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// The first problem in each list is the note that any_name, or its absence, brings with it;
// whatever follows is a need the host does not meet. That is why a list longer than one is the
// same as having a warning.
TEST(CheckHost, OnlyMissingNeedsAreWarnings) {
  const struct {
    bool btf;
    const char* tracing;
    bool anyName;
    std::vector<Problem> want;
  } cases[] = {
      {true, "/sys/kernel/tracing", false, {Problem::kOpenatOnly}},
      {false, "/sys/kernel/tracing", false, {Problem::kOpenatOnly, Problem::kNoBtf}},
      {true, "", false, {Problem::kOpenatOnly, Problem::kNoTracingFs}},
      {true, "/sys/kernel/tracing", true, {Problem::kAnyNameLimits}},
      {false, "/sys/kernel/tracing", true, {Problem::kAnyNameLimits, Problem::kNoBtf}},
  };
  for (const auto& c : cases) {
    HostFacts host = goodHost();
    host.btfReadable = c.btf;
    host.tracingDir = c.tracing;
    Config config;
    config.AnyName = c.anyName;
    const std::vector<Finding> findings = checkConfig(config, host);
    std::vector<Problem> got;
    for (const Finding& f : findings) got.push_back(f.problem);
    EXPECT_EQ(sorted(got), sorted(c.want));
    EXPECT_EQ(anyWarning(findings), c.want.size() > 1);
  }
}

// The host note is what a user learns of the opens any_name cannot see.
TEST(CheckHost, AnyNameNamesWhatStaysUnseen) {
  Config config;
  config.AnyName = true;
  const std::vector<Finding> findings = checkConfig(config, goodHost());
  // With no entries and nothing wanting on the host, the note about any_name is the whole result.
  // The loop below can therefore read findings[0].
  ASSERT_EQ(findings.size(), 1u);
  for (const char* unseen :
       {"opens the kernel refuses (seen only under the exact text)", "executions",
        "io_uring fixed-file opens", "opens made inside the kernel",
        "a descriptor closed by another thread before the open returns"}) {
    EXPECT_NE(findings[0].detail.find(unseen), std::string::npos) << unseen;
  }
  EXPECT_EQ(findings[0].severity, Severity::kNote);
}

// The note says which form the identity probe takes on this kernel, and
// so what stays unseen.
TEST(CheckHost, AnyNameNamesTheIdentityProbesForm) {
  Config config;
  config.AnyName = true;
  // An empty fileLayer means that the probe could not find out, which has a wording of its own.
  // The three cases with false and true give the same note and look for three different parts of
  // it.
  struct Case {
    std::optional<bool> fileLayer;
    bool typed;
    const char* form;
  };
  for (const Case& c : {
           Case{true, true, "(file layer): refused opens"},
           Case{false, true, "the kernel refuses BPF trampolines"},
           Case{std::nullopt, true, "takes root to try"},
           Case{false, true, "IOSQE_CQE_SKIP_SUCCESS"},
           Case{false, true, "(typed reads)"},
           Case{false, false,
                "(helper reads: the kernel has no bpf_rdonly_cast, which came with Linux 6.2)"},
       }) {
    HostFacts host = goodHost();
    host.fileLayer = c.fileLayer;
    host.typedReads = c.typed;
    const std::string_view form = c.form;
    const std::vector<Finding> findings = checkConfig(config, host);
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_NE(findings[0].detail.find(form), std::string::npos) << findings[0].detail;
  }
}

// --- the executable -----------------------------------------------------------

// Runs the checker in dir with the tracing file system in place, in a mount
// namespace of its own so that nothing global changes. One that hangs ends
// by the alarm.
ProgramRun runChecker(const TempDir& dir) {
  return runProgram({.program = FAM_CHECK_EXECUTABLE,
                     .dir = dir.path(),
                     .outputs = dir.path(),
                     .prepare = [] { return privateMounts() && ensureTracefs(); },
                     .alarm = std::chrono::seconds(30)});
}

// Splits at line feeds alone. A carriage return or another control character stays in its line,
// where the caller's check can find it.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// 200,000 items inside 9,990 nested flow lists, some 420 KB.
std::string deepItems() {
  // The depth of 9,990 stays just below the parser's limit of 10,000, and some 420 KB is well
  // below 1 MiB. The input thus passes both of those limits and must be stopped by the limit on
  // steps.
  std::string s = "monitored_files: " + std::string(9990, '[');
  for (int i = 0; i < 200000; ++i) s += "a,";
  return s + "a" + std::string(9990, ']') + "\n";
}

TEST(CheckExecutable, ExitStatusSaysWhetherAnythingCanBeMissed) {
  if (!isRoot()) GTEST_SKIP() << "the tracing file system is mounted for the run";
  TempDir files;
  writeFile(files / "watched", "");
  writeFile(files / "linked", "");
  ASSERT_EQ(::link((files / "linked").c_str(), (files / "linked-too").c_str()), 0);
  const std::string clean = fmt::format(
      "monitored_files:\n  - {}\n  - {}\nignore_actions: [read]\nignore_users: [root]\n",
      files / "watched", files / "watched");
  // Escapes YAML turns into a line break, a carriage return, ESC, NEL and
  // the line separator: none may reach the report raw.
  const std::string forged =
      "monitored_files:\n"
      "  - /nonexistent/check-target\n"
      "  - \"/nonexistent/x\\n\\r\\e[2Kwarning: forged\\N\\Lnote: forged\"\n";

  // Padded with a comment to exactly the largest size taken.
  const std::string mebibyte = clean + "#" + std::string((1 << 20) - clean.size() - 2, 'x') + "\n";
  // Stand-ins for config.yaml that are not regular files, or not ones to read.
  const std::string fifo = "fifo", zero = "zero", pagemap = "pagemap";
  const std::string deep(1000000, '[');
  // Far longer than any line here, and far shorter than one line for each
  // of 320,000 entries.
  constexpr std::size_t kMostReport = std::size_t{16} << 10;
  const struct {
    const char* name;
    std::optional<std::string> config;  // nullopt: no config.yaml at all; fifo, zero: see above
    int status;
    std::size_t warnings;
    std::string err;  // the start of standard error
  } cases[] = {
      {"clean", clean, 0, 0, ""},
      {"clean, 1 MiB", mebibyte, 0, 0, ""},
      // A hard link and a file not created yet: seen with any_name.
      {"other names with any_name",
       fmt::format("monitored_files: [{}, {}]\nany_name: true\n", files / "linked",
                   files / "later"),
       0, 0, ""},
      {"other names without any_name",
       fmt::format("monitored_files: [{}, {}]\n", files / "linked", files / "later"), 1, 2, ""},
      {"any_name not a boolean", "any_name: yes\n", 2, 0,
       "Failed to load config: parsing config: yaml: unmarshal errors:\n  line 1: cannot "
       "unmarshal !!str `yes` into bool\n"},
      {"more than 1 MiB", mebibyte + "\n", 2, 0,
       "Failed to load config: reading config file: read config.yaml: larger than 1 MiB\n"},
      {"link to /proc/self/pagemap", pagemap, 2, 0,
       "Failed to load config: reading config file: read config.yaml: larger than 1 MiB\n"},
      {"200,000 items inside 9,990 levels", deepItems(), 2, 0,
       "Failed to load config: parsing config: yaml: line 1: too much inside deep flow "
       "collections: reading it would take more than 350000000 steps\n"},
      {"zero byte in an ignored name",
       fmt::format("monitored_files: [{}]\nignore_users: [\"root\\0x\"]\n", files / "watched"), 1,
       1, ""},
      {"findings", forged, 1, 2, ""},
      {"no config", std::nullopt, 2, 0,
       "Failed to load config: reading config file: open config.yaml: no such file or "
       "directory\n"},
      {"not a list", "monitored_files: /etc/passwd\n", 2, 0,
       "Failed to load config: parsing config: yaml: unmarshal errors:\n  line 1: "},
      {"not YAML", "monitored_files: [\n", 2, 0, "Failed to load config: parsing config: yaml: "},
      {"boolean word", "monitored_files: yes\n", 2, 0,
       "Failed to load config: parsing config: yaml: unmarshal errors:\n  line 1: cannot "
       "unmarshal !!str `yes` into []string\n"},
      {"bad merge", "<<: [/etc/passwd]\n", 2, 0,
       "Failed to load config: parsing config: yaml: map merge requires map or sequence of maps "
       "as the value\n"},
      {"a million levels", "monitored_files: " + deep, 2, 0,
       "Failed to load config: parsing config: yaml: exceeded max depth of 10000\n"},
      // One path through aliases: decoded, and one warning and one note.
      {"100,000 aliases of a missing path", test::aliasedPath("/nonexistent/x", 100000), 1, 1, ""},
      {"320,000 aliases of a 60 KB path", test::longAliasedPath(), 2, 0,
       "Failed to load config: parsing config: yaml: line 2: too large with aliases expanded: "
       "more than 1572864 bytes of text\n"},
      {"a billion items through nested aliases", test::nestedAliases(), 2, 0,
       "Failed to load config: parsing config: yaml: line 7: too large with aliases expanded: "
       "more than 1572864 nodes\n"},
      {"named pipe", fifo, 2, 0,
       "Failed to load config: reading config file: read config.yaml: not a regular file (a "
       "named pipe)\n"},
      {"link to /dev/zero", zero, 2, 0,
       "Failed to load config: reading config file: read config.yaml: not a regular file (a "
       "character device)\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.config == fifo) {
      ASSERT_EQ(::mkfifo((dir / "config.yaml").c_str(), 0600), 0);
    } else if (c.config == zero) {
      std::filesystem::create_symlink("/dev/zero", dir / "config.yaml");
    } else if (c.config == pagemap) {
      std::filesystem::create_symlink("/proc/self/pagemap", dir / "config.yaml");
    } else if (c.config) {
      writeFile(dir / "config.yaml", *c.config);
    }
    const ProgramRun run = runChecker(dir);
    ASSERT_TRUE(WIFEXITED(run.status)) << c.name;
    EXPECT_EQ(WEXITSTATUS(run.status), c.status) << c.name << "\n" << run.out << run.err;
    EXPECT_TRUE(run.err.starts_with(c.err)) << c.name << ": " << run.err;
    EXPECT_LE(run.out.size(), kMostReport) << c.name;
    if (c.status == 2) {
      EXPECT_EQ(run.out, "") << c.name;
      continue;
    }
    EXPECT_EQ(run.err, "") << c.name;
    std::size_t warnings = 0;
    for (const std::string& line : lines(run.out)) {
      EXPECT_TRUE(line.starts_with("warning: ") || line.starts_with("note: ")) << line;
      warnings += line.starts_with("warning: ");
      for (const char ch : line) EXPECT_GE(static_cast<unsigned char>(ch), 0x20) << line;
      EXPECT_EQ(line.find("\xc2\x85"), std::string::npos) << line;
      EXPECT_EQ(line.find("\xe2\x80\xa8"), std::string::npos) << line;
    }
    EXPECT_EQ(warnings, c.warnings) << c.name << "\n" << run.out;
  }
}

}  // namespace
}  // namespace fam
