// The manual cannot drift from what the monitor sends: every message id the
// code and the catalog know, and every journal field the sources add, is
// named in file-access-monitor(8).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "log_entry.h"

namespace fam {
namespace {

std::string readSource(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::set<std::string> matches(const std::string& text, const std::regex& re) {
  std::set<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
       ++it) {
    out.insert((*it)[1].str());
  }
  return out;
}

TEST(ManualTest, NamesEveryMessageIdAndEveryField) {
  const std::filesystem::path source(FAM_SOURCE_DIR);
  const std::string manual = readSource(source / "packaging/man/file-access-monitor.8");
  ASSERT_FALSE(manual.empty());

  std::set<std::string> ids = matches(readSource(source / "packaging/file-access-monitor.catalog"),
                                      std::regex(R"((?:^|\n)-- ([0-9a-f]{32})\n)"));
  const std::set<std::string> inCode =
      matches(readSource(source / "src/log_entry.cpp"), std::regex(R"re("([0-9a-f]{32})")re"));
  EXPECT_EQ(inCode.size(), kLogKinds);
  for (std::size_t k = 0; k < kLogKinds; ++k) {
    EXPECT_TRUE(inCode.contains(std::string(logKindInfo(static_cast<LogKind>(k)).messageId)));
  }
  ids.insert(inCode.begin(), inCode.end());
  EXPECT_EQ(ids.size(), kLogKinds) << "the catalog and the code know the same ids";

  // The fields the sources add: each is a literal of its own there.
  std::set<std::string> fields;
  for (const auto& entry : std::filesystem::directory_iterator(source / "src")) {
    if (entry.path().extension() != ".cpp") continue;
    const std::set<std::string> found =
        matches(readSource(entry.path()), std::regex(R"re("((?:FAM|OBJECT)_[A-Z0-9_]+)")re"));
    fields.insert(found.begin(), found.end());
  }
  EXPECT_GE(fields.size(), 30u) << "the sources were read";
  for (const std::string& id : ids) {
    EXPECT_NE(manual.find(id), std::string::npos) << "message id " << id;
  }
  // troff escapes '_' in no way, but a field may be split by a font change:
  // the names are looked for as the page writes them.
  for (const std::string& field : fields) {
    EXPECT_TRUE(std::regex_search(manual, std::regex("(^|[^A-Z_])" + field + "([^A-Z0-9_]|$)")))
        << "field " << field;
  }
}

}  // namespace
}  // namespace fam
