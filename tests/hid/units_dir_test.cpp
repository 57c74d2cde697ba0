#include "platform/hid/units_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/hid/test_support.h"

namespace {

using platform::ParseUnitSocketName;
using platform::UnitSocketFileName;

struct NameCase {
  std::string fileName;
  bool valid;
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::string label = {};
};

TEST(UnitsDir, SocketNames) {
  const std::string label32(32, 'x');
  const std::vector<NameCase> cases = {
      {"1209-b695-bench1.sock", true, 0x1209, 0xB695, "bench1"},
      {"0000-ffff-A_z-9.sock", true, 0x0000, 0xFFFF, "A_z-9"},
      {"abcd-0001-" + label32 + ".sock", true, 0xABCD, 0x0001, label32},
      {"1209-b695-" + label32 + "y.sock", false},  // label of 33
      {"1209-B695-bench1.sock", false},            // upper-case hex
      {"120G-b695-bench1.sock", false},
      {"129-b695-bench1.sock", false},
      {"1209_b695-bench1.sock", false},
      {"1209-b695_bench1.sock", false},
      {"1209-b695-.sock", false},                  // empty label
      {"1209-b695-a b.sock", false},
      {"1209-b695-a.b.sock", false},
      {"1209-b695-bench1", false},                 // no suffix
      {"1209-b695-bench1.sock.tmp", false},
      {"1209-b695-bench1.SOCK", false},
      {"", false},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.fileName);
    const auto name = ParseUnitSocketName(c.fileName);
    ASSERT_EQ(name.has_value(), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(name->vendorId, c.vendorId);
    EXPECT_EQ(name->productId, c.productId);
    EXPECT_EQ(name->label, c.label);
    EXPECT_EQ(UnitSocketFileName(*name), c.fileName);
  }
}

TEST(UnitsDir, PrepareMakesMissingLevelsPrivateAndRefusesOpenDirs) {
  hbcal_test::TempDir tmp;
  ASSERT_FALSE(tmp.Path().empty());
  const std::string dir = tmp.Path() + "/a/b/units";
  EXPECT_EQ(platform::PrepareUnitsDir(dir), "");
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_EQ(::chmod(dir.c_str(), 0750), 0);
  EXPECT_NE(platform::PrepareUnitsDir(dir), "");
  EXPECT_NE(platform::CheckUnitsDir(tmp.Path() + "/missing"), "");
}

}  // namespace
