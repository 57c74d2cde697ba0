// What the operator is told when a unit is there but may not be opened: the text, and when the
// dialog tells it (after a grace time for udev, once per unit and run, never for other failures).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "device/access_denied.h"
#include "tests/support/permissions_bind.h"
#include "tests/support/unit_fixture.h"

using namespace platform;

namespace {

const std::vector<std::string> kDirs{"/etc/udev/rules.d", "/usr/local/lib/udev/rules.d", "/usr/lib/udev/rules.d"};
const std::string kEtc = "/etc/udev/rules.d/70-hbcal.rules";
const std::string kUsr = "/usr/lib/udev/rules.d/70-hbcal.rules";
const std::wstring kReload =
    L"sudo udevadm control --reload-rules && sudo udevadm trigger --action=add --subsystem-match=hidraw";
const std::wstring kInstall =
    L"hbcal --print-udev-rule | sudo tee /etc/udev/rules.d/70-hbcal.rules >/dev/null && " + kReload;

struct MessageRow {
  const char* name;
  std::wstring path;
  std::vector<UdevRulePlace> rules;
  std::wstring finding;  // a part of the text that says what was found
  std::wstring command;  // the line that fixes it; empty: none
};

class AccessDeniedMessageTest : public ::testing::TestWithParam<MessageRow> {};

TEST_P(AccessDeniedMessageTest, NamesTheNodeWhatWasFoundAndTheOneCommand) {
  const MessageRow& row = GetParam();
  const std::wstring text = AccessDeniedMessage(row.path, row.rules, kDirs, "operator");
  EXPECT_TRUE(text.starts_with(L"hbcal may not open the " +
                               std::wstring(row.path.ends_with(L".sock") ? L"virtual unit" : L"unit") + L" at " +
                               row.path))
      << text;
  EXPECT_NE(text.find(row.finding), std::wstring::npos) << text;
  const std::wstring lead = L"To fix it, run:\n\n    ";
  const auto at = text.find(lead);
  if (row.command.empty()) {
    EXPECT_EQ(at, std::wstring::npos) << text;
  } else {
    ASSERT_NE(at, std::wstring::npos) << text;
    const auto start = at + lead.size();
    EXPECT_EQ(text.substr(start, text.find(L'\n', start) - start), row.command);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Findings, AccessDeniedMessageTest,
    ::testing::Values(
        MessageRow{"NoRule",
                   L"/dev/hidraw3",
                   {},
                   L"The hbcal udev rule is not installed (looked in /etc/udev/rules.d, "
                   L"/usr/local/lib/udev/rules.d and /usr/lib/udev/rules.d).",
                   kInstall},
        MessageRow{"InstalledButNoSeat",
                   L"/dev/hidraw3",
                   {{kUsr, true, ""}},
                   L"The hbcal udev rule is installed (/usr/lib/udev/rules.d/70-hbcal.rules), but it gives access only "
                   L"to the user logged in at this machine's own screen",
                   kReload},
        MessageRow{"AnotherVendorsRule",
                   L"/dev/hidraw0",
                   {{kEtc, false, ""}},
                   L"The udev rule /etc/udev/rules.d/70-hbcal.rules is not for the units this hbcal looks for",
                   kInstall},
        // The kiosk copy the operator guide describes, in front of the packaged rule: no fault, the
        // group is the way in.
        MessageRow{"KioskCopyInEtc",
                   L"/dev/hidraw3",
                   {{kEtc, true, "plugdev"}, {kUsr, true, ""}},
                   L"The hbcal udev rule /etc/udev/rules.d/70-hbcal.rules gives access to the members of group "
                   L"plugdev, and operator is not one of them yet (after joining it, log out and in again).",
                   L"sudo usermod -aG plugdev operator"},
        // A copy of ours in /etc that udev reads first: the packaged one behind it is harmless.
        MessageRow{"OurCopyInEtcInFront",
                   L"/dev/hidraw3",
                   {{kEtc, true, ""}, {kUsr, true, ""}},
                   L"The hbcal udev rule is installed (/etc/udev/rules.d/70-hbcal.rules), but it gives access only",
                   kReload},
        MessageRow{"OurCopyInEtcThePackagedOneForeign",
                   L"/dev/hidraw3",
                   {{kEtc, true, ""}, {kUsr, false, ""}},
                   L"The hbcal udev rule is installed (/etc/udev/rules.d/70-hbcal.rules)",
                   kReload},
        // A foreign copy in /etc hides the packaged rule: that one is the fault.
        MessageRow{"ForeignCopyInEtcHidesOurs",
                   L"/dev/hidraw3",
                   {{kEtc, false, ""}, {kUsr, true, ""}},
                   L"installed in 2 places (/etc/udev/rules.d/70-hbcal.rules and "
                   L"/usr/lib/udev/rules.d/70-hbcal.rules); udev reads only the first.",
                   L"sudo rm /etc/udev/rules.d/70-hbcal.rules && " + kReload},
        MessageRow{"VirtualUnit",
                   L"/run/user/1000/hbcal/units/1209-b695-bench.sock",
                   {},
                   L"start hbcal-virtual-unit as the user who runs hbcal",
                   L""}),
    [](const auto& info) { return std::string(info.param.name); });

class DeniedUnitTest : public UnitFixture {
 protected:
  // A unit whose socket this user may not connect to, as a hidraw node without the udev rule.
  vunit::VirtualUnit& AddDeniedUnit(const std::string& label) {
    auto& unit = AddUnit(label);
    EXPECT_EQ(::chmod(unit.SocketPath().c_str(), 0), 0);
    return unit;
  }
  std::wstring PathOf(const vunit::VirtualUnit& unit) const {
    return std::filesystem::path(unit.SocketPath()).wstring();
  }
  static void Allow(const vunit::VirtualUnit& unit) { ASSERT_EQ(::chmod(unit.SocketPath().c_str(), 0600), 0); }

  PermissionsBind bind;
};

// Two units refused for good: nothing for the grace time while the checks look again, then one box
// for each with the window title, the error icon and the node, the same text on standard error;
// after that no more checks of their own, and notifications try again without telling again.
TEST_F(DeniedUnitTest, EachRefusedUnitIsToldOnceAfterTheGraceTime) {
  ASSERT_TRUE(bind.Holds());
  auto& first = AddDeniedUnit("a");
  auto& second = AddDeniedUnit("b");
  Start();
  host.RunFor(kAccessGraceMs - 1);
  EXPECT_TRUE(host.MessageBoxes().empty());
  EXPECT_TRUE(host.TimerActive(kTimerConnectionCheck)) << "still looking again";

  ::testing::internal::CaptureStderr();
  host.RunFor(1);
  const std::string stderrText = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(host.MessageBoxes().size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& box = host.MessageBoxes()[i];
    const std::wstring expected = AccessDeniedMessage(PathOf(i == 0 ? first : second), {}, {}, CurrentUserName());
    EXPECT_EQ(box.text, expected);
    EXPECT_EQ(box.caption, kWindowTitle);
    EXPECT_EQ(box.type, MB_OK | MB_ICONERROR);
    EXPECT_NE(stderrText.find(std::filesystem::path(i == 0 ? first.SocketPath() : second.SocketPath()).string()),
              std::string::npos);
  }
  EXPECT_FALSE(host.TimerActive(kTimerConnectionCheck)) << "told: the next notification tries again";
  EXPECT_FALSE(dlg->m_bDeviceFound);

  // Unplugged and plugged in again, still refused: tried, not told again in this run.
  UnplugUnit(first);
  AddDeniedUnit("a");
  host.BroadcastDeviceChange();
  host.RunFor(kAccessGraceMs * 3);
  EXPECT_EQ(host.MessageBoxes().size(), 2u);
  EXPECT_FALSE(dlg->m_bDeviceFound);
  EXPECT_TRUE(AllDeviceControlsEnabled(host, false));
}

// udev applies the rule a moment after the node appears: a refusal that ends within the grace time
// is a connection and no message.
TEST_F(DeniedUnitTest, AccessGrantedWithinTheGraceTimeConnectsSilently) {
  ASSERT_TRUE(bind.Holds());
  auto& unit = AddDeniedUnit("a");
  Start();
  host.RunFor(kAccessGraceMs / 2);
  ASSERT_FALSE(dlg->m_bDeviceFound);
  Allow(unit);
  host.RunFor(500);
  EXPECT_TRUE(dlg->m_bDeviceFound);
  EXPECT_EQ(dlg->m_szDevicePath, PathOf(unit));
  host.RunFor(kAccessGraceMs * 2);
  EXPECT_TRUE(host.MessageBoxes().empty());
}

// Other failures to open are traced only, and start no checks of their own.
TEST_F(DeniedUnitTest, OtherFailuresAreNeitherToldNorRetried) {
  ASSERT_FALSE(AddStaleUnit("stale").empty());
  Start();
  host.RunFor(600);  // the check 500 ms after start
  EXPECT_FALSE(host.TimerActive(kTimerConnectionCheck));
  host.RunFor(kAccessGraceMs * 2);
  EXPECT_TRUE(host.MessageBoxes().empty());
  EXPECT_FALSE(dlg->m_bDeviceFound);
}

}  // namespace
