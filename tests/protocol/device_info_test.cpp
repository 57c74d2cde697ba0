// What the unit stores, as the tool reads it: the serial codec, the production code line, the
// handbrake record and the replies that fill the labels.
#include <gtest/gtest.h>

#include "protocol/handbrake_record.h"
#include "protocol/memory_reply.h"
#include "protocol/serial_codec.h"
#include "tests/support/workflow_fixture.h"

using namespace platform;

namespace {

// The texts follow from one mixed-radix sum: number + 250000 * (factory + 26 * (month - 1 + 12 *
// (year - 10))). For 117262345, dividing by 250000 gives 469 with 12345 left over; 469 is 18 * 26
// + 1, so factory B, and 18 is 1 * 12 + 6, so year 11 and month 7.
TEST(SerialCodec, DecodesStoredWords) {
  struct Case {
    std::uint32_t word;
    const wchar_t* text;
  };
  for (const Case& c : {
           Case{0x00003039, L"537T101A012345"},  // bytes 39 30 00 00
           Case{0x06FD4809, L"537T117B012345"},  // bytes 09 48 FD 06
           Case{117262345, L"537T117B012345"},
           Case{3899999999u, L"537T59CZ249999"},
           Case{3900000000u, L"537T601A000000"},  // year 60 reads in full
           Case{3977999999u, L"537T60CZ249999"},  // the largest word the entry makes
           Case{3978000000u, L"537T111A000000"},  // beyond it the year wraps
           Case{0, L""},
       }) {
    EXPECT_EQ(serial::DecodeSerialWord(c.word), c.text) << c.word;
  }
}

TEST(SerialCodec, EveryMonthYearAndFactoryReadsBackAsEncoded) {
  for (int year : {10, 11, 35, 59, 60}) {
    for (int month = 1; month <= 12; ++month) {
      for (int factory : {0, 1, 25}) {
        for (int number : {0, 1, 123456, 249999}) {
          // The lowest value of all four fields sums to word 0, which decodes to an empty text, so
          // this one combination cannot make the round trip.
          if (year == 10 && month == 1 && factory == 0 && number == 0) continue;  // word 0: no serial
          const std::uint32_t word = serial::EncodeSerialWord({year, month, factory, number});
          const std::wstring monthChar(
              1, month < 10 ? static_cast<wchar_t>(L'0' + month) : static_cast<wchar_t>(L'A' + month - 10));
          const std::wstring expected =
              FormatW(L"537T%.2d", year) + monthChar + static_cast<wchar_t>(L'A' + factory) + FormatW(L"%.6d", number);
          ASSERT_EQ(serial::DecodeSerialWord(word), expected) << word;
        }
      }
    }
  }
}

// The rows fix the bits: 0 is OK for SN; 1, 2 and 3 are CA, OK and TW for SQ; 4, 5 and 6 are the
// same three for HB. 0x49 sets bits 0, 3 and 6 and so prints OK, TW and TW. Marks print in the
// order OK, TW, CA whatever their bit order, a group with no bit set prints xx, and both 0x00 and
// 0xFF give a bare dash.
TEST(SerialCodec, ProductionCodeLine) {
  struct Case {
    std::uint8_t flags;
    const wchar_t* line;
  };
  for (const Case& c : {
           Case{0x0B, L"Code: SNOK-SQTWCA-HBxx"},
           Case{0x5B, L"Code: SNOK-SQTWCA-HBTWCA"},
           Case{0x49, L"Code: SNOK-SQTW-HBTW"},
           Case{0x24, L"Code: SNxx-SQOK-HBOK"},
           Case{0x7F, L"Code: SNOK-SQOKTWCA-HBOKTWCA"},
           Case{0x12, L"Code: SNxx-SQCA-HBCA"},
           Case{0x00, L"Code: -"},
           Case{0xFF, L"Code: -"},
       }) {
    EXPECT_EQ(serial::ProductionCodeLine(c.flags), c.line) << int(c.flags);
  }
}

// Format 0x01 keeps the trigger as a fraction of 255 of the way from end to rest, so the absolute
// position is end + stored * (rest - end) / 255. The first row gives 40 + 63 * 160 / 255 = 40 + 39
// = 79.
TEST(HandbrakeRecord, ReadsTheTriggerAsAnAbsolutePosition) {
  struct Case {
    hbrecord::Record record;
    hbrecord::Positions read;
  };
  // With rest below end the division must be signed and truncate toward zero: 128 * -160 / 255 is
  // -80, giving 120, where rounding down would give 119.
  for (const Case& c : {
           Case{{0x01, 0, 200, 63, 40, 0, 0, 0}, {200, 79, 40}},
           Case{{0x01, 0, 40, 255, 200, 0, 0, 0}, {40, 40, 200}},  // rest below end: negative product
           Case{{0x01, 0, 40, 128, 200, 0, 0, 0}, {40, 120, 200}},
           Case{{0x02, 0, 200, 63, 40, 0, 0, 0}, {200, 63, 40}},    // unknown format: raw bytes
           Case{{0x00, 0, 212, 200, 30, 0, 0, 0}, {212, 200, 30}},  // older layout: raw until rewritten
       }) {
    EXPECT_EQ(hbrecord::Read(c.record), c.read) << int(c.record[0]) << " " << int(c.record[2]);
  }
}

// Conversion applies to format byte 0x00 with rest, stored byte and end all non-zero; a zero in
// one of them, or another format byte, yields no result. The recognised flag tells which of two
// formulas supplied the trigger.
TEST(HandbrakeRecord, OlderLayoutConversion) {
  struct Case {
    hbrecord::Record record;
    bool converted;
    bool recognised;
    // Where the layout is not recognised, the trigger is placed a quarter of the way from end to
    // rest, so rest 215 gives 30 + 185 / 4 = 76. Rows without a conversion leave this field
    // unused.
    int trigger;
  };
  for (const Case& c : {
           // base 28, span 196, top 224, m = max(200, 212) = 212 = rest: recognised, 196/4 + 28.
           Case{{0x00, 0, 212, 200, 30, 0, 0, 0}, true, true, 77},
           Case{{0x00, 0, 214, 200, 30, 0, 0, 0}, true, true, 77},
           Case{{0x00, 0, 215, 200, 30, 0, 0, 0}, true, false, 30 + (215 - 30) / 4},
           Case{{0x00, 0, 100, 200, 30, 0, 0, 0}, true, false, 30 + (100 - 30) / 4},
           Case{{0x00, 0, 0, 200, 30, 0, 0, 0}, false, false, 0},
           Case{{0x00, 0, 212, 0, 30, 0, 0, 0}, false, false, 0},
           Case{{0x00, 0, 212, 200, 0, 0, 0, 0}, false, false, 0},
           Case{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, false, false, 0},  // erased: not older
           Case{{0x01, 0, 212, 200, 30, 0, 0, 0}, false, false, 0},
       }) {
    const auto conversion = hbrecord::ConvertOlder(c.record);
    ASSERT_EQ(conversion.has_value(), c.converted) << int(c.record[0]) << " " << int(c.record[2]);
    if (!conversion) continue;
    EXPECT_EQ(conversion->recognised, c.recognised) << int(c.record[2]);
    EXPECT_EQ(conversion->positions, (hbrecord::Positions{c.record[2], c.trigger, c.record[4]}));
  }
}

TEST(HandbrakeRecord, ClampedRelativeTriggerStaysInRange) {
  // Trigger below end or above rest: wrapped by the capture's save, clamped for a conversion.
  EXPECT_EQ(hbrecord::Build({200, 20, 40}, hbrecord::RelativeOverflow::Clamp)[3], 0);
  EXPECT_EQ(hbrecord::Build({200, 250, 40}, hbrecord::RelativeOverflow::Clamp)[3], 255);
  // Without the second argument the relative value wraps: (20 - 40) * 255 / (200 - 40) truncates
  // to -31, which is stored as 225.
  EXPECT_EQ(hbrecord::Build({200, 20, 40})[3], static_cast<std::uint8_t>(-31));
  // Clamping leaves an in-range trigger alone, but truncation costs precision: 80 is stored as 63,
  // and 63 reads back as 79.
  EXPECT_EQ(hbrecord::Build({200, 80, 40}, hbrecord::RelativeOverflow::Clamp),
            (hbrecord::Record{0x01, 0x00, 200, 63, 40, 0, 0, 0}));
}

// The boards use different low bytes for the two gain codes, 0x7C and 0x72 against 0x6F and 0x70,
// and neither accepts the other's; the remaining rows classify alike on both. The high byte counts
// as well: 0x0B with 0x01 is not a serial number.
TEST(MemoryReply, ClassifiedByTagAndBoard) {
  using K = MemoryReplyKind;
  struct Case {
    std::uint8_t low, high;
    K standard, b699;
  };
  for (const Case& c : {
           Case{0x08, 0x81, K::BootProductId, K::BootProductId},
           Case{0x00, 0x81, K::BootProductId, K::BootProductId},
           Case{0x10, 0x81, K::Unrecognised, K::Unrecognised},
           Case{0x1A, 0x10, K::FirmwareVersion, K::FirmwareVersion},
           Case{0x1A, 0x00, K::Unrecognised, K::Unrecognised},
           Case{0x73, 0x00, K::Unused, K::Unused},
           Case{0x7C, 0x00, K::HandbrakeCode, K::Unrecognised},
           Case{0x6F, 0x00, K::Unrecognised, K::HandbrakeCode},
           Case{0x72, 0x00, K::SequentialCode, K::Unrecognised},
           Case{0x70, 0x00, K::Unrecognised, K::SequentialCode},
           Case{0x7E, 0x00, K::HandbrakeRecord, K::HandbrakeRecord},
           Case{0x86, 0x00, K::SequentialThresholds, K::SequentialThresholds},
           Case{0x0B, 0x00, K::SerialNumber, K::SerialNumber},
           Case{0x0B, 0x01, K::Unrecognised, K::Unrecognised},
           Case{0x55, 0x00, K::Unrecognised, K::Unrecognised},
       }) {
    EXPECT_EQ(ClassifyMemoryReply(c.low, c.high, false), c.standard) << std::hex << int(c.low) << " " << int(c.high);
    EXPECT_EQ(ClassifyMemoryReply(c.low, c.high, true), c.b699) << std::hex << int(c.low) << " " << int(c.high);
  }
}

class DeviceInfoTest : public WorkflowFixture {
 protected:
  void Reply(std::uint8_t tagLow, std::uint8_t tagHigh, std::initializer_list<std::uint8_t> data) {
    // The qualified name is needed because this method hides the report builder of the same name
    // and itself returns nothing to push.
    PushReport(DialogFixture::Reply(tagLow, tagHigh, data));
    Tick();
  }
  bool HasTrace(const std::wstring& line) const {
    return std::find(host.Traces().begin(), host.Traces().end(), line) != host.Traces().end();
  }
};

// The reply carries the minor number first. Bytes 0x0C, 0x02 show as 2.12, in decimal with the
// minor padded to two digits, and are kept as 0x020C.
TEST_F(DeviceInfoTest, FirmwareVersionLabel) {
  for (auto [minor, major, text] :
       {std::tuple{0x05, 0x01, L"Firmware Version: 1.05"}, std::tuple{0x0C, 0x02, L"Firmware Version: 2.12"},
        std::tuple{0x00, 0x00, L"Firmware Version: 0.00"}}) {
    Reply(0x1A, 0x10, {static_cast<std::uint8_t>(minor), static_cast<std::uint8_t>(major)});
    EXPECT_EQ(host.GetWindowText(IDC_LABEL_FIRMWARE), text);
    EXPECT_EQ(dlg.m_nFirmwareVersion, major << 8 | minor);
  }
}

// The first four bytes are the serial word, low byte first, and the fifth holds the production
// flags. An erased reply leaves the box empty and stores flags 0 instead of 0xFF, while a zero
// word with flags 0x24 keeps them: a missing serial alone does not discard the flags.
TEST_F(DeviceInfoTest, SerialNumberReplyFillsTheBoxAndTheCodeLineAndStopsTheTimeOut) {
  struct Case {
    std::initializer_list<std::uint8_t> data;
    const wchar_t* serial;
    std::uint8_t flags;
    const wchar_t* line;
  };
  for (const Case& c : {
           Case{{0x39, 0x30, 0x00, 0x00, 0x0B}, L"537T101A012345", 0x0B, L"Code: SNOK-SQTWCA-HBxx"},
           Case{{0x09, 0x48, 0xFD, 0x06, 0x49}, L"537T117B012345", 0x49, L"Code: SNOK-SQTW-HBTW"},
           Case{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, L"", 0x00, L"Code: -"},  // erased
           Case{{0x00, 0x00, 0x00, 0x00, 0x24}, L"", 0x24, L"Code: SNxx-SQOK-HBOK"},
       }) {
    // Rearmed for each row, so that the check that it has stopped tests this row's reply and not
    // an earlier one.
    host.SetTimer(kTimerSerialTimeout, 3000);
    Reply(0x0B, 0x00, c.data);
    EXPECT_EQ(host.GetWindowText(IDC_SERIAL_EDIT), c.serial);
    EXPECT_EQ(dlg.m_byProductionFlags, c.flags);
    EXPECT_EQ(host.GetWindowText(IDC_LABEL_FACTORY_CODE), c.line);
    EXPECT_FALSE(host.TimerActive(kTimerSerialTimeout)) << "any serial reply satisfies the read-back";
  }
}

TEST_F(DeviceInfoTest, FirmwareAndCodeLinesOutliveADisconnection) {
  Reply(0x1A, 0x10, {0x0C, 0x02});
  Reply(0x0B, 0x00, {0x09, 0x48, 0xFD, 0x06, 0x49});
  dlg.DisconnectDevice();
  EXPECT_EQ(host.GetWindowText(IDC_LABEL_FIRMWARE), L"Firmware Version: 2.12");
  EXPECT_EQ(host.GetWindowText(IDC_LABEL_FACTORY_CODE), L"Code: SNOK-SQTW-HBTW");
}

TEST_F(DeviceInfoTest, StoredIntensityCodesAndThresholds) {
  Reply(0x7C, 0x00, {67});
  Reply(0x72, 0x00, {9});
  Reply(0x86, 0x00, {190, 60});
  EXPECT_EQ(dlg.m_byDevHbGainCode, 67);
  EXPECT_EQ(dlg.m_byDevSeqGainCode, 9);
  EXPECT_EQ(dlg.m_byDevUpPos, 190);
  EXPECT_EQ(dlg.m_byDevDownPos, 60);
  EXPECT_TRUE(HasTrace(L"Gain (HB) = 67\n"));
  EXPECT_TRUE(HasTrace(L"Gain (Seq) = 9\n"));
  EXPECT_TRUE(HasTrace(L"Read-Back Calib.: Up=190, Down=60\n"));

  UseB699();
  Reply(0x7C, 0x00, {11});  // the standard board's tag is not the 0xB699 board's
  Reply(0x6F, 0x00, {200});
  Reply(0x70, 0x00, {100});
  EXPECT_EQ(dlg.m_byDevHbGainCode, 200);
  EXPECT_EQ(dlg.m_byDevSeqGainCode, 100);
}

TEST_F(DeviceInfoTest, CurrentRecordIsReadWithoutWritingAnything) {
  Reply(0x7E, 0x00, {0x01, 0x00, 200, 63, 40, 0, 0, 0});
  EXPECT_EQ(dlg.m_byDevTopRestPos, 200);
  EXPECT_EQ(dlg.m_byDevTriggerPos, 79);
  EXPECT_EQ(dlg.m_byDevEndPos, 40);
  EXPECT_TRUE(TakeQueued().empty());
}

// An older record is rewritten from the unit's own rest and end, never from the capture, which
// holds zeros right after a connection; then both records are read back.
TEST_F(DeviceInfoTest, OlderRecordIsRewrittenFromTheUnitsOwnPositions) {
  struct Case {
    std::uint8_t rest, stored, end;
    Bytes rewritten;  // the record's 8 bytes
  };
  for (const Case& c : {
           // The trigger is stored relative to end again: the recognised 77 becomes 47 * 255 / 182
           // = 65. Rest 150 is not recognised, so its trigger is 30 + 120 / 4 = 60, stored as 63.
           Case{212, 200, 30, {0x01, 0, 212, static_cast<std::uint8_t>((77 - 30) * 255 / (212 - 30)), 30, 0, 0, 0}},
           Case{150, 200, 30, {0x01, 0, 150, static_cast<std::uint8_t>((60 - 30) * 255 / (150 - 30)), 30, 0, 0, 0}},
           // Recognised, but the derived trigger (28) lies below end: clamped to 0, not wrapped to 2.
           Case{31, 29, 30, {0x01, 0, 31, 0, 30, 0, 0, 0}},
       }) {
    dlg.m_byTopRestPos = dlg.m_byEndPos = 0;  // as right after a connection
    // Each row stands for a fresh connection; with the flag still set from the row before, no
    // further rewrite would be queued.
    dlg.m_bOlderRecordRewritten = false;
    host.SetTime(60000);
    Reply(0x7E, 0x00, {0x00, 0x00, c.rest, c.stored, c.end, 0, 0, 0});
    Bytes write{1, 0x03, 0x76, 0x08};
    write.insert(write.end(), c.rewritten.begin(), c.rewritten.end());
    EXPECT_EQ(TakeQueued(), (std::vector<Bytes>{write, Report({1, 0x04, 0x76, 0x80}), Report({1, 0x04, 0x7E, 0x80})}))
        << int(c.rest);
    EXPECT_EQ(dlg.m_dwCalibWrittenTime, 60000u + 2 + 100) << "the indicator shows the write";
  }
  EXPECT_EQ(dlg.m_byTopRestPos, 0) << "the capture is left alone";
}

// A unit that does not take the rewrite answers the read-back with the older record again: it is
// not rewritten a second time, which would go on for as long as the unit is connected.
TEST_F(DeviceInfoTest, OlderRecordIsRewrittenOncePerConnection) {
  const std::initializer_list<std::uint8_t> older{0x00, 0x00, 212, 200, 30, 0, 0, 0};
  Reply(0x7E, 0x00, older);
  EXPECT_EQ(TakeQueued().size(), 3u);
  // The flag is not cleared between the two replies, so this one finds the rewrite already done.
  Reply(0x7E, 0x00, older);
  EXPECT_TRUE(TakeQueued().empty());
  EXPECT_TRUE(HasTrace(L"Older handbrake record still read back: the unit did not take the rewrite\n"));
  EXPECT_EQ(dlg.m_byDevTopRestPos, 212) << "the raw bytes are still shown";
}

TEST_F(DeviceInfoTest, SerialTimeOutShowsItsMessageAndPutsTheFocusBack) {
  host.SetFocus(kDialogId);
  host.SetTimer(kTimerSerialTimeout, 3000);
  host.RunFor(3000);
  ASSERT_EQ(host.MessageBoxes().size(), 1u);
  EXPECT_EQ(host.MessageBoxes()[0].text,
            L"Error: Time-out to receive the serial number after writting it.\nSerial number might not have been set.");
  EXPECT_EQ(host.MessageBoxes()[0].caption, kWindowTitle);
  EXPECT_EQ(host.MessageBoxes()[0].type, MB_OK | MB_ICONERROR);
  EXPECT_EQ(host.GetFocus(), IDC_SERIAL_EDIT);
  EXPECT_FALSE(host.TimerActive(kTimerSerialTimeout));
  // Longer than another 3000 ms period, so a timer left running would show a second box.
  host.RunFor(5000);
  EXPECT_EQ(host.MessageBoxes().size(), 1u) << "nothing is retried";
}

}  // namespace
