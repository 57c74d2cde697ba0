// Reads that bring no usable report are zero-filled for the poll to skip, and counted: the count
// shows in the trace when the transport stops.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/support/unit_fixture.h"
#include "vunit/fault_modes.h"

namespace {

class ReadFailuresTest : public UnitFixture {};

TEST_F(ReadFailuresTest, ShortReportsAreCountedAndTraced) {
  auto& unit = AddUnit("bench");
  Start();
  host.RunFor(2000);  // connected, the post-connect reads answered
  ASSERT_TRUE(dlg->m_bDeviceFound);
  EXPECT_EQ(dlg->m_nReadsFailed.load(), 0u);

  unit.SetFault(vunit::Fault::ShortReports, true);
  constexpr int kShort = 3;
  for (int i = 0; i < kShort; ++i) EmitLive(unit);
  EXPECT_EQ(dlg->m_nReadsFailed.load(), static_cast<std::uint64_t>(kShort));

  unit.SetFault(vunit::Fault::ShortReports, false);
  EmitLive(unit);
  EXPECT_EQ(dlg->m_nReadsFailed.load(), static_cast<std::uint64_t>(kShort)) << "a sound report is no failure";

  host.ClearTraces();
  UnplugUnit(unit);
  host.RunFor(1000);  // the connection check that lets the unit go
  ASSERT_FALSE(dlg->m_bDeviceFound);
  const auto& traces = host.Traces();
  EXPECT_TRUE(std::any_of(traces.begin(), traces.end(), [](const std::wstring& t) {
    return t.starts_with(L"Transport stopped: ") && t.ends_with(L", 3 reads failed or too short\n");
  }));
}

}  // namespace
