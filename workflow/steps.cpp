// Step entry, serial number entry, NEXT / SAVE and the result display. These land with the
// calibration workflow; until then a step entered by the connection only has its radio checked.
#include "app/zelvane_dlg.h"

void CZelvaneDlg::OnStepSetSerialNumber() {}
void CZelvaneDlg::OnStepCalibrateSequential() {}
void CZelvaneDlg::OnStepTestSequential() {}
void CZelvaneDlg::OnStepCalibrateHandbrake() {}
void CZelvaneDlg::OnStepTestHandbrake() {}
bool CZelvaneDlg::ValidateSerialNumber(const std::wstring&) { return false; }
void CZelvaneDlg::OnSerialReadBackTimer() { KillTimer(kTimerSerialReadBack); }
void CZelvaneDlg::OnNextSave() {}
void CZelvaneDlg::ShowTestResult(bool) {}
