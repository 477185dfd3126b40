#include "config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "alias_bombs.h"
#include "kernel_util.h"
#include "read_file.h"
#include "temp_dir.h"

namespace fam {

// Failures then show the lists rather than the record's bytes.
void PrintTo(const Config& c, std::ostream* os) {
  const auto list = [os](const char* name, const std::vector<std::string>& v) {
    *os << name << "{";
    for (const std::string& s : v) *os << ::testing::PrintToString(s) << ",";
    *os << "} ";
  };
  list("MonitoredFiles", c.MonitoredFiles);
  list("IgnoreActions", c.IgnoreActions);
  list("IgnoreUsers", c.IgnoreUsers);
  *os << "AnyName " << c.AnyName;
}

namespace {

using L = std::vector<std::string>;
using test::aliases;
using test::TempDir;

Result<Config> loadText(const std::string& yaml) {
  const TempDir dir;
  return loadConfig(dir.write("config.yaml", yaml));
}

struct DecodeCase {
  const char* name;
  std::string yaml;
  Config want;
  // The YAML reader's error after "parsing config: "; empty when the file is good.
  std::string error;
};

// Keeps the test names that CTest lists short: the case's name, not its bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class ConfigDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(ConfigDecodeTest, Loads) {
  const DecodeCase& c = GetParam();
  const Result<Config> got = loadText(c.yaml);
  if (c.error.empty()) {
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, c.want);
    return;
  }
  ASSERT_FALSE(got.ok()) << ::testing::PrintToString(*got);
  EXPECT_EQ(got.error().text(), "parsing config: " + c.error);
  const bool decoding = c.error.starts_with("yaml: unmarshal errors:");
  EXPECT_EQ(got.error().is(kConfigDecoding), decoding);
  EXPECT_EQ(got.error().is(kConfigSyntax), !decoding);
}

