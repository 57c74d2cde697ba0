// hbcal --check on prepared directory trees: what it says about each node, the rule and the
// virtual units, and its verdict.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/bench_check.h"
#include "app/zelvane_dlg.h"
#include "device/udev_rule.h"
#include "tests/support/scratch_files.h"
#include "vunit/report_descriptor.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;
const Bytes kUnitDescriptor = vunit::BuildReportDescriptor(11, 11);
// Vendor page, report id 1: 63 bytes in, 7 bytes out, as another interface of a device may be.
const Bytes kShortDescriptor = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x01, 0x75,
                                0x08, 0x95, 0x3F, 0x81, 0x02, 0x95, 0x07, 0x91, 0x02, 0xC0};

std::string Hex4(unsigned id) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", id);
  return text;
}

class BenchCheckTest : public ::testing::Test {
 public:  // the verdict rows prepare their trees with these
  BenchCheckTest() {
    in.sysClassHidraw = root.Path() + "/sys/class/hidraw";
    in.devDir = root.Path() + "/dev";
    in.ruleDirs = {root.Path() + "/etc/rules.d", root.Path() + "/usr/rules.d"};
    in.unitsDir = root.Path() + "/units";
    in.userName = "tester";
    in.openError = [this](const std::string& path) {
      const auto e = openErrors.find(path);
      return e == openErrors.end() ? 0 : e->second;
    };
    for (const auto& dir : {in.sysClassHidraw, in.devDir, in.ruleDirs[0], in.ruleDirs[1]}) fs::create_directories(dir);
  }

  std::string AddNode(const std::string& name, unsigned vendor, unsigned product, const Bytes& descriptor,
                      int openError = 0) {
    const std::string device = in.sysClassHidraw + "/" + name + "/device";
    fs::create_directories(device);
    char hidId[32];
    std::snprintf(hidId, sizeof hidId, "0003:%08X:%08X", vendor, product);
    std::ofstream(device + "/uevent") << "DRIVER=hid-generic\nHID_ID=" << hidId << "\nHID_NAME=Bench Unit\n";
    std::ofstream(device + "/report_descriptor", std::ios::binary)
        .write(reinterpret_cast<const char*>(descriptor.data()), static_cast<std::streamsize>(descriptor.size()));
    const std::string node = in.devDir + "/" + name;
    std::ofstream{node};
    fs::permissions(node, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    if (openError != 0) openErrors[node] = openError;
    return node;
  }
  std::string AddOurNode(const std::string& name, int openError = 0) {
    return AddNode(name, kVendorId, kProductId, kUnitDescriptor, openError);
  }
  std::string AddVirtualUnit(unsigned product, const std::string& label, int openError = 0) {
    fs::create_directories(in.unitsDir);
    fs::permissions(in.unitsDir, fs::perms::owner_all, fs::perm_options::replace);
    const std::string path = in.unitsDir + "/" + Hex4(kVendorId) + "-" + Hex4(product) + "-" + label + ".sock";
    EXPECT_TRUE(MakeStaleSocket(path));
    if (openError != 0) openErrors[path] = openError;
    return path;
  }
  void InstallRule(int dir) { std::ofstream(in.ruleDirs[dir] + "/" + kUdevRuleFileName) << kUdevRuleText; }

  std::vector<std::string> Run(bool& usable) {
    std::ostringstream out;
    usable = RunBenchCheck(in, out);
    std::vector<std::string> lines;
    std::istringstream text(out.str());
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }
  static bool Has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  static std::string Me() {
    return std::string(::getpwuid(::geteuid())->pw_name) + ":" + ::getgrgid(::getegid())->gr_name;
  }

  TempDir root;
  CheckInputs in;
  std::map<std::string, int> openErrors;
};

TEST_F(BenchCheckTest, DescribesEachNodeTheRuleAndTheVirtualUnits) {
  AddNode("hidraw0", 0x046d, 0xc21d, kUnitDescriptor);  // someone else's gamepad
  const std::string unit = AddOurNode("hidraw3");
  AddNode("hidraw5", kVendorId, kProductId, kShortDescriptor, EACCES);
  // What uaccess leaves on a node: an entry for the user at the seat.
  acl_t acl = ::acl_from_text("user::rw-,user:nobody:rw-,group::r--,mask::rw-,other::---");
  const bool aclSet = acl != nullptr && ::acl_set_file(unit.c_str(), ACL_TYPE_ACCESS, acl) == 0;
  if (acl != nullptr) ::acl_free(acl);
  InstallRule(1);
  AddVirtualUnit(kProductId, "bench", ECONNREFUSED);
  AddVirtualUnit(0xb699, "boot");

  bool usable = false;
  const auto lines = Run(usable);
  const auto all = ::testing::PrintToString(lines);
  EXPECT_TRUE(usable);
  EXPECT_TRUE(Has(lines, "Units on hidraw (1 other hidraw devices):")) << all;
  EXPECT_TRUE(Has(lines, "  " + unit + " \"Bench Unit\"")) << all;
  // With an ACL, the mode's group bits are its mask.
  EXPECT_TRUE(Has(lines, "    owner " + Me() + (aclSet ? ", mode 0660, ACL user::rw-,user:nobody:rw-,group::r--,mask::rw-,other::---"
                                                    : ", mode 0640, ACL none")))
      << all;
  EXPECT_TRUE(Has(lines, "    owner " + Me() + ", mode 0640, ACL none")) << all;
  EXPECT_TRUE(Has(lines, "    can open: yes")) << all;
  EXPECT_TRUE(Has(lines, "    reports: input 12, output 12 bytes (12 needed)")) << all;
  EXPECT_TRUE(Has(lines, "    can open: no (Permission denied)")) << all;
  EXPECT_TRUE(Has(lines, "    reports: input 64, output 8 bytes (12 needed): too short, not used")) << all;
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.starts_with("  " + in.devDir); }), 2) << all;
  EXPECT_TRUE(Has(lines, "  " + in.ruleDirs[1] + "/" + kUdevRuleFileName)) << all;
  EXPECT_TRUE(Has(lines, "Virtual units in " + in.unitsDir + ":")) << all;
  EXPECT_TRUE(Has(lines, "  owner " + Me() + ", mode 0700")) << all;
  EXPECT_TRUE(Has(lines, "  " + Hex4(kVendorId) + "-b695-bench.sock: can open: no (Connection refused)")) << all;
  EXPECT_TRUE(Has(lines, "  " + Hex4(kVendorId) + "-b699-boot.sock: another vendor or product id, can open: yes"))
      << all;
  EXPECT_EQ(lines.back(), "hbcal can use the unit at " + unit + ": start hbcal.") << all;
}

