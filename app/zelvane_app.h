#pragma once
#include "platform/dialog_host.h"

// The application object: runs the main dialog once on the window host it is given.
class CZelvaneApp {
 public:
  explicit CZelvaneApp(platform::DialogHost& host) : host_(host) {}
  // Runs the dialog modally; false, since the process ends when the dialog does.
  bool InitInstance();

 private:
  platform::DialogHost& host_;
};
