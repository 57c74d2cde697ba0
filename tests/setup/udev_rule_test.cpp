// The udev rule as it is built and installed, and finding the installed copies.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/zelvane_dlg.h"
#include "device/udev_rule.h"
#include "tests/support/scratch_files.h"

namespace {

// A newline at the end of the text adds no empty last line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Lower case and four digits, as the kernel writes idVendor and idProduct; udev compares them as
// text, so "046D" would not match "046d".
std::string Hex4(unsigned id) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", id);
  return text;
}

// The one active line, and the commented alternative, in the form udev needs for a hidraw node.
TEST(UdevRuleTest, OneUaccessLineForOurIdsAndACommentedGroupAlternative) {
  const std::string ids = "ATTRS{idVendor}==\"" + Hex4(kVendorId) + "\", ATTRS{idProduct}==\"b695\"";
  std::vector<std::string> active, alternatives;
  for (const auto& line : Lines(kUdevRuleText)) {
    // Has to come before the look at line[0], which needs a line that is not empty.
    if (line.empty()) continue;
    // Drops the "#" to compare the line as it would read once an admin enables it. Other comment
    // lines go into neither list.
    if (line.starts_with("#SUBSYSTEM")) alternatives.push_back(line.substr(1));
    if (line[0] != '#') active.push_back(line);
  }
  // ASSERT, because the next line reads active[0].
  ASSERT_EQ(active.size(), 1u) << kUdevRuleText;
  EXPECT_EQ(active[0], "SUBSYSTEM==\"hidraw\", " + ids + ", TAG+=\"uaccess\"");
  ASSERT_EQ(alternatives.size(), 1u);
  EXPECT_EQ(alternatives[0], "SUBSYSTEM==\"hidraw\", " + ids + ", GROUP=\"plugdev\", MODE=\"0660\"");
  // uaccess tags are read by 73-seat-late.rules: our file must sort before it.
  EXPECT_LT(std::string(kUdevRuleFileName), std::string("73-seat-late.rules"));
}

// The file that is installed is the text the tool prints.
TEST(UdevRuleTest, TheInstalledFileIsThePrintedText) {
  std::ifstream in(HBCAL_UDEV_RULE_FILE);
  // Stops here if the file cannot be opened, instead of comparing an empty text with the rule.
  ASSERT_TRUE(in) << HBCAL_UDEV_RULE_FILE;
  std::stringstream text;
  // Copies the file unchanged, so a difference in the final newline also fails.
  text << in.rdbuf();
  EXPECT_EQ(text.str(), kUdevRuleText);
  EXPECT_EQ(std::filesystem::path(HBCAL_UDEV_RULE_FILE).filename(), kUdevRuleFileName);
}

// Rule files to write and the copies to be found. Directory 0 has the highest precedence, and
// expected is in that order.
struct PlaceRow {
  const char* name;
  std::vector<std::pair<int, std::string>> files;  // directory index, file text
  std::vector<std::pair<int, bool>> expected;      // directory index, ours
};

class FindUdevRuleTest : public ::testing::TestWithParam<PlaceRow> {};

TEST_P(FindUdevRuleTest, FindsEachCopyInPrecedenceOrder) {
  TempDir root;
  const std::vector<std::string> dirs{root.Path() + "/etc", root.Path() + "/usr-local", root.Path() + "/usr"};
  for (const auto& dir : dirs) std::filesystem::create_directories(dir);
  // The right text under the wrong name is present in every row, so even "None" proves that the
  // file name counts.
  std::ofstream(dirs[0] + "/69-other.rules") << kUdevRuleText;  // another name is not ours
  for (const auto& [dir, text] : GetParam().files) std::ofstream(dirs[dir] + "/" + kUdevRuleFileName) << text;

  std::vector<std::pair<int, bool>> found;
  for (const UdevRulePlace& place : FindUdevRule(dirs)) {
    // Turns the path back into a directory index. A path outside the three directories would give
    // 3, which no row expects.
    const auto at = std::find(dirs.begin(), dirs.end(), std::filesystem::path(place.path).parent_path().string());
    found.emplace_back(static_cast<int>(at - dirs.begin()), place.ours);
    EXPECT_EQ(std::filesystem::path(place.path).filename(), kUdevRuleFileName);
  }
  EXPECT_EQ(found, GetParam().expected);
}

const std::string kOurs = kUdevRuleText;
// Has the right ids but is commented out, so it must not pass for an active rule.
const std::string kOnlyCommented = "#SUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"" + Hex4(kVendorId) +
                                   "\", ATTRS{idProduct}==\"b695\", TAG+=\"uaccess\"\n";
// Flipping one bit gives an id that differs from ours whatever the build sets: 0x1209 would become
// 0x1309.
const std::string kOtherVendor = "SUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"" + Hex4(kVendorId ^ 0x0100u) +
                                 "\", ATTRS{idProduct}==\"b695\", TAG+=\"uaccess\"\n";
// Has no uaccess tag: a rule is ours by its ids, however it grants access.
const std::string kGroupEdited = "SUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"" + Hex4(kVendorId) +
                                 "\", ATTRS{idProduct}==\"b695\", GROUP=\"plugdev\", MODE=\"0660\"\n";

// In "TwoPlaces" the files are written in the order 2, 0 but must be found as 0, 2. The foreign
// copy is reported as well, marked as not ours, because it hides the good one behind it.
INSTANTIATE_TEST_SUITE_P(Trees, FindUdevRuleTest,
                         ::testing::Values(PlaceRow{"None", {}, {}}, PlaceRow{"Packaged", {{2, kOurs}}, {{2, true}}},
                                           PlaceRow{"GroupLineByTheAdmin", {{0, kGroupEdited}}, {{0, true}}},
                                           PlaceRow{"OnlyCommentedOut", {{1, kOnlyCommented}}, {{1, false}}},
                                           PlaceRow{"AnotherVendor", {{0, kOtherVendor}}, {{0, false}}},
                                           PlaceRow{
                                               "TwoPlaces", {{2, kOurs}, {0, kOtherVendor}}, {{0, false}, {2, true}}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