const DecodeCase kDecodeCases[] = {
    {"EmptyFile", "", {}, ""},
    {"BlanksAndLineBreaksOnly", "  \n\t\n\r\n   ", {}, ""},
    {"CommentsOnly", "# nothing watched yet\n", {}, ""},
    {"NullDocument", "~\n", {}, ""},
    {"EmptyExplicitDocument", "---\n...\n", {}, ""},
    {"AllThreeKeysBlockAndFlow",
     "monitored_files:\n  - /etc/shadow\n  - /etc/passwd\n  - /etc/shadow\n"
     "ignore_actions: [read]\nignore_users: [backup, \"1000\"]\n",
     {L{"/etc/shadow", "/etc/passwd", "/etc/shadow"}, L{"read"}, L{"backup", "1000"}},
     ""},
    {"AbsentKeysGiveEmptyLists", "ignore_users: [backup]\n", {L{}, L{}, L{"backup"}}, ""},
    {"KeysWithoutValueOrNull", "monitored_files:\nignore_actions: ~\nignore_users: []\n", {}, ""},
    {"OtherKeysIgnoredWhateverTheirValue",
     "Monitored_Files: [/a]\nmonitoredfiles: [/b]\nMONITORED_FILES: /c\n"
     "other: {deep: [[x], {y: z}], <<: 1}\n\"<<\": /e\nmonitored_files: [/d]\n",
     {L{"/d"}, L{}, L{}},
     ""},
    {"MergeKeyMergesAMapping",
     "defaults: &defaults\n  monitored_files: [/etc/passwd]\n  ignore_actions: [read]\n"
     "<<: *defaults\n",
     {L{"/etc/passwd"}, L{"read"}, L{}},
     ""},
    {"MergeKeyWithAnInlineMapping", "<<: {ignore_users: [backup]}\n", {L{}, L{}, L{"backup"}}, ""},
    {"KeysWrittenBeforeTheMergeKeyWin",
     "d: &d {monitored_files: [/merged], ignore_users: [backup]}\n"
     "monitored_files: [/own]\n<<: *d\n",
     {L{"/own"}, L{}, L{"backup"}},
     ""},
    {"KeysWrittenAfterTheMergeKeyWin",
     "d: &d {monitored_files: [/merged], ignore_users: [backup]}\n"
     "<<: *d\nmonitored_files: [/own]\n",
     {L{"/own"}, L{}, L{"backup"}},
     ""},
    {"MergeSequenceEarlierMappingsWin",
     "a: &a {monitored_files: [/a]}\nb: &b {monitored_files: [/b], ignore_users: [b]}\n"
     "c: &c {ignore_users: [c], ignore_actions: [read]}\n<<: [*a, *b, *c]\n",
     {L{"/a"}, L{"read"}, L{"b"}},
     ""},
    {"MergedMappingsMergeTheirOwn",
     "base: &base {ignore_users: [backup], monitored_files: [/base]}\n"
     "mid: &mid {<<: *base, monitored_files: [/mid]}\n<<: *mid\n",
     {L{"/mid"}, L{}, L{"backup"}},
     ""},
    {"MergeCycleEnds",
     "&root\nmonitored_files: [/a]\n<<: [*root, {<<: *root, ignore_users: [u]}]\n",
     {L{"/a"}, L{}, L{"u"}},
     ""},
    {"EmptyMergeSequence", "<<: []\nignore_actions: [read]\n", {L{}, L{"read"}, L{}}, ""},
    {"DepthOfTenThousandLevels",
     "monitored_files: " + std::string(9999, '[') + std::string(9999, ']') + "\n",
     {},
     "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into string"},
    {"PlainScalarsKeptAsWritten",
     "monitored_files: [0755, true, 2001-01-01, 1e3, 0x1F, off, 1_000, -.inf, yes]\n",
     {L{"0755", "true", "2001-01-01", "1e3", "0x1F", "off", "1_000", "-.inf", "yes"}, L{}, L{}},
     ""},
    {"NothingTrimmedOrFolded",
     "ignore_actions: [\" read\", READ, Read, 'read ']\n",
     {L{}, L{" read", "READ", "Read", "read "}, L{}},
     ""},
    {"QuotedEmptyItems", "ignore_actions: [\"\", '']\n", {L{}, L{"", ""}, L{}}, ""},
    {"NullItemsLeftOut",
     "monitored_files:\n  - /etc/passwd\n  - ~\n  - null\n  - Null\n  - NULL\n  -\n  - !!null\n"
     "  - /etc/shadow\n",
     {L{"/etc/passwd", "/etc/shadow"}, L{}, L{}},
     ""},
    {"QuotedOrTaggedNullsAreTexts",
     "monitored_files:\n  - \"~\"\n  - 'null'\n  - !!str null\n  - !!str\n",
     {L{"~", "null", "null", ""}, L{}, L{}},
     ""},
    {"AnchorsAndAliases",
     "base: &paths [/etc/passwd, /etc/shadow]\nmonitored_files: *paths\n"
     "ignore_users:\n  - &u backup\n  - *u\n",
     {L{"/etc/passwd", "/etc/shadow"}, L{}, L{"backup", "backup"}},
     ""},
    {"OnlyTheFirstDocument",
     "monitored_files: [/a]\n---\nmonitored_files: [/b]\n--- [\n",
     {L{"/a"}, L{}, L{}},
     ""},
    {"Utf8BytesUnchanged",
     "monitored_files: [/tmp/caf\xc3\xa9, \"/tmp/\xe6\x97\xa5\xe6\x9c\xac\", "
     "/tmp/\xf0\x9f\x93\x81, \"/tmp/caf\\u00e9\"]\n",
     {L{"/tmp/caf\xc3\xa9", "/tmp/\xe6\x97\xa5\xe6\x9c\xac", "/tmp/\xf0\x9f\x93\x81",
        "/tmp/caf\xc3\xa9"},
      L{}, L{}},
     ""},
    {"NulEscapeKept",
     "monitored_files: [\"abc\\0def\"]\n",
     {L{std::string("abc\0def", 7)}, L{}, L{}},
     ""},

    {"ScalarInPlaceOfList",
     "monitored_files: /etc/passwd\n",
     {},
     "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `/etc/pa...` into []string"},
    {"ValueCutOnlyAboveTenBytes",
     "ignore_users: abcdefghij\nignore_actions: abcdefghijk\n",
     {},
     "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `abcdefghij` into []string\n"
     "  line 2: cannot unmarshal !!str `abcdefg...` into []string"},
    {"QuotedEmptyInPlaceOfList",
     "monitored_files: \"\"\n",
     {},
     "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `` into []string"},
    {"MappingInPlaceOfList",
     "ignore_users:\n  root: 0\n",
     {},
     "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!map into []string"},
    {"ListOrMappingAsItem",
     "monitored_files:\n  - /a\n  - [/b]\n  - {c: d}\n",
     {},
     "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!seq into string\n"
     "  line 4: a monitored_files item that is a mapping needs any_name: true"},
    // With any_name, an item may be a mapping of its path, the kinds it
    // reports and its exceptions; a plain item beside it keeps every kind.
    {"PathPolicies",
     "any_name: true\nmonitored_files:\n  - /etc/shadow\n  - path: /etc/passwd\n"
     "    report: [write, refused]\n    except:\n      - executable: /usr/sbin/x\n"
     "      - unit: ssh.service\n        refused: true\n"
     "exceptions:\n  - user: backup\n  - cgroup: /system.slice/cron.service\n",
     [] {
       Config c;
       c.AnyName = true;
       c.MonitoredFiles = {"/etc/shadow", "/etc/passwd"};
       c.Policies = {PathPolicy{},
                     PathPolicy{kReportWrite | kReportRefused,
                                {AccessException{.Executable = "/usr/sbin/x"},
                                 AccessException{.Unit = "ssh.service", .Refused = true}}}};
       c.Exceptions = {AccessException{.User = "backup"},
                       AccessException{.Cgroup = "/system.slice/cron.service"}};
       return c;
     }(),
     ""},
    {"PolicyMistakesAreEachNamed",
     "any_name: true\nmonitored_files:\n  - path: /a\n    report: [read, exec]\n"
     "  - report: [write]\n  - path: /b\n    except:\n      - unit: a\n        user: b\n"
     "      - /usr/bin/x\n",
     {},
     "yaml: unmarshal errors:\n"
     "  line 4: unknown report kind exec (read, write, execute, refused or change)\n"
     "  line 5: a monitored_files item that is a mapping has no path\n"
     "  line 8: an exception names exactly one of executable, unit, cgroup or user\n"
     "  line 10: an exception is a mapping of one of executable, unit, cgroup or user"},
    {"TopLevelList",
     "- /etc/passwd\n",
     {},
     "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into fam::Config"},
    {"TopLevelScalar",
     "\nmonitored_files\n",
     {},
     "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `monitor...` into fam::Config"},
    {"RepeatedKnownKeyWithValidLists",
     "monitored_files: [/a]\nignore_users: []\nmonitored_files: [/b]\n",
     {},
     "yaml: unmarshal errors:\n"
     "  line 3: mapping key \"monitored_files\" already defined at line 1"},
    {"RepeatedKeyThroughAliasNamesTheAliasLine",
     "&k monitored_files: [/a]\n*k : [/b]\n",
     {},
     "yaml: unmarshal errors:\n"
     "  line 2: mapping key \"monitored_files\" already defined at line 1"},
    {"RepeatedUnknownKey",
     "note: a\nnote: b\nnote: c\n",
     {},
     "yaml: unmarshal errors:\n  line 2: mapping key \"note\" already defined at line 1\n"
     "  line 3: mapping key \"note\" already defined at line 1"},
    {"RepeatedKeyPrintedWithEscapes",
     "\"a\\tb\\0\\\"\\\\\\x7f\\u200b\xc3\xa9\": 1\n\"a\\tb\\0\\\"\\\\\\x7f\\u200b\xc3\xa9\": 2\n",
     {},
     "yaml: unmarshal errors:\n"
     "  line 2: mapping key \"a\\tb\\x00\\\"\\\\\\x7f\\u200b\xc3\xa9\" already defined at line 1"},
    // Code points that the journal would store as binary data, or that end
    // or turn a line: escaped in keys and in values alike.
    {"NoncharactersAndSeparatorsEscaped",
     "\"\\uFDD0\\uFFFE\\U0010FFFF\\u2028\\u200F\": 1\n\"\\uFDD0\\uFFFE\\U0010FFFF\\u2028\\u200F\": "
     "2\n"
     "ignore_users: \"\\uFDEF\\u061C\\u2029x\"\n",
     {},
     "yaml: unmarshal errors:\n"
     "  line 2: mapping key \"\\ufdd0\\ufffe\\U0010ffff\\u2028\\u200f\" already defined at line 1\n"
     "  line 3: cannot unmarshal !!str `\\xef\\xb7\\xaf\\xd8\\x9c\\xe2\\x80\\xa9x` into []string"},
    {"AllProblemsInDocumentOrder",
     "monitored_files: /etc/passwd\nignore_actions:\n  - read\n  - [write]\n"
     "monitored_files: []\nignore_users: 42\n",
     {},
     "yaml: unmarshal errors:\n"
     "  line 1: cannot unmarshal !!str `/etc/pa...` into []string\n"
     "  line 4: cannot unmarshal !!seq into string\n"
     "  line 5: mapping key \"monitored_files\" already defined at line 1\n"
     "  line 6: cannot unmarshal !!int `42` into []string"},
    {"BooleanWordsAreTexts",
     "monitored_files: yes\n",
     {},
     "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `yes` into []string"},
    {"ListAndMappingKeys",
     "? [a, b]\n: x\n[a]: y\n{k: v}: z\nmonitored_files: [/a]\n",
     {},
     "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into string\n"
     "  line 3: cannot unmarshal !!seq into string\n"
     "  line 4: cannot unmarshal !!map into string"},
    {"MergedValuesAreDecoded",
     "d: &d\n  ignore_users: backup\n  [k]: v\n<<: *d\n",
     {},
     "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `backup` into []string\n"
     "  line 3: cannot unmarshal !!seq into string"},
    {"MergedKeyIsNoRepeatButTwoMergeKeysAre",
     "d: &d {monitored_files: [/a]}\nmonitored_files: [/b]\n<<: *d\n<<: *d\n",
     {},
     "yaml: unmarshal errors:\n  line 4: mapping key \"<<\" already defined at line 3"},
    {"ControlBytesInValuesAndTagsEscaped",
     "monitored_files: \"\\e[2K\\r\\x7f\"\nignore_users: !<x%1B%0A> \"\\ey\"\n"
     "ignore_actions: \"\\e]0;long title\\a\"\n",
     {},
     "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `\\x1b[2K\\x0d\\x7f` into "
     "[]string\n"
     "  line 2: cannot unmarshal x\\x1b\\x0a `\\x1by` into []string\n"
     "  line 3: cannot unmarshal !!str `\\x1b]0;lon...` into []string"},
    {"AliasToScalarInPlaceOfListNamesTheAnchoredLine",
     "x: &p /etc/passwd\nmonitored_files: *p\n",
     {},
     "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `/etc/pa...` into []string"},

    {"UnclosedFlowSequence",
     "monitored_files: [/a\nignore_users: [b]\n",
     {},
     "yaml: line 2: did not find expected ',' or ']'"},
    {"BadIndentation",
     "monitored_files:\n  - /a\n - /b\n",
     {},
     "yaml: line 3: did not find expected key"},
    {"SyntaxErrorHidesDecodingProblems",
     "ignore_users: 42\nmonitored_files: [\n",
     {},
     "yaml: line 3: did not find expected node content"},
    {"UndefinedAlias",
     "monitored_files: *paths\n",
     {},
     "yaml: line 1: found undefined alias 'paths'"},
    {"BadMergeValue",
     "ignore_users: 42\n<<: /etc/passwd\nmonitored_files: /x\n",
     {},
     "yaml: map merge requires map or sequence of maps as the value"},
    {"BadMergeNull", "<<:\n", {}, "yaml: map merge requires map or sequence of maps as the value"},
    {"BadMergeSequenceItem",
     "a: &a [/etc/passwd]\n<<: [{ignore_users: [u]}, *a]\n",
     {},
     "yaml: map merge requires map or sequence of maps as the value"},
    {"BadMergeInAMergedMapping",
     "d: &d {<<: [x]}\n<<: *d\n",
     {},
     "yaml: map merge requires map or sequence of maps as the value"},
    {"DeeperThanTenThousandLevelsOfBrackets",
     std::string(10001, '[') + std::string(10001, ']') + "\n",
     {},
     "yaml: exceeded max depth of 10000"},
    {"DeeperThanTenThousandLevelsOfItems",
     "monitored_files: " +
         [] {
           std::string s;
           for (int i = 0; i < 10000; ++i) s += "[a, {b: ";
           return s;
         }(),
     {},
     "yaml: exceeded max depth of 10000"},
    {"DeeperThanTenThousandLevelsOfBlocks",
     [] {
       std::string s;
       for (int i = 0; i < 10001; ++i) s += "- ";
       return s + "x\n";
     }(),
     {},
     "yaml: exceeded max depth of 10000"},
    {"DeepBracketsAfterWideCharacters",
     "\xef\xbb\xbf\xc3\xa9\xe6\x97\xa5: \"\xf0\x9f\x93\x81\"\nk: " + std::string(1000000, '[') +
         "\n",
     {},
     "yaml: exceeded max depth of 10000"},
    {"FaultBeforeTheDeepestLevelComesFirst",
     "k: " + std::string(10001, '[') + "@\n",
     {},
     "yaml: line 1: found character that cannot start any token"},
    {"TenThousandFlowLevelsInABlockMapping",
     "monitored_files: " + std::string(10000, '[') + std::string(10000, ']') + "\n",
     {},
     "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into string"},
    {"TenThousandBlockLevelsAroundTenThousandFlowLevels",
     [] {
       std::string s;
       for (int i = 0; i < 10000; ++i) s += "- ";
       return s + std::string(10000, '[') + std::string(10000, ']') + "\n";
     }(),
     {},
     "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into fam::Config"},
    {"DeeperThanTenThousandFlowLevelsInABlockMapping",
     "monitored_files: " + std::string(10001, '[') + std::string(10001, ']') + "\n",
     {},
     "yaml: exceeded max depth of 10000"},
    // 50,000 items inside 5,000 levels: libyaml would scan the levels again
    // for every item.
    {"TooMuchInsideDeepFlowCollections",
     "monitored_files:\n  - " + std::string(5000, '[') +
         [] {
           std::string s;
           for (int i = 0; i < 50000; ++i) s += "a,";
           return s;
         }() +
         "a" + std::string(5000, ']') + "\n",
     {},
     "yaml: line 2: too much inside deep flow collections: reading it would take more than "
     "350000000 steps"},
    {"TheFirstHundredProblemsListed",
     "monitored_files: [" +
         [] {
           std::string s;
           for (int i = 0; i < 150; ++i) s += "[], ";
           return s;
         }() +
         "/a]\n",
     {},
     [] {
       std::string s = "yaml: unmarshal errors:";
       for (int i = 0; i < 100; ++i) s += "\n  line 1: cannot unmarshal !!seq into string";
       return s + "\n  and 50 more";
     }()},
    // Each alias counts as a copy of all it names, so that no aliasing
    // decodes to more than the bounds of nodes and text allow.
    {"AliasesOfAShortPathDecodedWithinTheBounds",
     test::aliasedPath("/a", 320000),
     {L(320000, "/a"), L{}, L{}},
     ""},
    // Under 1 MiB, which expanded would be 19 GB.
    {"AliasesOfALongPathBeyondTheTextBound",
     test::longAliasedPath(),
     {},
     "yaml: line 2: too large with aliases expanded: more than 1572864 bytes of text"},
    {"NestedAliasesBeyondTheNodeBound",
     test::nestedAliases(),
     {},
     "yaml: line 7: too large with aliases expanded: more than 1572864 nodes"},
    // A merged mapping is decoded once however often it is merged, but
    // counted at each of its aliases all the same.
    {"AliasesOfMappingsCountEveryNodeInThem",
     "u: &u x\nl: &l [" + aliases(100000, "u") + "]\nm: &m {ignore_users: *l}\n<<: [" +
         aliases(15, "m") + "]\n",
     {},
     "yaml: line 4: too large with aliases expanded: more than 1572864 nodes"},
    {"AliasesAsKeysCountEveryNodeInThem",
     "u: &u x\nl: &l [" + aliases(100000, "u") + "]\n" +
         [] {
           std::string s;
           for (int i = 0; i < 16; ++i) s += "? *l\n: x\n";
           return s;
         }(),
     {},
     "yaml: line 31: too large with aliases expanded: more than 1572864 nodes"},
    // An alias inside the collection it names stays one node: nothing that
    // reads the graph goes around a cycle.
    {"CycleCountedOnce",
     "&r {ignore_users: [a, b], m: [" + aliases(1000, "r") + "], <<: [" + aliases(1000, "r") +
         "]}\n",
     {L{}, L{}, L{"a", "b"}},
     ""},
    {"BytesThatAreNotUtf8",
     "monitored_files:\n  - /tmp/\xff\n",
     {},
     "yaml: line 2: invalid leading UTF-8 octet"},
};

