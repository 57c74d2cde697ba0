// The unit's command set: every output report is report id 1, the command code in byte 1 and its
// arguments after it; QueueReport adds the id and the zero padding.
#include <array>

#include "app/zelvane_dlg.h"

namespace {
enum Command : std::uint8_t {
  kWriteMemory = 0x03,
  kReadMemory = 0x04,
  kSetSensorRegister = 0x08,
  kSetCalibrationMode = 0x0A,
  kFinishCalibration = 0x0B,
  kSetIntensityDirect = 0x0C,
};

constexpr int kAddrSerialNumber = 0x8003;
constexpr int kAddrProductionFlags = 0x8007;
constexpr int kAddrHandbrakeRecord = 0x8076;
constexpr int kAddrSequentialThresholds = 0x807E;
constexpr int kAddrHandbrakeCodeStandard = 0x8074;
constexpr int kAddrSequentialCodeStandard = 0x806A;
constexpr int kAddrHandbrakeCodeB699 = 0x8067;
constexpr int kAddrSequentialCodeB699 = 0x8068;

constexpr std::uint8_t Low(int v) { return static_cast<std::uint8_t>(v & 0xFF); }
}  // namespace

void CZelvaneDlg::ReadMemory(int address) {
  const std::array<std::uint8_t, 3> command{kReadMemory, Low(address), Low(address >> 8)};
  QueueReport(command);
}

void CZelvaneDlg::WriteMemory(int address, int count, std::span<const std::uint8_t> data) {
  // Bytes 4 to 11 carry the data: at most 8 of them fit.
  std::array<std::uint8_t, 11> command{};
  command[0] = kWriteMemory;
  command[1] = Low(address);  // the unit writes into its non-volatile window; the high byte is implied
  command[2] = Low(count);
  const std::size_t n = std::min({static_cast<std::size_t>(std::max(count, 0)), data.size(), std::size_t{8}});
  for (std::size_t i = 0; i < n; ++i) command[3 + i] = data[i];
  QueueReport(command);
}

void CZelvaneDlg::SetSensorRegister(int reg, int value) {
  const std::array<std::uint8_t, 4> command{kSetSensorRegister, Low(reg), 0x01, Low(value)};
  QueueReport(command);
}

void CZelvaneDlg::SetIntensityDirect(int value) {
  const std::array<std::uint8_t, 3> command{kSetIntensityDirect, Low(value), Low(value)};
  QueueReport(command);
}

void CZelvaneDlg::SetCalibrationMode(int on) {
  const std::array<std::uint8_t, 2> command{kSetCalibrationMode, Low(on)};
  QueueReport(command);
}

void CZelvaneDlg::FinishCalibration() {
  const std::array<std::uint8_t, 1> command{kFinishCalibration};
  QueueReport(command);
}

void CZelvaneDlg::ReadSerialNumber() {
  OutputDebugStringW(L"GetSerialNumber...\n");
  ReadMemory(kAddrSerialNumber);
}

void CZelvaneDlg::ReadIntensityCodes() {
  if (IsVariantB699()) {
    ReadMemory(kAddrHandbrakeCodeB699);
    ReadMemory(kAddrSequentialCodeB699);
  } else {
    ReadMemory(kAddrHandbrakeCodeStandard);
    ReadMemory(kAddrSequentialCodeStandard);
  }
}

void CZelvaneDlg::ReadCalibrationRecords() {
  ReadMemory(kAddrHandbrakeRecord);
  ReadMemory(kAddrSequentialThresholds);
}

void CZelvaneDlg::WriteProductionFlags(std::uint8_t newFlags) {
  if (newFlags == m_byProductionFlags) return;
  m_byProductionFlags = newFlags;
  const std::array<std::uint8_t, 1> data{newFlags};
  WriteMemory(kAddrProductionFlags, 1, data);
  Sleep(100);
  ReadSerialNumber();  // the flags come back with the serial number
}

void CZelvaneDlg::WriteHandbrakeRecord() {
  int rest = m_byTopRestPos;
  int end = m_byEndPos;
  const int trigger = m_byTriggerPos;
  // The trigger is stored relative to the range: 0 at the end position, 255 at rest.
  int relative = 128;
  if (rest > end) {
    relative = ((trigger - end) * 255) / (rest - end);
  } else if (end < 128) {
    rest = end + 2;  // an empty or inverted range is stored as a minimal valid one
  } else if (rest >= 2) {
    end = rest - 2;
  } else {
    rest = 128;
    end = 64;
  }
  const std::array<std::uint8_t, 8> record{0x01, 0x00, Low(rest), Low(relative), Low(end), 0x00, 0x00, 0x00};
  WriteMemory(kAddrHandbrakeRecord, 8, record);
  m_dwCalibWrittenTime = timeGetTime();
}
