#include "app/zelvane_app.h"

#include "app/zelvane_dlg.h"

bool CZelvaneApp::InitInstance() {
  CZelvaneDlg dlg;
  dlg.DoModal(host_);
  return false;
}