INSTANTIATE_TEST_SUITE_P(Cases, ConfigDecodeTest, ::testing::ValuesIn(kDecodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A scalar where a list belongs is reported with the type that YAML gives
// it, which is what tells a user why 0755 or yes was not taken as a list.
TEST(ConfigScalarTagTest, ScalarInPlaceOfListNamesItsType) {
  const struct {
    const char* yaml;
    const char* value;
    const char* tag;
  } cases[] = {
      {"0755", "0755", "!!int"},
      {"0x1F", "0x1F", "!!int"},
      {"-3", "-3", "!!int"},
      {"1e3", "1e3", "!!float"},
      {".5", ".5", "!!float"},
      {".inf", ".inf", "!!float"},
      {"true", "true", "!!bool"},
      {"FALSE", "FALSE", "!!bool"},
      {"True", "True", "!!bool"},
      {"yes", "yes", "!!str"},
      {"Off", "Off", "!!str"},
      {"y", "y", "!!str"},
      {"N", "N", "!!str"},
      {"ON", "ON", "!!str"},
      {"no", "no", "!!str"},
      {"tRUE", "tRUE", "!!str"},
      {"2001-01-01", "2001-01-01", "!!timestamp"},
      {"2001-02-30", "2001-02-30", "!!str"},
      {"12ab", "12ab", "!!str"},
      {"'0755'", "0755", "!!str"},
      {"!!int x", "x", "!!int"},
      {"! 12", "12", "!!str"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    const Result<Config> got = loadText(std::string("ignore_users: ") + c.yaml + "\n");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), std::string("parsing config: yaml: unmarshal errors:\n  line 1: "
                                              "cannot unmarshal ") +
                                      c.tag + " `" + c.value + "` into []string");
  }
}

// A tag that a %TAG prefix makes as long as the file is cut in the problems
// that name it, as a long value is, so that the fatal line stays short.
TEST(ConfigScalarTagTest, LongTagsAreCutInProblems) {
  const std::string prefix = "tag:" + std::string(200000, 'x');
  const std::string yaml = "%TAG !t! " + prefix +
                           "\n---\nmonitored_files: !t!y a\nignore_actions: !t!y b\n"
                           "ignore_users: !t!y c\n";
  const Result<Config> got = loadText(yaml);
  ASSERT_FALSE(got.ok());
  ASSERT_TRUE(got.error().is(kConfigDecoding)) << got.error().text().substr(0, 200);
  const std::string& text = got.error().text();
  EXPECT_LT(text.size(), 2048u) << text.substr(0, 300);
  const std::string cut = "cannot unmarshal tag:" + std::string(256 - 4 - 3, 'x') + "...";
  for (const char* at : {"line 3: ", "line 4: ", "line 5: "}) {
    EXPECT_NE(text.find(at + cut + " `"), std::string::npos) << at << "\n" << text.substr(0, 400);
  }
}

// any_name takes the six core-schema spellings of a boolean and nothing
// else: a word that other YAML versions read as true is refused, so that no
// file turns the second probe on or off by a reading the user did not mean.
TEST(ConfigAnyNameTest, CoreSchemaBooleansOnly) {
  const struct {
    std::string yaml;
    bool want;
    const char* problem;  // the unmarshal problem on line 1; nullptr when it decodes
  } cases[] = {
      {"monitored_files: [/a]\n", false, nullptr},
      {"any_name:\n", false, nullptr},
      {"any_name: ~\n", false, nullptr},
      {"any_name: null\n", false, nullptr},
      {"any_name: !!null ''\n", false, nullptr},
      {"any_name: true\n", true, nullptr},
      {"any_name: True\n", true, nullptr},
      {"any_name: TRUE\n", true, nullptr},
      {"any_name: false\n", false, nullptr},
      {"any_name: False\n", false, nullptr},
      {"any_name: FALSE\n", false, nullptr},
      {"any_name: !!bool true\n", true, nullptr},
      {"d: &d {any_name: true}\n<<: *d\n", true, nullptr},
      {"d: &d {any_name: true}\nany_name: false\n<<: *d\n", false, nullptr},
      {"any_name: yes\n", false, "cannot unmarshal !!str `yes` into bool"},
      {"any_name: on\n", false, "cannot unmarshal !!str `on` into bool"},
      {"any_name: tRUE\n", false, "cannot unmarshal !!str `tRUE` into bool"},
      {"any_name: \"true\"\n", false, "cannot unmarshal !!str `true` into bool"},
      {"any_name: !!str true\n", false, "cannot unmarshal !!str `true` into bool"},
      {"any_name: !!bool yes\n", false, "cannot unmarshal !!bool `yes` into bool"},
      {"any_name: 1\n", false, "cannot unmarshal !!int `1` into bool"},
      {"any_name: [true]\n", false, "cannot unmarshal !!seq into bool"},
      {"any_name: {a: b}\n", false, "cannot unmarshal !!map into bool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    const Result<Config> got = decodeConfig(c.yaml);
    if (c.problem == nullptr) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(got->AnyName, c.want);
      continue;
    }
    ASSERT_FALSE(got.ok()) << ::testing::PrintToString(*got);
    EXPECT_TRUE(got.error().is(kConfigDecoding));
    EXPECT_EQ(got.error().text(),
              std::string("parsing config: yaml: unmarshal errors:\n  line 1: ") + c.problem);
  }
  // A repeated key is a problem like any other, and a bad value is listed
  // with the others in document order.
  const Result<Config> repeated = decodeConfig("any_name: true\nignore_users: 42\nany_name: yes\n");
  ASSERT_FALSE(repeated.ok());
  EXPECT_EQ(repeated.error().text(),
            "parsing config: yaml: unmarshal errors:\n"
            "  line 2: cannot unmarshal !!int `42` into []string\n"
            "  line 3: mapping key \"any_name\" already defined at line 1\n"
            "  line 3: cannot unmarshal !!str `yes` into bool");
}

TEST(ConfigReadTest, MissingFileInWorkingDirectory) {
  const TempDir dir;
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const Result<Config> got = loadConfig("config.yaml");
  std::filesystem::current_path(before);

  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "reading config file: open config.yaml: no such file or directory");
  EXPECT_EQ(got.error().errnum(), ENOENT);
}

