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

#include "device/bench_check.h"
#include "app/zelvane_dlg.h"
#include "device/udev_rule.h"
#include "tests/support/scratch_files.h"
#include "vunit/report_descriptor.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<std::uint8_t>;
// Both counts leave out the report id, which the check adds: 11 and 11 come out as "input 12,
// output 12 bytes", exactly the 12 needed.
const Bytes kUnitDescriptor = vunit::BuildReportDescriptor(11, 11);
// Vendor page, report id 1: 63 bytes in, 7 bytes out, as another interface of a device may be.
const Bytes kShortDescriptor = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x01, 0x75,
                                0x08, 0x95, 0x3F, 0x81, 0x02, 0x95, 0x07, 0x91, 0x02, 0xC0};

// Pads with zeros and uses lower case, so 0x46d becomes "046d", the form that unit socket names
// use.
std::string Hex4(unsigned id) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", id);
  return text;
}

// Builds a scratch tree for each test and stands in for the system through the callbacks in `in`.
// Tests fill the tree and the maps with the Add functions, then call Run, which may be called
// again after a change.
class BenchCheckTest : public ::testing::Test {
 public:  // the verdict rows prepare their trees with these
  BenchCheckTest() {
    sysDir = root.Path() + "/sys";
    devDir = root.Path() + "/dev";
    // Hands out the listing as it is when the check asks, so nodes added after construction count
    // and a second Run sees later changes.
    in.listHidraw = [this] { return listing; };
    // Order is precedence: index 0 is where the verdict tells the user to write a missing rule,
    // and InstallRule takes the same indexes.
    in.ruleDirs = {root.Path() + "/etc/rules.d", root.Path() + "/usr/rules.d"};
    // The second value is the reason printed after "looked there because".
    in.unitsDir = {root.Path() + "/units", "the test says so"};
    in.userName = "tester";
    // Answers with an errno, 0 for a path that can be opened. Nothing is really opened, so the
    // outcome does not depend on who runs the tests; root, for one, could open any node.
    in.openError = [this](const std::string& path) {
      const auto e = openErrors.find(path);
      return e == openErrors.end() ? 0 : e->second;
    };
    // A path without an entry is held by nobody.
    in.holder = [this](const std::string& path) -> std::optional<platform::UnitHolder> {
      const auto h = holders.find(path);
      if (h == holders.end()) return std::nullopt;
      return h->second;
    };
    // Without this the check would say that it cannot list the hidraw devices.
    listing.listed = true;
    // The units directory is left out on purpose: it exists only in tests that call
    // AddVirtualUnit, so the others run with it missing.
    for (const auto& dir : {sysDir, devDir, in.ruleDirs[0], in.ruleDirs[1]}) fs::create_directories(dir);
  }

