/*
 * Checks the rules for where units publish their sockets: how a socket's file name splits into
 * vendor id, product id and label, how hex ids are read and written, which directory is chosen for
 * a given environment, and which state of a directory is accepted. The first four tests are tables
 * of inputs and expected results, and the choice of directory gets its answer about the runtime
 * directory from a callback. The last test works on real directories under a temporary one.
 */
#include "platform/hid/units_dir.h"

#include "platform/hid/device_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/hid/test_support.h"

namespace {

using platform::ParseUnitSocketName;
using platform::UnitSocketFileName;

// For a refused name the ids and the label keep their defaults, since the loop ends the row before
// comparing them.
struct NameCase {
  std::string fileName;
  bool valid;
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::string label = {};
};

TEST(UnitsDir, SocketNames) {
  // The longest label accepted: a row with exactly 32 characters passes, and the same label with a
  // y added is refused.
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
      {"1209-b695-.sock", false},  // empty label
      {"1209-b695-a b.sock", false},
      {"1209-b695-a.b.sock", false},
      {"1209-b695-bench1", false},  // no suffix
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
    // Writing the parts back must give the same file name, which pins the padding: product 0x0001
    // has to come out as 0001, not 1.
    EXPECT_EQ(UnitSocketFileName(*name), c.fileName);
  }
}

TEST(UnitsDir, HexIds) {
  // Reading is more lenient than writing: either case and leading zeros pass, so 0000046D gives
  // 0x046D, while 10000 is one more than 16 bits hold. A sign, a 0x prefix or a space is refused.
  const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases = {
      {"1209", 0x1209},       {"B695", 0xB695},        {"b695", 0xB695},   {"0000046D", 0x046D},   {"7", 0x7},
      {"ffff", 0xFFFF},       {"10000", std::nullopt}, {"", std::nullopt}, {"0x12", std::nullopt}, {"-1", std::nullopt},
      {"12g4", std::nullopt}, {" 123", std::nullopt},
  };
  for (const auto& [text, id] : cases) EXPECT_EQ(platform::ParseHexId(text), id) << text;
  for (const auto& [id, text] : std::vector<std::pair<std::uint16_t, std::string>>{
           {0x1209, "1209"}, {0xB695, "b695"}, {0x7, "0007"}, {0, "0000"}, {0xFFFF, "ffff"}})
    EXPECT_EQ(platform::HexId(id), text);
}

// The kernel's HID_ID: bus, vendor and product, 4 + 8 + 8 hex digits.
TEST(UnitsDir, HidIds) {
  using Ids = std::optional<platform::UsbIds>;
  // The case of the digits is free but the width of the fields is not: 1209 in place of 00001209
  // is refused although the value is the same.
  const std::vector<std::pair<std::string, Ids>> cases = {
      {"0003:00001209:0000B695", platform::UsbIds{0x1209, 0xB695}},
      {"0005:0000046d:0000c21d", platform::UsbIds{0x046D, 0xC21D}},
      {"0003:00011209:0000B695", std::nullopt},  // more than 16 bits
      {"0003:1209:B695", std::nullopt},
      {"0003:00001209:0000B695:", std::nullopt},
      {"0003-00001209-0000B695", std::nullopt},
      {"000g:00001209:0000B695", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, ids] : cases) EXPECT_EQ(platform::ParseHidId(text), ids) << text;
}

// Where the tool, --check and the virtual unit look for units, and why.
TEST(UnitsDir, ThePlaceFollowsTheRuntimeDirectory) {
  // A null xdg is an unset variable, and an empty one must lead to the same place. With /elsewhere
  // set, the directory is taken although runUserIsOurs is false.
  struct Case {
    const char* xdg;
    bool runUserIsOurs;
    std::string dir;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"/run/user/1000", true, "/run/user/1000/hbcal/units", "XDG_RUNTIME_DIR is /run/user/1000"},
      {"/elsewhere", false, "/elsewhere/hbcal/units", "XDG_RUNTIME_DIR is /elsewhere"},
      {nullptr, true, "/run/user/1000/hbcal/units",
       "XDG_RUNTIME_DIR is not set; /run/user/1000 is this user's runtime directory"},
      {"", true, "/run/user/1000/hbcal/units",
       "XDG_RUNTIME_DIR is not set; /run/user/1000 is this user's runtime directory"},
      {nullptr, false, "/tmp/hbcal-1000/units", "XDG_RUNTIME_DIR is not set and this user has no /run/user/1000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xdg == nullptr ? "unset" : c.xdg);
    std::string asked;
    // The callback answers for the machine, so the result does not depend on a real
    // /run/user/1000; asked keeps the directory it was asked about.
    const auto place = platform::ChooseUnitsDir(c.xdg, 1000, [&](const std::string& dir) {
      asked = dir;
      return c.runUserIsOurs;
    });
    EXPECT_EQ(place.dir, c.dir);
    EXPECT_EQ(place.reason, c.reason);
    if (c.xdg == nullptr) {
      EXPECT_EQ(asked, "/run/user/1000");
    }
  }
}

TEST(UnitsDir, PrepareMakesMissingLevelsPrivateAndRefusesOpenDirs) {
  hbcal_test::TempDir tmp;
  ASSERT_FALSE(tmp.Path().empty());
  const std::string dir = tmp.Path() + "/a/b/units";
  // An empty string means success, any other text is the complaint. None of a, b and units exists
  // yet, so all three levels have to be made.
  EXPECT_EQ(platform::PrepareUnitsDir(dir), "");
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Read and search access for the group alone is enough for a refusal, even though the directory
  // was made by the call above.
  ASSERT_EQ(::chmod(dir.c_str(), 0750), 0);
  EXPECT_NE(platform::PrepareUnitsDir(dir), "");
  EXPECT_NE(platform::CheckUnitsDir(tmp.Path() + "/missing"), "");
}

}  // namespace
