#pragma once
// The unit's window (Qt), kept behind a plain function so that the program's main needs no Qt.

namespace vunit {

class VirtualUnit;

// Shows the window for unit and runs the event loop until the window is closed or quitFd (a
// signalfd, or -1) becomes readable. Returns the exit status.
int RunWindow(int& argc, char** argv, VirtualUnit& unit, int quitFd);

}  // namespace vunit