  // A hidraw node as the lister reports it, in the order added: the node in devDir and its HID
  // device's report descriptor in sysDir.
  std::string AddNode(const std::string& name, unsigned vendor, unsigned product, const Bytes& descriptor,
                      int openError = 0) {
    // Named after the node, so that two nodes in one test can have different descriptors.
    const std::string descriptorFile = sysDir + "/" + name + "-report_descriptor";
    // Binary mode and an explicit size, because descriptors contain zero bytes. The temporary
    // stream closes at the end of the statement, so the data is on disk before the check reads it.
    std::ofstream(descriptorFile, std::ios::binary)
        .write(reinterpret_cast<const char*>(descriptor.data()), static_cast<std::streamsize>(descriptor.size()));
    const std::string node = devDir + "/" + name;
    // Creates an empty file. The braces matter: with parentheses this line would declare a stream
    // called node instead of opening the path.
    std::ofstream{node};
    // Replaces whatever the umask gave with 0640, the mode the tests expect to see printed.
    fs::permissions(node, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // Success needs no entry, since a path missing from the map already reads as 0.
    if (openError != 0) openErrors[node] = openError;
    listing.nodes.push_back({node,
                             platform::UsbIds{static_cast<std::uint16_t>(vendor), static_cast<std::uint16_t>(product)},
                             "Bench Unit", 0, descriptorFile});
    return node;
  }
  // A node the check must accept by its ids and by its report lengths; only openError can spoil
  // it.
  std::string AddOurNode(const std::string& name, int openError = 0) {
    return AddNode(name, kVendorId, kProductId, kUnitDescriptor, openError);
  }
  // Makes a socket file named vendor-product-label.sock in the units directory. The ids are told
  // by the name alone, so a product of 0xb699 makes a unit that is listed as having another id.
  std::string AddVirtualUnit(unsigned product, const std::string& label, int openError = 0) {
    fs::create_directories(in.unitsDir.dir);
    // Sets exactly 0700, since the check passes over units in a directory that the group can use.
    // Every call sets it again, so a test that wants an open directory must change the mode after
    // its last call.
    fs::permissions(in.unitsDir.dir, fs::perms::owner_all, fs::perm_options::replace);
    const std::string path = in.unitsDir.dir + "/" + Hex4(kVendorId) + "-" + Hex4(product) + "-" + label + ".sock";
    // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void.
    EXPECT_TRUE(MakeStaleSocket(path));
    if (openError != 0) openErrors[path] = openError;
    return path;
  }
  // Takes an index into in.ruleDirs, 0 or 1, and replaces a copy already there.
  void InstallRule(int dir) { std::ofstream(in.ruleDirs[dir] + "/" + kUdevRuleFileName) << kUdevRuleText; }

  // Returns the output as lines without their newlines. A newline at the very end adds no empty
  // element, so lines.back() is the verdict.
  std::vector<std::string> Run(bool& usable) {
    std::ostringstream out;
    usable = RunBenchCheck(in, out);
    std::vector<std::string> lines;
    std::istringstream text(out.str());
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }
  // Matches a whole line, indentation included: a missing space or an extra word makes it false.
  static bool Has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // Uses the effective ids, as those are the ones new files get.
  static std::string Me() {
    return std::string(::getpwuid(::geteuid())->pw_name) + ":" + ::getgrgid(::getegid())->gr_name;
  }

  TempDir root;
  std::string sysDir, devDir;
  CheckInputs in;
  platform::HidrawListing listing;
  // Keyed by full path, for nodes and sockets alike; the value is an errno.
  std::map<std::string, int> openErrors;
  std::map<std::string, platform::UnitHolder> holders;
};

TEST_F(BenchCheckTest, DescribesEachNodeTheRuleAndTheVirtualUnits) {
  // It has the descriptor of a proper unit, so only its ids can be the reason for leaving it out.
  AddNode("hidraw0", 0x046d, 0xc21d, kUnitDescriptor);  // someone else's gamepad
  const std::string unit = AddOurNode("hidraw3");
  // Our ids, but both unreadable and too short: the report lengths must still be printed, as they
  // come from the descriptor file and not from opening the node.
  AddNode("hidraw5", kVendorId, kProductId, kShortDescriptor, EACCES);
  // What uaccess leaves on a node: an entry for the user at the seat.
  acl_t acl = ::acl_from_text("user::rw-,user:nobody:rw-,group::r--,mask::rw-,other::---");
  // The scratch file system may not support ACLs, so the result is kept and the expected owner
  // line is chosen by it.
  const bool aclSet = acl != nullptr && ::acl_set_file(unit.c_str(), ACL_TYPE_ACCESS, acl) == 0;
  if (acl != nullptr) ::acl_free(acl);
  // Installed in the second directory, to show that the search goes on past an empty first one.
  InstallRule(1);
  AddVirtualUnit(kProductId, "bench", ECONNREFUSED);
  AddVirtualUnit(0xb699, "boot");

  bool usable = false;
  const auto lines = Run(usable);
  const auto all = ::testing::PrintToString(lines);
  EXPECT_TRUE(usable);
  EXPECT_TRUE(Has(lines, "Units on hidraw (1 other hidraw devices):")) << all;
  EXPECT_TRUE(Has(lines, "  " + unit + " \"Bench Unit\", USB interface 0")) << all;
  // With an ACL, the mode's group bits are its mask.
  EXPECT_TRUE(Has(lines, "    owner " + Me() +
                             (aclSet ? ", mode 0660, ACL user::rw-,user:nobody:rw-,group::r--,mask::rw-,other::---"
                                     : ", mode 0640, ACL none")))
      << all;
  // This is hidraw5, which got no ACL. Where ACLs are not supported, hidraw3 prints the same line.
  EXPECT_TRUE(Has(lines, "    owner " + Me() + ", mode 0640, ACL none")) << all;
  EXPECT_TRUE(Has(lines, "    can open: yes")) << all;
  EXPECT_TRUE(Has(lines, "    reports: input 12, output 12 bytes (12 needed)")) << all;
  EXPECT_TRUE(Has(lines, "    can open: no (Permission denied)")) << all;
  // 63 and 7 bytes plus the report id make 64 and 8. The input is long enough, the output is not,
  // and one short direction is enough to rule the node out.
  EXPECT_TRUE(Has(lines, "    reports: input 64, output 8 bytes (12 needed): too short, not used")) << all;
  // Exactly two node lines: the foreign gamepad appears in the count of other devices and has no
  // line of its own.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.starts_with("  " + devDir); }), 2)
      << all;
  EXPECT_TRUE(Has(lines, "  " + in.ruleDirs[1] + "/" + kUdevRuleFileName +
                             ": gives access to the user at this machine's screen (uaccess)"))
      << all;
  EXPECT_TRUE(Has(lines, "Virtual units in " + in.unitsDir.dir + ":")) << all;
  EXPECT_TRUE(Has(lines, "  looked there because the test says so")) << all;
  EXPECT_TRUE(Has(lines, "  owner " + Me() + ", mode 0700")) << all;
  // A socket that refuses the connection is still listed, with the reason.
  EXPECT_TRUE(Has(lines, "  " + Hex4(kVendorId) + "-b695-bench.sock: can open: no (Connection refused)")) << all;
  EXPECT_TRUE(Has(lines, "  " + Hex4(kVendorId) + "-b699-boot.sock: another vendor or product id, can open: yes"))
      << all;
  // This line comes before the verdict only when there is more than one unit; with a single unit
  // the verdict stands alone.
  EXPECT_EQ(lines[lines.size() - 2], "2 units: hbcal takes the first it can open, " + unit + ".") << all;
  EXPECT_EQ(lines.back(), "hbcal can use the unit at " + unit + ": start hbcal.") << all;
}

// One prepared tree and the verdict it must lead to.
struct VerdictRow {
  const char* name;
  // Gets the fixture as an argument because the rows are built before any fixture exists.
  std::function<void(BenchCheckTest&)> prepare;
  bool usable;
  std::string lastLine;  // with @D for the dev dir, @R for the first rule dir, @U for the units dir
};

class BenchCheckVerdictTest : public BenchCheckTest, public ::testing::WithParamInterface<VerdictRow> {};

// Puts the scratch paths into an expected line. They differ from run to run, so a row can only
// hold marks: "@D/hidraw3" becomes the dev directory followed by "/hidraw3".
std::string Expand(std::string text, const BenchCheckTest& t) {
  // The first pair spells out its type so that the list has one; the other two are converted to
  // it.
  for (const auto& [mark, value] :
       {std::pair<std::string, std::string>{"@D", t.devDir}, {"@R", t.in.ruleDirs[0]}, {"@U", t.in.unitsDir.dir}}) {
    // Searches from the start after each replacement, so a value must not contain its own mark or
    // the loop would not end. The 2 is the length of a mark.
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) text.replace(at, 2, value);
  }
  return text;
}

