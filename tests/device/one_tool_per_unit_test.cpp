// One tool per unit: two dialogs on the headless back end (as two hbcal processes would be) and one
// in-process virtual unit. The unit's lock is per open file, so two dialogs in one process meet it
// just as two processes do.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "tests/support/unit_fixture.h"

using namespace platform;

namespace {

class OneToolPerUnitTest : public UnitFixture {
 protected:
  ~OneToolPerUnitTest() override { second.reset(); }

  static int CountTraces(const HeadlessHost& h, const std::wstring& part) {
    return static_cast<int>(std::count_if(h.Traces().begin(), h.Traces().end(),
                                          [&](const std::wstring& t) { return t.find(part) != std::wstring::npos; }));
  }

  HeadlessHost secondHost{OptionsForUnitsIn(unitsDir)};
  std::unique_ptr<CZelvaneDlg> second = std::make_unique<CZelvaneDlg>();
};

// The first dialog holds the unit; the second passes over it, says once who holds it, and takes
// the unit when the first lets go.
TEST_F(OneToolPerUnitTest, ASecondDialogPassesOverAHeldUnitAndTakesItWhenFreed) {
  auto& unit = AddUnit("bench");
  Start();
  host.RunFor(600);
  ASSERT_TRUE(dlg->m_bDeviceFound);
  ASSERT_TRUE(unit.Connected());

  second->Create(secondHost);
  secondHost.RunFor(600);
  for (int i = 0; i < 3; ++i) {  // checks that meet the same holder say nothing new
    secondHost.BroadcastDeviceChange();
    secondHost.RunFor(600);
  }
  EXPECT_FALSE(second->m_bDeviceFound);
  EXPECT_TRUE(AllDeviceControlsEnabled(secondHost, false));
  const std::string program = program_invocation_short_name;
  const std::wstring inUse =
      L"in use by " + std::wstring(program.begin(), program.end()) + L" (pid " + std::to_wstring(::getpid()) + L")";
  EXPECT_EQ(CountTraces(secondHost, inUse), 1) << ::testing::PrintToString(secondHost.Traces());
  EXPECT_EQ(unit.CurrentConnection().received, dlg->m_nReportsWritten.load()) << "the second wrote nothing";
  EXPECT_TRUE(dlg->m_bDeviceFound) << "the first keeps its unit";

  dlg.reset();  // the first tool ends
  ASSERT_TRUE(WaitFor([&] { return !unit.Connected(); }));
  secondHost.BroadcastDeviceChange();
  secondHost.RunFor(600);
  EXPECT_TRUE(second->m_bDeviceFound);
  EXPECT_EQ(second->m_szDevicePath, std::filesystem::path(unit.SocketPath()).wstring());
}

}  // namespace
