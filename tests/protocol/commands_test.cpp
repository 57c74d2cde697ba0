// Every output command, byte for byte, as it lands in the output ring.
#include <gtest/gtest.h>

#include <functional>

#include "tests/support/dialog_fixture.h"

using namespace platform;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Calls the dialog's senders and compares the raw slots they fill in the output ring. A sender
// copies its report into the slot at the write index, moves the index on and pauses, which shows
// as 100 ms on the host's clock. Nothing here drains the ring, so tests that send in a loop note
// the write index before a call and afterwards set the read index level with it. The later tests
// cover the ring itself: full, wrapping, with longer slots, and before it has been set up.
class CommandsTest : public DialogFixture {
 protected:
  void SetUp() override {
    Start();
    SizeRings(12, 12);
    // Comes last so that traces from starting up do not count in the tests that expect exactly
    // one.
    host.ClearTraces();
  }
  // The reports queued since `from`, each as its 12 bytes.
  std::vector<Bytes> Queued(std::int32_t from = 0) const {
    std::vector<Bytes> out;
    // Walks from the given slot to the write index, wrapping at the end of the ring. Equal indexes
    // mean nothing was queued, so the start must be noted before the call under test.
    for (std::int32_t i = from; i != dlg.m_nOutWrite.load(); i = (i + 1) % kOutRingSlots) {
      const std::uint8_t* slot = dlg.m_ppOutRing[i].get();
      out.emplace_back(slot, slot + 12);
    }
    return out;
  }
  static Bytes Report(std::initializer_list<std::uint8_t> head) {
    // The head may hold at most 12 bytes, as the copy does not check; the rest stays zero.
    Bytes r(12, 0);
    std::copy(head.begin(), head.end(), r.begin());
    return r;
  }
};

TEST_F(CommandsTest, EachSenderQueuesItsReportAndPauses) {
  struct Case {
    const char* name;
    std::function<void(CZelvaneDlg&)> send;
    std::vector<Bytes> expected;
  };
  // A read carries the address low byte first, so 0x31012 becomes 0x12, 0x10 and the higher bits
  // are dropped. A write carries only the low address byte, then the count and the data.
  const std::vector<Case> cases{
      {"read boot id", [](CZelvaneDlg& d) { d.ReadMemory(0x8100); }, {Report({1, 0x04, 0x00, 0x81})}},
      {"read serial block", [](CZelvaneDlg& d) { d.ReadMemory(0x8003); }, {Report({1, 0x04, 0x03, 0x80})}},
      {"read takes low bytes", [](CZelvaneDlg& d) { d.ReadMemory(0x31012); }, {Report({1, 0x04, 0x12, 0x10})}},
      {"write flags",
       [](CZelvaneDlg& d) { d.WriteMemory(0x8007, 1, Bytes{0x0B}); },
       {Report({1, 0x03, 0x07, 0x01, 0x0B})}},
      {"write thresholds",
       [](CZelvaneDlg& d) {
         d.WriteMemory(0x807E, 2, Bytes{190, 60});
       },
       {Report({1, 0x03, 0x7E, 0x02, 190, 60})}},
      {"write eight bytes",
       [](CZelvaneDlg& d) {
         // Eight bytes are as many as a 12-byte report can hold after its four bytes of header.
         d.WriteMemory(0x8076, 8, Bytes{1, 2, 3, 4, 5, 6, 7, 8});
       },
       {Report({1, 0x03, 0x76, 0x08, 1, 2, 3, 4, 5, 6, 7, 8})}},
      {"sensor register", [](CZelvaneDlg& d) { d.SetSensorRegister(0x2D, 67); }, {Report({1, 0x08, 0x2D, 0x01, 0x43})}},
      {"direct intensity", [](CZelvaneDlg& d) { d.SetIntensityDirect(254); }, {Report({1, 0x0C, 0xFE, 0xFE})}},
      {"calibration mode on", [](CZelvaneDlg& d) { d.SetCalibrationMode(1); }, {Report({1, 0x0A, 0x01})}},
      {"calibration mode off", [](CZelvaneDlg& d) { d.SetCalibrationMode(0); }, {Report({1, 0x0A, 0x00})}},
      {"finish", [](CZelvaneDlg& d) { d.FinishCalibration(); }, {Report({1, 0x0B})}},
      {"serial number", [](CZelvaneDlg& d) { d.ReadSerialNumber(); }, {Report({1, 0x04, 0x03, 0x80})}},
      {"records",
       [](CZelvaneDlg& d) { d.ReadCalibrationRecords(); },
       {Report({1, 0x04, 0x76, 0x80}), Report({1, 0x04, 0x7E, 0x80})}},
      {"codes, unknown variant",
       [](CZelvaneDlg& d) { d.ReadIntensityCodes(); },
       {Report({1, 0x04, 0x74, 0x80}), Report({1, 0x04, 0x6A, 0x80})}},
      {"codes, 0xB699 variant",
       [](CZelvaneDlg& d) {
         // The variant decides which two addresses are read. It is put back to 0 afterwards, so a
         // case added below would start from the unknown variant again.
         d.m_wBootPID = 0xB699;
         d.ReadIntensityCodes();
         d.m_wBootPID = 0;
       },
       {Report({1, 0x04, 0x67, 0x80}), Report({1, 0x04, 0x68, 0x80})}},
  };
  for (const Case& c : cases) {
    const std::int32_t from = dlg.m_nOutWrite.load();
    const std::uint32_t before = host.timeGetTime();
    c.send(dlg);
    EXPECT_EQ(Queued(from), c.expected) << c.name;
    // One pause per report, so the senders that queue two take 200 ms.
    EXPECT_EQ(host.timeGetTime() - before, 100u * c.expected.size()) << c.name;
    dlg.m_nOutRead = dlg.m_nOutWrite.load();  // as if the write thread had sent them
  }
}