// The command that makes udev read its rules again and apply them to nodes already present.
// Expected lines for a denied node end with it, except where joining a group is the answer.
const std::string kReload =
    "sudo udevadm control --reload-rules && sudo udevadm trigger --action=add --subsystem-match=hidraw";

TEST_P(BenchCheckVerdictTest, TheLastLineSaysWhatToDo) {
  GetParam().prepare(*this);
  // Starts as the wrong answer, so that only the value from Run can satisfy the comparison.
  bool usable = !GetParam().usable;
  const auto lines = Run(usable);
  EXPECT_EQ(usable, GetParam().usable);
  EXPECT_EQ(lines.back(), Expand(GetParam().lastLine, *this)) << ::testing::PrintToString(lines);
}

// The remedy depends on what was refused: a denied hidraw node gets a udev command, a denied
// socket gets the advice to start the virtual unit as the same user.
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
                     // With a copy of the rule already installed, the command shrinks to the
                     // reload; the tee step is for a missing rule.
                     t.AddOurNode("hidraw3", EACCES);
                     t.InstallRule(1);
                   },
                   false, "The unit at @D/hidraw3 is there but tester may not open it; run: " + kReload},
        VerdictRow{"OneDeniedOneReady",
                   [](BenchCheckTest& t) {
                     // The denied node comes first in the listing, so the verdict has to look past
                     // it.
                     t.AddOurNode("hidraw2", EACCES);
                     t.AddOurNode("hidraw10");
                   },
                   true, "hbcal can use the unit at @D/hidraw10: start hbcal."},
        VerdictRow{"ReportsTooShort",
                   [](BenchCheckTest& t) { t.AddNode("hidraw3", kVendorId, kProductId, kShortDescriptor); }, false,
                   "The unit at @D/hidraw3 does not describe the reports of a calibration unit: try another unit, "
                   "and report its firmware."},
        VerdictRow{"NothingPluggedIn", [](BenchCheckTest& t) { t.AddNode("hidraw0", 0x046d, 0xc21d, kUnitDescriptor); },
                   false,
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
                     // Must follow AddVirtualUnit, which sets 0700. The mode becomes 0770 and the
                     // socket no longer counts, so the verdict is the one for no unit at all.
                     fs::permissions(t.in.unitsDir.dir, fs::perms::group_all, fs::perm_options::add);
                   },
                   false,
                   "No unit is plugged in: plug one in (or start hbcal-virtual-unit) and run hbcal --check again."}),
    [](const auto& info) { return std::string(info.param.name); });

