// The sensor intensity. Setting it lands with the calibrate steps.
#include "app/zelvane_dlg.h"

void CZelvaneDlg::SetIntensity(int) {}
