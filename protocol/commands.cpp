// The unit's command set: every output report is report id 1, the command code in byte 1 and its
// arguments after it; QueueReport adds the id and the zero padding.
#include <array>

#include "app/zelvane_dlg.h"
#include "protocol/handbrake_record.h"
#include "protocol/memory_map.h"

namespace {
enum Command : std::uint8_t {
  kWriteMemory = 0x03,
  kReadMemory = 0x04,
  kSetSensorRegister = 0x08,
  kSetCalibrationMode = 0x0A,
  kFinishCalibration = 0x0B,
  kSetIntensityDirect = 0x0C,
};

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
  RecordWrite(address, command, std::min<std::size_t>(command[2], 8));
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
  ReadMemory(memmap::kSerialNumber);
}

void CZelvaneDlg::ReadIntensityCodes() {
  ReadMemory(memmap::HandbrakeCodeAddress(IsVariantB699()));  // the handbrake code first on both boards
  ReadMemory(memmap::SequentialCodeAddress(IsVariantB699()));
}

void CZelvaneDlg::ReadCalibrationRecords() {
  ReadMemory(memmap::kHandbrakeRecord);
  ReadMemory(memmap::kSequentialThresholds);
}

void CZelvaneDlg::WriteProductionFlags(std::uint8_t newFlags) {
  if (newFlags == m_byProductionFlags) return;
  if (!m_bFlagsRead) {
    m_byFlagsToAdd |= static_cast<std::uint8_t>(newFlags & ~m_byProductionFlags);
    OutputDebugStringW(L"Production flags not read from the unit yet: the write waits for them\n");
    ReadSerialNumber();
    return;
  }
  m_byProductionFlags = newFlags;
  const std::array<std::uint8_t, 1> data{newFlags};
  WriteMemory(memmap::kProductionFlags, 1, data);
  Sleep(100);
  ReadSerialNumber();  // the flags come back with the serial number
}

void CZelvaneDlg::WriteHandbrakeRecord() {
  WriteHandbrakeRecord(hbrecord::Build({m_byTopRestPos, m_byTriggerPos, m_byEndPos}));
}

void CZelvaneDlg::WriteHandbrakeRecord(const std::array<std::uint8_t, 8>& record) {
  WriteMemory(memmap::kHandbrakeRecord, static_cast<int>(record.size()), record);
  m_dwCalibWrittenTime = timeGetTime();
}
