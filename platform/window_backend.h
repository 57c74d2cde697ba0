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

// The window toolkit and the version it runs with, for --version ("Qt 6.4.2").
std::string WindowSystemVersion();

}  // namespace platform