TEST(ConfigReadTest, DirectoryFailsOnRead) {
  const TempDir dir;
  const Result<Config> got = loadConfig(dir.path());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "reading config file: read " + dir.path() + ": is a directory");
  EXPECT_EQ(got.error().errnum(), EISDIR);
}

// A named pipe would block the open until a writer came, and /dev/zero would
// read until memory ran out; neither may hold up start-up. Nor may a file
// longer than 1 MiB, counted by what is read, not by the size the file
// system tells: /proc/self/pagemap says 0 and reads without end. Each load
// runs in a child that an alarm ends, so a fault fails the test in seconds.
TEST(ConfigReadTest, RefusedAtOnceWhatCouldHoldUpStartUp) {
  const TempDir dir;
  const std::string fifo = dir / "fifo.yaml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << Error::errnoText(errno);
  const std::string zero = dir / "zero.yaml";
  std::filesystem::create_symlink("/dev/zero", zero);
  const std::string pagemap = dir / "pagemap.yaml";
  std::filesystem::create_symlink("/proc/self/pagemap", pagemap);
  // A comment fills the file to the byte count wanted; it decodes to nothing.
  const auto filled = [&](std::size_t size) {
    return dir.write("config-" + std::to_string(size) + ".yaml",
                     "#" + std::string(size - 2, 'x') + "\n");
  };
  const std::string large = "reading config file: read " + dir.path();
  const struct {
    std::string path;
    const ErrorKind* kind;  // nullptr when the file loads
    std::string want;
  } cases[] = {
      {fifo, &kNotRegularFile,
       "reading config file: read " + fifo + ": not a regular file (a named pipe)"},
      {zero, &kNotRegularFile,
       "reading config file: read " + zero + ": not a regular file (a character device)"},
      {filled(kMaxConfigBytes), nullptr, "loaded"},
      {filled(kMaxConfigBytes + 1), &kFileTooLarge,
       large + "/config-1048577.yaml: larger than 1 MiB"},
      {filled(std::size_t{50} << 20), &kFileTooLarge,
       large + "/config-52428800.yaml: larger than 1 MiB"},
      {pagemap, &kFileTooLarge, "reading config file: read " + pagemap + ": larger than 1 MiB"},
  };
  for (const auto& c : cases) {
    const std::string got = test::runInChild([&] {
      ::alarm(10);
      const Result<Config> config = loadConfig(c.path);
      if (config.ok()) return std::string("loaded");
      return std::string(c.kind != nullptr && config.error().is(*c.kind) ? "" : "other kind ") +
             config.error().text();
    });
    EXPECT_EQ(got, c.want);
  }
}

