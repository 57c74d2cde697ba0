// Serial number entry: the checks with their one message each, the write, the flag and the
// read-back with its time-out.
#include <gtest/gtest.h>

#include "protocol/serial_codec.h"
#include "tests/support/workflow_fixture.h"
#include "workflow/serial_entry.h"

using namespace platform;

namespace {

// Tests serial number entry at two levels: CheckSerialNumberText alone, with its verdict, message
// and encoded word, and then the dialog, where a scanned text travels from the edit box through
// the check to the queued reports and comes back in the unit's reply. An accepted text has 14
// characters: 537T, two for the year, one each for month and factory, and six for the number. The
// dialog tests depend on focus and on the fake clock, since Enter acts only in the enabled edit
// box and the read-back and its time-out run on timers. This sentence ends every refusal message.
const std::wstring kReenter = L"Please verify and re-enter (re-scan) serial number.\n";

TEST(SerialEntryCheck, FirstFailingTestDecidesTheMessage) {
  struct Case {
    const wchar_t* text;
    const wchar_t* message;  // nullptr: accepted
  };
  // The rows follow the order of the checks: length, prefix, year, month, factory, number and last
  // the one text that encodes to 0. Rows with several errors pin that order: 537U997#99999Z is
  // wrong in every part, yet only the prefix is reported. Digits count by their distance from "0",
  // so "/" is -1 and is refused, while "0:" is 0 * 10 + 10, year 10.
  for (const Case& c : {
           Case{L"", L"Error serial number too short.\n"},
           Case{L"537T117B01234", L"Error serial number too short.\n"},
           Case{L"537T117B0123456", L"Error serial number too long.\n"},
           Case{L"537U117B012345", L"Error in serial number, it should begin with 537T.\n"},
           Case{L"537U997#99999Z", L"Error in serial number, it should begin with 537T.\n"},
           Case{L"537T097B012345", L"Error in serial number, year should be from 10 to 60.\n"},
           Case{L"537T617B012345", L"Error in serial number, year should be from 10 to 60.\n"},
           Case{L"537T097B250000", L"Error in serial number, year should be from 10 to 60.\n"},  // year first
           Case{L"537T10DB012345", L"Error in serial number, month should be from 1 to C.\n"},
           Case{L"537T100B012345", L"Error in serial number, month should be from 1 to C.\n"},
           Case{L"537T107#012345", L"Error in serial number, factory code should be from A to Z.\n"},
           Case{L"537T117B250000", L"Error in serial number, serial number xxxxxx should be from 0 to 249999.\n"},
           Case{L"537T117B/00000", L"Error in serial number, serial number xxxxxx should be from 0 to 249999.\n"},
           Case{L"537T101A000000", L"Error in serial number, 537T101A000000 would read back as no serial number.\n"},
           Case{L"537T0:1A000000", L"Error in serial number, 537T101A000000 would read back as no serial number.\n"},
           Case{L"537T117B012345", nullptr},
           Case{L"537T10:A000000", nullptr},  // ":" follows "9": month 10
           Case{L"537T1A1A000000", nullptr},  // year 10 + 17 = 27
           Case{L"537T60CZ249999", nullptr},
           Case{L"537T101A000001", nullptr},
       }) {
    const SerialEntryCheck check = CheckSerialNumberText(c.text);
    EXPECT_EQ(check.accepted, c.message == nullptr) << c.text;
    if (c.message != nullptr) {
      EXPECT_EQ(check.message, c.message + kReenter) << c.text;
    }
  }
}

TEST(SerialEntryCheck, AcceptedTextsEncodeAndReadBackAsEntered) {
  struct Case {
    const wchar_t* text;
    std::uint32_t word;
    const wchar_t* readBack;
  };
  // The word is (((year - 10) * 12 + month - 1) * 26 + factory) * 250000 + number, with factory A
  // as 0. For 537T117B012345 that is ((1 * 12 + 6) * 26 + 1) * 250000 + 12345 = 117262345. The
  // highest text gives 3977999999, which still fits 32 bits. 537T101A000000 would give 0, hence
  // its refusal. A month typed as ":" reads back as "A", since both mean 10.
  for (const Case& c :
       {Case{L"537T117B012345", 117262345u, L"537T117B012345"}, Case{L"537T60CZ249999", 3977999999u, L"537T60CZ249999"},
        Case{L"537T601A000000", 3900000000u, L"537T601A000000"}, Case{L"537T10:A000000", 58500000u, L"537T10AA000000"},
        Case{L"537T101A000001", 1u, L"537T101A000001"}}) {
    const SerialEntryCheck check = CheckSerialNumberText(c.text);
    ASSERT_TRUE(check.accepted) << c.text;
    EXPECT_EQ(check.word, c.word) << c.text;
    EXPECT_EQ(serial::DecodeSerialWord(check.word), c.readBack) << c.text;
  }
}

TEST(SerialEntryCheck, AnyWideCharacterIsHandledWithoutOverflow) {
  std::wstring text = L"537T";
  // Ten characters after the prefix make the full 14, so the text passes the length and prefix
  // checks and the refusal has to come from the values.
  text += std::wstring(10, static_cast<wchar_t>(0x10FFFF));
  EXPECT_FALSE(CheckSerialNumberText(text).accepted);
}

class SerialEntryTest : public WorkflowFixture {
 protected:
  void SetUp() override {
    WorkflowFixture::SetUp();
    // Called directly because the radio is hidden in the layout in force. The step enables the
    // edit box and gives it the focus, which Scan relies on.
    dlg.OnStepSetSerialNumber();
    TakeQueued();
  }
  // Acts like a scanner that ends its text with Enter. It does not set the focus itself, so the
  // edit box must already have it.
  void Scan(const std::wstring& text) {
    host.SetWindowText(IDC_SERIAL_EDIT, text);
    host.KeyDown(VK_RETURN);
  }
};

TEST_F(SerialEntryTest, RefusedTextShowsOneMessageAndWritesNothing) {
  for (const wchar_t* text : {L"537T117B01234", L"537U117B012345", L"537T097B250000", L"537T101A000000"}) {
    // The host keeps earlier boxes, so the count is compared with the one before this scan.
    const std::size_t boxes = host.MessageBoxes().size();
    Scan(text);
    ASSERT_EQ(host.MessageBoxes().size(), boxes + 1) << text;
    EXPECT_EQ(host.MessageBoxes().back().caption, kWindowTitle);
    EXPECT_EQ(host.MessageBoxes().back().type, MB_OK | MB_ICONERROR);
    EXPECT_TRUE(TakeQueued().empty()) << text;
    EXPECT_EQ(host.GetWindowText(IDC_SERIAL_EDIT), text) << "the box keeps the text";
    EXPECT_EQ(host.GetFocus(), IDC_SERIAL_EDIT);
    EXPECT_FALSE(host.TimerActive(kTimerSerialReadBack));
  }
}

TEST_F(SerialEntryTest, AcceptedTextIsWrittenWithItsFlagAndReadBack) {
  struct Case {
    std::uint8_t flagsBefore;
    std::vector<Bytes> queued;
  };
  // The word 117262345 is 0x06FD4809, sent with its lowest byte first.
  const Bytes write = Report({1, 0x03, 0x03, 0x04, 0x09, 0x48, 0xFD, 0x06});
  // Bit 0x01 records that a serial number was written. If it is missing, the flags go out with it
  // added, 0x4A as 0x4B, and are read back; if it is already set, only the number is written.
  for (const Case& c :
       {Case{0x00, {write, Report({1, 0x03, 0x07, 0x01, 0x01}), Report({1, 0x04, 0x03, 0x80})}},
        Case{0x4A, {write, Report({1, 0x03, 0x07, 0x01, 0x4B}), Report({1, 0x04, 0x03, 0x80})}}, Case{0x01, {write}}}) {
    dlg.m_byProductionFlags = c.flagsBefore;
    // The previous accepted scan moved the focus to the dialog, and without this Enter would do
    // nothing.
    host.SetFocus(IDC_SERIAL_EDIT);
    const std::uint32_t before = host.timeGetTime();
    Scan(L"537t117b012345");  // typed in lower case
    EXPECT_TRUE(host.MessageBoxes().empty());
    EXPECT_EQ(TakeQueued(), c.queued) << int(c.flagsBefore);
    // Each report takes 100 ms; three of them and one pause make 400.
    EXPECT_EQ(host.timeGetTime() - before, c.queued.size() == 1 ? 100u : 400u);
    EXPECT_EQ(dlg.m_byProductionFlags, c.flagsBefore | 0x01);
    EXPECT_EQ(host.GetFocus(), kDialogId) << "the focus leaves the box";
    EXPECT_EQ(host.GetWindowText(IDC_SERIAL_EDIT), L"537t117b012345") << "the box is not upper-cased";

    // The read-back is sent 500 ms after the scan ends: nothing at 499, one report at 500.
    host.RunFor(499);
    EXPECT_TRUE(TakeQueued().empty());
    host.RunFor(1);
    EXPECT_EQ(TakeQueued(), std::vector<Bytes>{Report({1, 0x04, 0x03, 0x80})});
    EXPECT_EQ(host.TimerPeriod(kTimerSerialTimeout), 3000u);
    // The reply repeats the four bytes of the word, followed by the flags. It stops the time-out,
    // and the box then shows the text decoded from it, which is why the lower-case entry turns
    // into upper case only now.
    PushReport(Reply(0x0B, 0x00, {0x09, 0x48, 0xFD, 0x06, static_cast<std::uint8_t>(c.flagsBefore | 1)}));
    host.RunFor(30);
    EXPECT_FALSE(host.TimerActive(kTimerSerialTimeout));
    EXPECT_EQ(host.GetWindowText(IDC_SERIAL_EDIT), L"537T117B012345");
  }
}

// 500 ms to the read-back, 100 ms to queue it, then 3 s.
TEST_F(SerialEntryTest, UnansweredReadBackTimesOut) {
  Scan(L"537T117B012345");
  host.RunFor(3599);
  EXPECT_TRUE(host.MessageBoxes().empty());
  host.RunFor(1);
  ASSERT_EQ(host.MessageBoxes().size(), 1u);
  // The accepted scan had taken the focus away; the time-out returns it so that the number can be
  // scanned again.
  EXPECT_EQ(host.GetFocus(), IDC_SERIAL_EDIT);
}

TEST_F(SerialEntryTest, EnterElsewhereOrInADisabledBoxDoesNothing) {
  // The text is a valid one, so only the focus and the disabled state can keep it from being
  // written.
  host.SetWindowText(IDC_SERIAL_EDIT, L"537T117B012345");
  host.SetFocus(IDC_NEXT_SAVE);
  host.KeyDown(VK_RETURN);
  host.SetFocus(IDC_SERIAL_EDIT);
  host.EnableWindow(IDC_SERIAL_EDIT, false);
  host.KeyDown(VK_RETURN);
  EXPECT_TRUE(TakeQueued().empty());
  EXPECT_TRUE(host.MessageBoxes().empty());
  // Enter in a Windows dialog normally triggers the default button, which would close it.
  EXPECT_FALSE(host.Ended());
}

}  // namespace
