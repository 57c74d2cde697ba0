#include <iostream>

#include "app/command_line.h"
#include "app/zelvane_app.h"
#include "platform/window_backend.h"

int main(int argc, char** argv) {
  // Diagnostics run before the window system starts, so that they need no display.
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (const auto status = RunCommandLine(args, BuildInfo{platform::WindowSystemVersion()}, std::cout, std::cerr))
    return *status;
  auto host = platform::CreateWindowHost(argc, argv);
  std::string refusal;
  const auto claim = platform::ClaimWindow(*host, refusal);
  if (!claim) {
    std::cerr << "hbcal: " << refusal << "\n";
    return 0;
  }
  CZelvaneApp app(*host);
  app.InitInstance();
  return 0;
}