// A node held by another hbcal: listed with its holder, and the verdict sends the technician to
// that window; with the lister unable to list, the section says so instead of "none".
TEST_F(BenchCheckTest, AHeldUnitNamesItsHolderAndAnUnlistableSysIsSaidSo) {
  const std::string unit = AddOurNode("hidraw3");
  // No open error is set for this node: being held is enough to make it unusable.
  holders[unit] = {4242, "hbcal"};
  bool usable = true;
  auto lines = Run(usable);
  EXPECT_FALSE(usable);
  EXPECT_TRUE(Has(lines, "    in use by hbcal (pid 4242)")) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines.back(), "The unit at " + unit +
                              " is in use by hbcal (pid 4242): use that window, or close it and "
                              "start hbcal again.");

  // The node stays in the listing; only the flag changes, and it alone must decide what the
  // section says.
  listing.listed = false;
  lines = Run(usable);
  EXPECT_TRUE(Has(lines, "  cannot tell: udev cannot list the hidraw devices (is /sys mounted and readable?)"))
      << ::testing::PrintToString(lines);
  EXPECT_FALSE(Has(lines, "  none"));
}

// Findings given directly to JudgeBench, without a tree, to test its choice among several units
// and rule copies.
struct JudgeRow {
  const char* name;
  // Units in the order found, then rule copies in order of precedence.
  CheckFindings found;
  bool usable;
  std::vector<std::string> lines;
};

class JudgeBenchTest : public ::testing::TestWithParam<JudgeRow> {};

TEST_P(JudgeBenchTest, TakesTheFirstUsableUnitOrSaysWhatToDo) {
  const std::vector<std::string> dirs{"/etc/udev/rules.d", "/usr/lib/udev/rules.d"};
  const CheckVerdict verdict = JudgeBench(GetParam().found, dirs, "tester");
  EXPECT_EQ(verdict.usable, GetParam().usable);
  // Compares the complete list, so an extra line fails as well as a missing one.
  EXPECT_EQ(verdict.lines, GetParam().lines);
}