TEST_F(CommandsTest, ReadSerialNumberTracesFirst) {
  dlg.ReadSerialNumber();
  ASSERT_EQ(host.Traces().size(), 1u);
  // The text is compared with its newline, which is part of the trace.
  EXPECT_EQ(host.Traces()[0], L"GetSerialNumber...\n");
}

TEST_F(CommandsTest, ProductionFlagsAreWrittenOnlyWhenTheyChange) {
  dlg.m_byProductionFlags = 0x0B;
  const std::uint32_t before = host.timeGetTime();
  dlg.WriteProductionFlags(0x0B);
  // With the value already held, there is neither a report nor a pause.
  EXPECT_TRUE(Queued().empty());
  EXPECT_EQ(host.timeGetTime(), before);

  dlg.WriteProductionFlags(0x5B);
  EXPECT_EQ(dlg.m_byProductionFlags, 0x5B);
  // The write is followed by a read of the block at 0x8003, the same report that ReadSerialNumber
  // queues.
  EXPECT_EQ(Queued(), (std::vector<Bytes>{Report({1, 0x03, 0x07, 0x01, 0x5B}), Report({1, 0x04, 0x03, 0x80})}));
  EXPECT_EQ(host.timeGetTime() - before, 300u) << "write, a further pause, read-back";
}

TEST_F(CommandsTest, HandbrakeRecord) {
  struct Case {
    std::uint8_t rest, end, trigger;
    Bytes record;
  };
  // The record holds 1, 0, rest, trigger, end and three zeros. The trigger is scaled between end
  // and rest: (80 - 40) * 255 / (200 - 40) = 63, or 0x3F. When the end is not below the rest,
  // substitutes are written instead, with the trigger at 128: 100/150 becomes 100/98, and 1/200
  // becomes 128/64. A trigger beyond the end goes negative: -20 * 255 / 160 truncates to -31 and
  // is stored as its low byte, 225.
  for (const Case& c : {
           Case{200, 40, 80, {0x01, 0x00, 0xC8, 0x3F, 0x28, 0, 0, 0}},
           Case{0, 0, 0, {0x01, 0x00, 2, 128, 0, 0, 0, 0}},
           Case{100, 150, 120, {0x01, 0x00, 100, 128, 98, 0, 0, 0}},
           Case{1, 200, 50, {0x01, 0x00, 128, 128, 64, 0, 0, 0}},
           Case{255, 0, 255, {0x01, 0x00, 255, 255, 0, 0, 0, 0}},
           Case{200, 40, 20, {0x01, 0x00, 200, static_cast<std::uint8_t>(-31), 40, 0, 0, 0}},
       }) {
    dlg.m_byTopRestPos = c.rest;
    dlg.m_byEndPos = c.end;
    dlg.m_byTriggerPos = c.trigger;
    const std::int32_t from = dlg.m_nOutWrite.load();
    // A fixed clock makes the time stamp predictable; 77877 shows that it is taken after the
    // report has been queued.
    host.SetTime(77777);
    dlg.WriteHandbrakeRecord();
    Bytes expected{1, 0x03, 0x76, 0x08};
    expected.insert(expected.end(), c.record.begin(), c.record.end());
    EXPECT_EQ(Queued(from), std::vector<Bytes>{expected}) << int(c.rest) << "/" << int(c.end);
    EXPECT_EQ(dlg.m_dwCalibWrittenTime, 77777u + 100u) << "set after the queue's pause";
    // Substituted values go into the record only, not back into the dialog.
    EXPECT_EQ(dlg.m_byTopRestPos, c.rest) << "the fields keep their values";
    EXPECT_EQ(dlg.m_byEndPos, c.end);
    dlg.m_nOutRead = dlg.m_nOutWrite.load();
  }
}

