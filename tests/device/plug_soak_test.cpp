// Fifty plug / unplug cycles against an in-process unit on the virtual clock. Half the unplugs
// land inside a tick, at one pacing pause after another of the connection, the post-connect reads
// and the step entered after them; the other half between ticks while the unit streams, spread
// over the first seconds of the connection. Every cycle must connect, and nothing a connection
// used may stay behind: the process ends with the threads and descriptors it started with.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>

#include "tests/support/unit_fixture.h"

namespace {

constexpr int kCycles = 50;
constexpr int kPausedUnplugs = 22;  // the connection, the post-connect reads and the step entries pause 22 times

int Entries(const char* dir) {
  const std::filesystem::directory_iterator it(dir);
  return static_cast<int>(std::distance(begin(it), end(it)));
}

class PlugSoakTest : public UnitFixture {
 protected:
  PlugSoakTest() {
    host.SetSleepHook([this](unsigned ms) {
      if (ms == 100 && unplugAtPause > 0 && --unplugAtPause == 0) unit->Unplug();
      Settle();
    });
  }
  bool Connected() const {
    return std::find(host.Traces().begin(), host.Traces().end(), L"Reset m_wBootPID\n") != host.Traces().end();
  }

  vunit::VirtualUnit* unit = nullptr;
  int unplugAtPause = 0;  // counts the 100 ms pauses down to the one inside which the unit goes
};

TEST_F(PlugSoakTest, EveryCycleConnectsAndNothingStaysBehind) {
  unit = &AddUnit(Options("unit1"), /*plug=*/false);
  // The first thread a process starts can make its runtime start one of its own that stays (a
  // sanitizer's): count from after the unit's server thread has come and gone once.
  ASSERT_TRUE(unit->Plug()) << unit->LastError();
  unit->Unplug();
  Start();
  host.RunFor(600);
  ASSERT_FALSE(dlg->m_bDeviceFound);
  const int threads = Entries("/proc/self/task");
  const int descriptors = Entries("/proc/self/fd");

  for (int cycle = 0; cycle < kCycles; ++cycle) {
    host.ClearTraces();
    ASSERT_TRUE(unit->Plug()) << unit->LastError();
    host.BroadcastDeviceChange();
    if (cycle < kPausedUnplugs) {
      unplugAtPause = cycle + 1;
      host.RunFor(3000);
      ASSERT_FALSE(unit->Plugged()) << "cycle " << cycle << ": the unplug never came";
    } else {
      host.RunFor(500 + (cycle - kPausedUnplugs) * 140);
      if (unit->Connected()) EmitLive(*unit);
      UnplugUnit(*unit);
    }
    ASSERT_TRUE(Connected()) << "cycle " << cycle;
    host.BroadcastDeviceChange();
    host.RunFor(500);
    ASSERT_FALSE(dlg->m_bDeviceFound) << "cycle " << cycle;
    ASSERT_FALSE(dlg->m_hReadThread.joinable()) << "cycle " << cycle;
  }
  // A write thread given up on at a stop may still be finishing its last report.
  WaitFor([&] { return Entries("/proc/self/task") == threads; });
  EXPECT_EQ(Entries("/proc/self/task"), threads);
  EXPECT_EQ(Entries("/proc/self/fd"), descriptors);
}

}  // namespace
