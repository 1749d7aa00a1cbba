#include "ServerProcess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace {

// Polls for a child state change until the time-out; the status, or nothing.
std::optional<int> WaitFor(pid_t pid, int options, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, options | WNOHANG);
    if (r == pid) return status;
    if (r < 0) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

}  // namespace

TServerProcess::TServerProcess(const std::vector<std::string>& extra_args) {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  log_path_ = ::testing::TempDir() + "p2p-rendezvous-" + test->name() + "-" +
              std::to_string(::getpid()) + ".log";
  std::vector<std::string> args = {P2P_RENDEZVOUS_PATH, "--bind", "127.0.0.1", "--tcp-port", "0",
                                   "--udp-port",        "0"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string log = Log();
    const auto at = log.find("listening on TCP ");
    if (at != std::string::npos && log.find('\n', at) != std::string::npos &&
        std::sscanf(log.c_str() + at, "listening on TCP %*[^:]:%d, UDP %*[^:]:%d", &tcp_port_,
                    &udp_port_) == 2)
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  tcp_port_ = udp_port_ = 0;
}

TServerProcess::~TServerProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::remove(log_path_.c_str());
}

std::string TServerProcess::Log() const {
  std::ifstream in(log_path_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void TServerProcess::Signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

bool TServerProcess::WaitStopped(std::chrono::milliseconds timeout) {
  const auto status = WaitFor(pid_, WUNTRACED, timeout);
  return status && WIFSTOPPED(*status);
}

std::optional<int> TServerProcess::WaitExit(std::chrono::milliseconds timeout) {
  const auto status = WaitFor(pid_, 0, timeout);
  if (status) pid_ = -1;
  return status;
}