TEST_F(CommandsTest, FullOutputRingDropsTheNewReportAndKeepsTheQueuedOnes) {
  // 63 reports fill the ring of 64 slots. One slot stays free, because a write index equal to the
  // read index would mean an empty ring.
  for (int i = 0; i < kOutRingSlots - 1; ++i) dlg.ReadMemory(0x8000 + i);
  EXPECT_EQ(dlg.m_nOutWrite.load(), 63);
  host.ClearTraces();
  dlg.FinishCalibration();
  EXPECT_EQ(dlg.m_nOutWrite.load(), 63);
  const auto queued = Queued();
  ASSERT_EQ(queued.size(), 63u);
  EXPECT_EQ(queued.front(), Report({1, 0x04, 0x00, 0x80}));
  // The last read that fitted was number 62, address 0x803E, so the dropped report has overwritten
  // nothing.
  EXPECT_EQ(queued.back(), Report({1, 0x04, 0x3E, 0x80}));
  ASSERT_EQ(host.Traces().size(), 1u);
  EXPECT_EQ(host.Traces()[0], L"Output ring full: report dropped\n");
}

TEST_F(CommandsTest, OutputIndexWrapsAfterSlot63) {
  dlg.m_nOutWrite = 63;
  // Level with the write index, so the ring counts as empty and the report goes into slot 63.
  dlg.m_nOutRead = 63;
  dlg.SetCalibrationMode(1);
  EXPECT_EQ(dlg.m_nOutWrite.load(), 0);
  EXPECT_EQ(Bytes(dlg.m_ppOutRing[63].get(), dlg.m_ppOutRing[63].get() + 12), Report({1, 0x0A, 0x01}));
}

TEST_F(CommandsTest, LongerOutputReportsArePaddedWithZeros) {
  SizeRings(12, 64);
  // Filled with a value other than zero, so that zeros after the fifth byte prove that the sender
  // wrote them.
  std::memset(dlg.m_ppOutRing[0].get(), 0xEE, 64);
  dlg.SetSensorRegister(0x2A, 0x3F);
  const Bytes slot(dlg.m_ppOutRing[0].get(), dlg.m_ppOutRing[0].get() + 64);
  Bytes expected(64, 0);
  expected[0] = 1;
  expected[1] = 0x08;
  expected[2] = 0x2A;
  expected[3] = 0x01;
  expected[4] = 0x3F;
  EXPECT_EQ(slot, expected);
}

// Uses a plain dialog rather than the fixture, so the rings have not been sized. The report is
// dropped with a trace of its own, different from the one for a full ring, and the write index
// stays at 0.
TEST(CommandsWithoutUnit, QueueBeforeAnyConnectionIsDroppedNotCrashed) {
  HeadlessHost host;
  CZelvaneDlg dlg;
  dlg.Create(host);
  host.ClearTraces();
  dlg.ReadMemory(0x8100);
  EXPECT_EQ(dlg.m_nOutWrite.load(), 0);
  ASSERT_EQ(host.Traces().size(), 1u);
  EXPECT_EQ(host.Traces()[0], L"No unit has been connected: report dropped\n");
}

}  // namespace
