// p2p-rendezvous: the rendezvous server program. Stops cleanly on SIGINT and SIGTERM.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "Fd.h"
#include "Log.h"
#include "Options.h"
#include "RendezvousServer.h"
#include "ServiceNotifier.h"

namespace {

// Blocks the stop signals and returns a descriptor that becomes readable when one arrives, so
// the event loop sees them like any other event.
TFd StopSignalFd() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (::sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return TFd();
  return TFd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = argc > 0 ? argv[0] : "p2p-rendezvous";
  const TCommandLine cmd =
      ParseCommandLine(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (cmd.help) {
    std::cout << UsageText(program);
    return 0;
  }
  if (!cmd.error.empty()) {
    std::cerr << program << ": " << cmd.error << "\nTry '" << program << " --help'.\n";
    return 2;
  }

  // A log reader that went away must not end the server: the write fails and the line is
  // dropped instead.
  ::signal(SIGPIPE, SIG_IGN);
  const TFd signals = StopSignalFd();
  if (!signals.Valid()) {
    LogEvent("cannot watch SIGINT and SIGTERM: " + ErrnoText(errno));
    return 1;
  }
  try {
    TRendezvousServer server(cmd.options);
    server.StopWhenReadable(signals.Get());
    // Outside a service manager (no $NOTIFY_SOCKET) nothing is sent.
    if (auto notifier = TServiceNotifier::FromEnvironment())
      server.NotifyServiceManager(std::move(*notifier));
    server.Run();
  } catch (const std::exception& e) {
    LogEvent(std::string("cannot serve: ") + e.what());
    return 1;
  }
  signalfd_siginfo info{};
  if (::read(signals.Get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info))
    LogEvent(info.ssi_signo == SIGINT ? "stopped by SIGINT" : "stopped by SIGTERM");
  return 0;
}
