// hbcal-virtual-unit: a simulated accessory on a Unix domain socket, with a window for the
// operator or, with --no-window, text commands on standard input.
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "vunit/command_line.h"
#include "vunit/console.h"
#include "vunit/virtual_unit.h"
#ifdef HBCAL_VUNIT_WINDOW
#include "vunit/window/run_window.h"
#endif

namespace {

// SIGINT, SIGTERM and SIGHUP are blocked in every thread and read from a signalfd, so that the
// program ends through the same path as "quit": the unit unplugs and removes its socket.
int BlockQuitSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return -1;
  return signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

void Print(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) std::cout << line << '\n';
  std::cout.flush();
}

int RunConsole(vunit::VirtualUnit& unit, int quitFd) {
  vunit::Console console(unit);
  std::string pending;
  char buf[4096];
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {quitFd, POLLIN, 0}};
    if (poll(fds, quitFd >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (quitFd >= 0 && (fds[1].revents & POLLIN)) return 0;
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {  // end of input: the last line may lack its newline
      if (!pending.empty()) Print(console.Execute(pending).lines);
      return 0;
    }
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      const vunit::Console::Reply reply = console.Execute(std::string_view(pending).substr(0, nl));
      pending.erase(0, nl + 1);
      Print(reply.lines);
      if (reply.quit) return 0;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = argc > 0 ? argv[0] : "hbcal-virtual-unit";
  const vunit::CommandLine cl =
      vunit::ParseCommandLine(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (!cl.error.empty()) {
    std::cerr << program << ": " << cl.error << "\n(" << program << " --help lists the options)\n";
    return 2;
  }
  const vunit::ProgramOptions& options = cl.options;
  if (options.help) {
    std::cout << vunit::Usage(program);
    return 0;
  }
  std::signal(SIGPIPE, SIG_IGN);
  const int quitFd = BlockQuitSignals();

  vunit::VirtualUnit unit(options.unit);
  if (options.logToStderr) {
    // The callback calls are serialised by the unit, so `seen` needs no lock of its own.
    unit.SetOnChange([&unit, seen = std::uint64_t{0}]() mutable {
      for (const std::string& line : unit.LogSince(seen, &seen)) std::cerr << line << '\n';
    });
  }
  if (!unit.LastError().empty()) {
    std::cerr << program << ": " << unit.LastError() << '\n';
    return 1;
  }
  if (options.startPlugged && !unit.Plug()) {
    std::cerr << program << ": " << unit.LastError() << '\n';
    return 1;
  }

  int status = 0;
  if (options.window) {
#ifdef HBCAL_VUNIT_WINDOW
    status = vunit::RunWindow(argc, argv, unit, quitFd);
#else
    std::cerr << program << ": built without the window; reading commands from standard input\n";
    status = RunConsole(unit, quitFd);
#endif
  } else {
    status = RunConsole(unit, quitFd);
  }
  unit.SetOnChange(nullptr);
  unit.Unplug();
  return status;
}
