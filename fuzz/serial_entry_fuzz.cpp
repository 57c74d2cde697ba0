// A barcode reader or the keyboard may put any text into the serial number box. Every text is
// either refused with one message and nothing written, or accepted and written as a word that
// reads back as a text the entry accepts with the same word.
//
// Input: the production flags byte, the entry path (bit 0 set: Enter in the edit box, which
// upper-cases and cuts the text; clear: the text handed over as it is), then the text: a byte
// below 0x80 is that character, a byte from 0x80 is followed by 4 bytes giving any wide
// character, little-endian.
#include <cstdlib>
#include <cwctype>
#include <string>

#include "fuzz/connected_dialog.h"
#include "fuzz/fuzz_input.h"
#include "protocol/memory_map.h"
#include "protocol/serial_codec.h"
#include "workflow/serial_entry.h"

namespace {

std::wstring TextFrom(FuzzInput& in) {
  std::wstring text;
  while (!in.Empty()) {
    const std::uint8_t b = in.Byte();
    if (b < 0x80) {
      text += static_cast<wchar_t>(b);
    } else {
      std::uint32_t c = 0;
      for (int shift = 0; shift < 32; shift += 8) c |= static_cast<std::uint32_t>(in.Byte()) << shift;
      text += static_cast<wchar_t>(c);  // modulo, so negative characters come too
    }
  }
  return text;
}

void Require(bool ok) {
  if (!ok) std::abort();
}

// What the entry decides on its own.
void CheckTheCheck(const std::wstring& text, const SerialEntryCheck& check) {
  if (!check.accepted) {
    Require(check.message.ends_with(L"Please verify and re-enter (re-scan) serial number.\n"));
    return;
  }
  Require(text.size() == 14 && text.starts_with(L"537T"));
  Require(check.word != 0 && check.word <= serial::kLargestWord);
  const SerialEntryCheck again = CheckSerialNumberText(serial::DecodeSerialWord(check.word));
  Require(again.accepted && again.word == check.word);
}

// What the dialog does with it: one message and nothing written, or the word written first.
void CheckTheDialog(const ConnectedDialog& d, const SerialEntryCheck& check, std::uint8_t flagsBefore) {
  if (!check.accepted) {
    Require(d.host.MessageBoxes().size() == 1 && d.host.MessageBoxes()[0].text == check.message);
    Require(d.sent.empty() && !d.host.TimerActive(kTimerSerialReadBack));
    return;
  }
  Require(d.host.MessageBoxes().empty() && !d.sent.empty() && d.host.TimerActive(kTimerSerialReadBack));
  const std::uint32_t w = check.word;
  const std::vector<std::uint8_t> write{0x01, 0x03, 0x03, 0x04, static_cast<std::uint8_t>(w),
                                        static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w >> 16),
                                        static_cast<std::uint8_t>(w >> 24), 0, 0, 0, 0};
  Require(d.sent[0] == write);
  Require(d.dlg.m_byProductionFlags == (flagsBefore | flags::kSerialWritten));
  Require((d.sent.size() == 1) == ((flagsBefore & flags::kSerialWritten) != 0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  const std::uint8_t flagsBefore = in.Byte();
  const bool byEnterKey = in.Byte() & 1;
  const std::wstring text = TextFrom(in);

  ConnectedDialog d(kMinReportLength);
  d.dlg.m_byProductionFlags = flagsBefore;
  if (byEnterKey) {
    d.dlg.OnStepSetSerialNumber();
    d.sent.clear();
    d.host.SetWindowText(IDC_SERIAL_EDIT, text);
    d.host.KeyDown(platform::VK_RETURN);
    // The box's text is cut and upper-cased before it is checked; the box keeps it as it was.
    std::wstring entered = text.substr(0, 259);
    for (wchar_t& c : entered) c = static_cast<wchar_t>(std::towupper(c));
    const SerialEntryCheck check = CheckSerialNumberText(entered);
    CheckTheCheck(entered, check);
    CheckTheDialog(d, check, flagsBefore);
    Require(d.host.GetWindowText(IDC_SERIAL_EDIT) == text);
    Require((d.host.GetFocus() == IDC_SERIAL_EDIT) != check.accepted);
  } else {
    const SerialEntryCheck check = CheckSerialNumberText(text);
    CheckTheCheck(text, check);
    Require(d.dlg.ValidateSerialNumber(text) == check.accepted);
    CheckTheDialog(d, check, flagsBefore);
  }
  return 0;
}
