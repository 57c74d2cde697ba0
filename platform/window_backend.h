#pragma once
// The real window back end for the program (Qt behind it; this header includes none of it).
#include <memory>
#include <string>

#include "platform/dialog_host.h"

namespace platform {

// Sets up the window system for the process (argc and argv may be consumed by it). The host it
// returns shows the dialog in a real window, delivers device-change notifications, and sends
// traces to the logging category "hbcal.trace" (off by default).
std::unique_ptr<DialogHost> CreateWindowHost(int& argc, char** argv);

// One window per user and display: the right to open it, held for as long as the claim lives.
class WindowClaim {
 public:
  virtual ~WindowClaim() = default;
};
// Called with the host CreateWindowHost returned, before the dialog opens. While the claim lives,
// another start on the same display brings host's window to the front. Null when another
// process holds it: that one has been asked to bring its window to the front, and refusal says so
// in one line.
std::unique_ptr<WindowClaim> ClaimWindow(DialogHost& host, std::string& refusal);

// The window toolkit and the version it runs with, for --version ("Qt 6.4.2").
std::string WindowSystemVersion();

}  // namespace platform
