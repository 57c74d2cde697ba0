/*
 * Runs one stack-held dialog, destroyed when InitInstance returns.
 */
#include "app/zelvane_app.h"

#include "app/zelvane_dlg.h"

bool CZelvaneApp::InitInstance() {
  CZelvaneDlg dlg;
  // Must precede DoModal: OnInitDialog already calls ListenForRecordProblems.
  dlg.UseRecorder(recorder_);
  dlg.DoModal(host_);
  return false;
}
