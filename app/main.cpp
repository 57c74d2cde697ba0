#include <iostream>

#include "app/command_line.h"
#include "app/record_setup.h"
#include "app/zelvane_app.h"
#include "platform/window_backend.h"

int main(int argc, char** argv) {
  // Diagnostics run before the window system starts, so that they need no display.
  const std::vector<std::string> args(argv + 1, argv + argc);
  record::RecordOptions recordOptions;
  if (const auto status =
          RunCommandLine(args, BuildInfo{platform::WindowSystemVersion()}, std::cout, std::cerr, &recordOptions))
    return *status;
  const record::Settings settings = record::LoadSettings(recordOptions, record::SystemEnvironment());
  for (const std::string& problem : settings.problems) std::cerr << "hbcal: " << problem << "\n";
  auto host = platform::CreateWindowHost(argc, argv);
  // A second start on the same display raises the first window and records nothing.
  std::string refusal;
  const auto claim = platform::ClaimWindow(*host, refusal);
  if (!claim) {
    std::cerr << "hbcal: " << refusal << "\n";
    return 0;
  }
  // Made before the window and ended after it, so that the run's last event is written.
  const std::unique_ptr<record::Recorder> recorder = StartRecording(settings);
  CZelvaneApp app(*host, recorder.get());
  app.InitInstance();
  return 0;
}
