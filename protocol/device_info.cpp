// Replies that carry what the unit stores: firmware version, serial number and production flags,
// intensity codes and calibration records. Decoding lands with the device information screen;
// until then the replies are traced by the poll and otherwise left alone.
#include "app/zelvane_dlg.h"

void CZelvaneDlg::OnFirmwareVersion(std::span<const std::uint8_t>) {}
void CZelvaneDlg::OnSerialNumber(std::span<const std::uint8_t>) {}
void CZelvaneDlg::OnIntensityCode(std::span<const std::uint8_t>, bool) {}
void CZelvaneDlg::OnSequentialThresholds(std::span<const std::uint8_t>) {}
void CZelvaneDlg::OnHandbrakeRecord(std::span<const std::uint8_t>) {}

void CZelvaneDlg::OnSerialNumberTimeout() { KillTimer(kTimerSerialTimeout); }