TEST(ConfigParseUint32Test, Table) {
  const struct {
    std::string input;
    std::uint32_t want;
    const char* error;  // nullptr when the text parses
  } cases[] = {
      {"0", 0, nullptr},
      {"4294967295", 4294967295u, nullptr},
      {"12ab", 12, nullptr},
      {"  7", 7, nullptr},
      {"\t\n 0042 ", 42, nullptr},
      {"4294967296", 0, "unsigned integer overflow on token 4294967296"},
      {"00004294967296x", 0, "unsigned integer overflow on token 00004294967296"},
      {"99999999999999999999999", 0, "unsigned integer overflow on token 99999999999999999999999"},
      {"", 0, "expected integer"},
      {"   ", 0, "expected integer"},
      {"-1", 0, "expected integer"},
      {"+1", 0, "expected integer"},
      {"x1", 0, "expected integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("input \"" + c.input + "\"");
    const Result<std::uint32_t> got = parseUint32(c.input);
    if (c.error == nullptr) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok()) << *got;
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

// A plain scalar where a list belongs is named by its YAML type in the
// error, which takes telling numbers and dates from words. However long the
// scalar, that takes no deep recursion: a megabyte of digits once overflowed
// the stack.
TEST(OversizedConfigTest, LongScalarsAreTypedAsTheirShortFormsAre) {
  const std::size_t n = 1 << 20;
  const struct {
    std::string shortForm;
    std::string longForm;
  } cases[] = {
      {"11x", std::string(n, '1') + "x"},
      {"1.5e3", "1." + std::string(n, '5') + "e3"},
      {"-.5", "-." + std::string(n, '5')},
      {"2001-01-01 1:00:00", "2001-01-01" + std::string(n, ' ') + "1:00:00"},
      {"2001-01-01T01:00:00.5Z", "2001-01-01T01:00:00." + std::string(n, '5') + "Z"},
      {"2001-01-01T01:00:00.5 x", "2001-01-01T01:00:00." + std::string(n, '5') + " x"},
  };
  // The tag out of "line 1: cannot unmarshal <tag> `...` into []string".
  const auto tagOf = [](const std::string& scalar) -> std::string {
    const Result<Config> got = decodeConfig("ignore_users: " + scalar + "\n");
    if (got.ok()) return "no error";
    const std::string& text = got.error().text();
    const std::string before = "cannot unmarshal ";
    const std::size_t at = text.find(before);
    if (at == std::string::npos) return text;
    const std::size_t start = at + before.size();
    return text.substr(start, text.find(' ', start) - start);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shortForm);
    const std::string want = tagOf(c.shortForm);
    ASSERT_TRUE(want.starts_with("!!")) << want;
    EXPECT_EQ(tagOf(c.longForm), want);
  }
}

}  // namespace
}  // namespace fam
