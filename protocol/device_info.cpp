// Replies that carry what the unit stores: firmware version, serial number and production flags,
// intensity codes and calibration records.
#include <utility>

#include "app/zelvane_dlg.h"
#include "protocol/handbrake_record.h"
#include "protocol/memory_map.h"
#include "protocol/report_layout.h"
#include "protocol/serial_codec.h"

using namespace platform;

void CZelvaneDlg::OnFirmwareVersion(std::span<const std::uint8_t> r) {
  const auto data = r.subspan(report::kReplyData);
  m_nFirmwareVersion = data[1] << 8 | data[0];
  SetDlgItemText(IDC_LABEL_FIRMWARE, FormatW(L"Firmware Version: %d.%.2d", data[1], data[0]));
}

void CZelvaneDlg::OnSerialNumber(std::span<const std::uint8_t> r) {
  // The read of the serial number goes on into the production flags stored after it.
  const auto data = r.subspan(report::kReplyData);
  std::uint32_t word = static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8 |
                       static_cast<std::uint32_t>(data[2]) << 16 | static_cast<std::uint32_t>(data[3]) << 24;
  m_byProductionFlags = data[memmap::kProductionFlags - memmap::kSerialNumber];
  if (word == 0xFFFFFFFFu) word = 0;  // erased: never written
  if (m_byProductionFlags & flags::kErased) m_byProductionFlags = 0;
  SetDlgItemText(IDC_SERIAL_EDIT, serial::DecodeSerialWord(word));
  KillTimer(kTimerSerialTimeout);  // any serial number reply satisfies a pending read-back
  SetDlgItemText(IDC_LABEL_FACTORY_CODE, serial::ProductionCodeLine(m_byProductionFlags));
  m_bFlagsRead = true;
  if (const std::uint8_t add = std::exchange(m_byFlagsToAdd, 0); add != 0) {
    WriteProductionFlags(m_byProductionFlags | add);
  }
}

void CZelvaneDlg::OnIntensityCode(std::span<const std::uint8_t> r, bool handbrake) {
  if (handbrake) {
    m_byDevHbGainCode = r[report::kReplyData];
    OutputDebugStringW(FormatW(L"Gain (HB) = %d\n", r[report::kReplyData]));
  } else {
    m_byDevSeqGainCode = r[report::kReplyData];
    OutputDebugStringW(FormatW(L"Gain (Seq) = %d\n", r[report::kReplyData]));
  }
}

void CZelvaneDlg::OnSequentialThresholds(std::span<const std::uint8_t> r) {
  const auto data = r.subspan(report::kReplyData);
  m_byDevUpPos = data[0];
  m_byDevDownPos = data[1];
  OutputDebugStringW(FormatW(L"Read-Back Calib.: Up=%d, Down=%d\n", data[0], data[1]));
}

void CZelvaneDlg::OnHandbrakeRecord(std::span<const std::uint8_t> r) {
  const std::span<const std::uint8_t, 8> record = r.subspan<report::kReplyData, 8>();
  const hbrecord::Positions stored = hbrecord::Read(record);
  m_byDevTopRestPos = static_cast<std::uint8_t>(stored.rest);
  m_byDevTriggerPos = static_cast<std::uint8_t>(stored.trigger);
  m_byDevEndPos = static_cast<std::uint8_t>(stored.end);

  const std::optional<hbrecord::Conversion> conversion = hbrecord::ConvertOlder(record);
  if (!conversion) return;
  if (m_bOlderRecordRewritten) {
    OutputDebugStringW(L"Older handbrake record still read back: the unit did not take the rewrite\n");
    return;
  }
  m_bOlderRecordRewritten = true;
  RecordOlderRecord(stored);
  if (conversion->recognised) m_byTriggerPos = static_cast<std::uint8_t>(conversion->positions.trigger);
  // The rewrite keeps the unit's own rest and end: the capture holds nothing of this unit yet,
  // and writing it would replace a calibration with zeros.
  const hbrecord::Record rewritten = hbrecord::Build(conversion->positions, hbrecord::RelativeOverflow::Clamp);
  OutputDebugStringW(FormatW(L"Older handbrake record (%ls): rewritten\n",
                             conversion->recognised ? L"recognised" : L"not recognised"));
  WriteHandbrakeRecord(rewritten);
  ReadCalibrationRecords();
}

void CZelvaneDlg::OnSerialNumberTimeout() {
  KillTimer(kTimerSerialTimeout);
  MessageBox(L"Error: Time-out to receive the serial number after writting it.\nSerial number might not have been set.",
             kWindowTitle, MB_OK | MB_ICONERROR);
  SetFocus(IDC_SERIAL_EDIT);  // so that the operator can scan again
}