// A file in /etc/udev/rules.d hides one of the same name in /usr/lib/udev/rules.d, so where both
// copies are found the advice follows the first.
const std::string kEtcRule = "/etc/udev/rules.d/70-hbcal.rules";
const std::string kUsrRule = "/usr/lib/udev/rules.d/70-hbcal.rules";
// The values are the path, whether the unit is virtual, its state, and the words that follow "is"
// in the verdict when it is in use.
const UnitFinding kReady3{"/dev/hidraw3", false, UnitState::Usable, {}};
const UnitFinding kReady4{"/dev/hidraw4", false, UnitState::Usable, {}};
const UnitFinding kHeld2{"/dev/hidraw2", false, UnitState::InUse, "in use by hbcal (pid 77)"};
const UnitFinding kDenied5{"/dev/hidraw5", false, UnitState::Denied, {}};
const UnitFinding kVirtualReady{"/run/user/1000/hbcal/units/1209-b695-a.sock", true, UnitState::Usable, {}};
// Same path as kVirtualReady, so that the state is the only difference.
const UnitFinding kVirtualDenied{"/run/user/1000/hbcal/units/1209-b695-a.sock", true, UnitState::Denied, {}};
const UnitFinding kShort6{"/dev/hidraw6", false, UnitState::ReportsTooShort, {}};

// A usable unit wins wherever it stands: kDenied5 before kVirtualReady still gives the virtual
// one, and the count covers unusable units too. With none usable, a held unit is named before a
// denied one, even if listed after it. For a denied node the first rule copy decides: one of ours
// that names a group means joining that group, and a foreign one has to be removed before the copy
// behind it can work.
INSTANTIATE_TEST_SUITE_P(
    Findings, JudgeBenchTest,
    ::testing::Values(
        JudgeRow{"OneUnit", {{kReady3}, {}}, true, {"hbcal can use the unit at /dev/hidraw3: start hbcal."}},
        JudgeRow{"SeveralUnitsTheFirstUsableIsTaken",
                 {{kHeld2, kReady3, kReady4, kVirtualReady}, {}},
                 true,
                 {"4 units: hbcal takes the first it can open, /dev/hidraw3.",
                  "hbcal can use the unit at /dev/hidraw3: start hbcal."}},
        JudgeRow{"AVirtualUnitAfterADeniedNode",
                 {{kDenied5, kVirtualReady}, {}},
                 true,
                 {"2 units: hbcal takes the first it can open, " + kVirtualReady.path + ".",
                  "hbcal can use the unit at " + kVirtualReady.path + ": start hbcal."}},
        JudgeRow{"HeldBeforeDenied",
                 {{kDenied5, kHeld2}, {}},
                 false,
                 {"The unit at /dev/hidraw2 is in use by hbcal (pid 77): use that window, or close it and start "
                  "hbcal again."}},
        JudgeRow{
            "DeniedWithTheKioskCopy",
            {{kDenied5}, {{kEtcRule, true, "plugdev"}, {kUsrRule, true, ""}}},
            false,
            {"The unit at /dev/hidraw5 is there but tester may not open it; run: sudo usermod -aG plugdev tester"}},
        JudgeRow{"DeniedBehindAForeignCopy",
                 {{kDenied5}, {{kEtcRule, false, ""}, {kUsrRule, true, ""}}},
                 false,
                 {"The unit at /dev/hidraw5 is there but tester may not open it; run: sudo rm " + kEtcRule + " && " +
                  kReload}},
        JudgeRow{"VirtualDenied",
                 {{kVirtualDenied, kShort6}, {}},
                 false,
                 {"The virtual unit at " + kVirtualDenied.path +
                  " is there but tester may not open it: start hbcal-virtual-unit as tester."}},
        JudgeRow{"TooShort",
                 {{kShort6}, {}},
                 false,
                 {"The unit at /dev/hidraw6 does not describe the reports of a calibration unit: try another unit, "
                  "and report its firmware."}},
        JudgeRow{"Nothing",
                 {{}, {}},
                 false,
                 {"No unit is plugged in: plug one in (or start hbcal-virtual-unit) and run hbcal --check again."}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