struct VerdictRow {
  const char* name;
  std::function<void(BenchCheckTest&)> prepare;
  bool usable;
  std::string lastLine;  // with @D for the dev dir, @R for the first rule dir, @U for the units dir
};

class BenchCheckVerdictTest : public BenchCheckTest, public ::testing::WithParamInterface<VerdictRow> {};

std::string Expand(std::string text, const CheckInputs& in) {
  for (const auto& [mark, value] : {std::pair<std::string, std::string>{"@D", in.devDir}, {"@R", in.ruleDirs[0]},
                                    {"@U", in.unitsDir}}) {
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) text.replace(at, 2, value);
  }
  return text;
}

const std::string kReload =
    "sudo udevadm control --reload-rules && sudo udevadm trigger --action=add --subsystem-match=hidraw";

TEST_P(BenchCheckVerdictTest, TheLastLineSaysWhatToDo) {
  GetParam().prepare(*this);
  bool usable = !GetParam().usable;
  const auto lines = Run(usable);
  EXPECT_EQ(usable, GetParam().usable);
  EXPECT_EQ(lines.back(), Expand(GetParam().lastLine, in)) << ::testing::PrintToString(lines);
}

INSTANTIATE_TEST_SUITE_P(
    Benches, BenchCheckVerdictTest,
    ::testing::Values(
        VerdictRow{"UnitReady", [](BenchCheckTest& t) { t.AddOurNode("hidraw3"); }, true,
                   "hbcal can use the unit at @D/hidraw3: start hbcal."},
        VerdictRow{"DeniedWithoutRule", [](BenchCheckTest& t) { t.AddOurNode("hidraw3", EACCES); }, false,
                   "The unit at @D/hidraw3 is there but tester may not open it; run: hbcal --print-udev-rule | sudo "
                   "tee @R/70-hbcal.rules >/dev/null && " +
                       kReload},
        VerdictRow{"DeniedWithTheRule",
                   [](BenchCheckTest& t) {
                     t.AddOurNode("hidraw3", EACCES);
                     t.InstallRule(1);
                   },
                   false, "The unit at @D/hidraw3 is there but tester may not open it; run: " + kReload},
        VerdictRow{"OneDeniedOneReady",
                   [](BenchCheckTest& t) {
                     t.AddOurNode("hidraw2", EACCES);
                     t.AddOurNode("hidraw10");
                   },
                   true, "hbcal can use the unit at @D/hidraw10: start hbcal."},
        VerdictRow{"ReportsTooShort",
                   [](BenchCheckTest& t) { t.AddNode("hidraw3", kVendorId, kProductId, kShortDescriptor); }, false,
                   "The unit at @D/hidraw3 does not describe the reports of a calibration unit: try another unit, "
                   "and report its firmware."},
        VerdictRow{"NothingPluggedIn", [](BenchCheckTest& t) { t.AddNode("hidraw0", 0x046d, 0xc21d, kUnitDescriptor); }, false,
                   "No unit is plugged in: plug one in (or start hbcal-virtual-unit) and run hbcal --check again."},
        VerdictRow{"VirtualUnitReady", [](BenchCheckTest& t) { t.AddVirtualUnit(kProductId, "bench"); }, true,
                   "hbcal can use the unit at @U/" + Hex4(kVendorId) + "-b695-bench.sock: start hbcal."},
        VerdictRow{"VirtualUnitOfAnotherUser", [](BenchCheckTest& t) { t.AddVirtualUnit(kProductId, "bench", EACCES); },
                   false,
                   "The virtual unit at @U/" + Hex4(kVendorId) +
                       "-b695-bench.sock is there but tester may not open it: start hbcal-virtual-unit as tester."},
        VerdictRow{"VirtualUnitInAnOpenDirectory",
                   [](BenchCheckTest& t) {
                     t.AddVirtualUnit(kProductId, "bench");
                     fs::permissions(t.in.unitsDir, fs::perms::group_all, fs::perm_options::add);
                   },
                   false, "No unit is plugged in: plug one in (or start hbcal-virtual-unit) and run hbcal --check again."}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
