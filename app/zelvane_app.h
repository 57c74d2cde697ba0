#pragma once
#include "platform/dialog_host.h"

namespace record {
class Recorder;
}

// The application object: runs the main dialog once on the window host it is given.
class CZelvaneApp {
 public:
  // recorder: where the dialog records each run; null keeps no record.
  explicit CZelvaneApp(platform::DialogHost& host, record::Recorder* recorder = nullptr)
      : host_(host), recorder_(recorder) {}
  // Runs the dialog modally; false, since the process ends when the dialog does.
  bool InitInstance();

 private:
  platform::DialogHost& host_;
  record::Recorder* recorder_;
};
