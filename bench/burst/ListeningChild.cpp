#include "ListeningChild.h"

#include <chrono>
#include <thread>

namespace {

// A server binds two sockets and prints one line: far less than this even on a busy machine.
constexpr auto kStartWait = std::chrono::seconds(5);

std::string Tail(const std::string& text) {
  return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

}  // namespace

bool StartListening(TChildProcess& proc, const std::vector<std::string>& argv,
                    const std::string& log, std::string& error) {
  if (!proc.Start(argv, log)) {
    error = "cannot start " + argv.front();
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + kStartWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ReadFile(log).find("listening") != std::string::npos) return true;
    if (!proc.Running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  error = argv.front() + " did not start listening within 5 s; its log:\n" + Tail(ReadFile(log));
  return false;
}
