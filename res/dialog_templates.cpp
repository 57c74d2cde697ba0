/*
 * Supplies the main dialog's template, built once on the first call and returned by reference
 * afterwards.
 */
#include "platform/dialog_template.h"

namespace platform {

const DialogTemplate& MainDialogTemplate() {
  static const DialogTemplate kTemplate{
      IDD_ZELVANE_DIALOG,
      515,
      197,
      L"Quenmar Handbrake Calibration Tool",
      {
#include "res/dialog_102.inc"
      },
  };
  return kTemplate;
}

}  // namespace platform
