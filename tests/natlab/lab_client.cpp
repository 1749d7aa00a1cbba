// p2p-lab-client: the client logic without a toolkit, for the NAT lab. Commands come on stdin
// (see LabCommands.h), everything the window would show goes to stdout. The main thread is the
// UI thread: it runs the hand-offs of the reader and the UDP listener between commands.
//
// P2P_LAB_LOCAL_IP, when set, is the address the client finds at start-up (and sends at
// login): inside a namespace the machine's host name resolves to an address outside the lab.
// P2P_CLIENT_DATA_DIR, when set, is where identities and remembered peers are kept, as for the
// program; without it nothing is written: a lab run never touches the user's own folder.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "ConsoleWindow.h"
#include "DataFolder.h"
#include "LabCommands.h"
#include "LabLoop.h"
#include "UiQueue.h"
#include "uNATClient.h"

namespace {

TFrmP2PClient::TAddressLister AddressLister() {
  const char* local = std::getenv("P2P_LAB_LOCAL_IP");
  if (!local) return {};
  return [address = std::string(local)] { return std::vector<std::string>{address}; };
}

// Appends what stdin has without waiting; false once it is at its end or fails.
bool ReadAvailable(std::string& buffer) {
  pollfd pfd{STDIN_FILENO, POLLIN, 0};
  if (::poll(&pfd, 1, 0) <= 0) return true;
  char chunk[4096];
  const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
  if (n <= 0) return false;
  buffer.append(chunk, static_cast<std::size_t>(n));
  return true;
}

}  // namespace

int main() {
  using namespace std::chrono_literals;
  TUiQueue queue;
  TConsoleWindow window(std::cout);
  TClientFiles files;
  if (const char* folder = std::getenv(kDataFolderVariable)) files.folder = folder;
  auto form = std::make_unique<TFrmP2PClient>(window, queue, AddressLister(), TKeepaliveTiming{},
                                              std::move(files));
  form->FormCreate();

  std::string input;
  TLabLoop loop(queue, window);
  while (loop.Running()) {
    // Serve waits up to 10 ms, so a command waits no longer than that.
    loop.Serve(10ms);
    window.ReportUsers();
    const bool open = ReadAvailable(input);
    for (auto eol = input.find('\n'); loop.Running() && eol != std::string::npos;
         eol = input.find('\n')) {
      std::string line = input.substr(0, eol);
      input.erase(0, eol + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      RunLabCommand(*form, window, loop, line);
      window.ReportUsers();
    }
    if (!open) {
      if (loop.Running() && !input.empty()) RunLabCommand(*form, window, loop, input);
      loop.Quit();
    }
  }
  // Closes the queue first, so no worker waits for this thread any more.
  form.reset();
  return EXIT_SUCCESS;
}
