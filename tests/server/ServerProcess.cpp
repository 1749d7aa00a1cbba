/*
 * Runs the server program as a child process, so that tests can signal it, limit it and watch it
 * exit. The constructor spawns it with standard error going to a log file or a pipe, then reads
 * that log until the listening line gives the two ports. The other calls act on the child through
 * pid_, which is -1 when the spawn failed or the exit was already collected. The destructor kills
 * and reaps a child that is still there.
 */
#include "ServerProcess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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
  // Checks at least once, even with a time-out of zero.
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

TServerProcess::TServerProcess(const std::vector<std::string>& extra_args, EStderr how) {
  // There is a current test only while one runs, so the object must be created inside a test.
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  log_path_ = ::testing::TempDir() + "p2p-rendezvous-" + test->name() + "-" +
              std::to_string(::getpid()) + ".log";
  // Users listed at their own endpoints unless a test asks for the relay: tests here count
  // and read sets, and auto's switches would add sets of their own.
  std::vector<std::string> args = {P2P_RENDEZVOUS_PATH, "--bind", "127.0.0.1",  "--tcp-port", "0",
                                   "--udp-port",        "0",      "--relay=off"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  // The pointers refer to the strings in args, which must not change until the spawn; the list has
  // to end with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  TFd pipe_write;
  if (how == EStderr::UnreadPipe) {
    // O_CLOEXEC keeps both ends out of the child; the copy made by dup2 as descriptor 2 does not
    // carry the flag and stays open there.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    // Held for the object's lifetime: with no read end open, the child's writes would fail instead
    // of meeting a full pipe.
    log_pipe_ = TFd(fds[0]);
    pipe_write = TFd(fds[1]);
    ::fcntl(fds[0], F_SETPIPE_SZ, 4096);  // the smallest: full after a few dozen lines
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  }
  const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  pipe_write.Reset();
  if (rc != 0) {
    pid_ = -1;
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (log_pipe_.Valid()) {
      // Reads only up to the end of the listening line: the rest is left for nobody.
      pollfd p{log_pipe_.Get(), POLLIN, 0};
      char c = 0;
      // The poll waits at most 10 ms, so a silent child cannot hold the loop past its deadline.
      if (::poll(&p, 1, 10) == 1 && ::read(log_pipe_.Get(), &c, 1) == 1) piped_ += c;
      if (c != '\n') continue;
    }
    const std::string log = Log();
    const auto at = log.find("listening on TCP ");
    if (at != std::string::npos && log.find('\n', at) != std::string::npos &&
        std::sscanf(log.c_str() + at, "listening on TCP %*[^:]:%d, UDP %*[^:]:%d", &tcp_port_,
                    &udp_port_) == 2)
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A partial match may have stored one port already, so both are cleared when the wait fails.
  tcp_port_ = udp_port_ = 0;
}

TServerProcess::~TServerProcess() {
  // The check matters: kill with -1 would signal every process this user may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::remove(log_path_.c_str());
}

// With the pipe this is only what the constructor read, up to the listening line; with the file it
// is everything written so far.
std::string TServerProcess::Log() const {
  if (log_pipe_.Valid()) return piped_;
  std::ifstream in(log_path_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool TServerProcess::LimitOpenFiles(int n) {
  rlimit limit{};
  if (pid_ <= 0 || ::prlimit(pid_, RLIMIT_NOFILE, nullptr, &limit) != 0) return false;
  // Only the soft limit changes. The hard limit goes back as it was read, and an n above it makes
  // the call fail.
  limit.rlim_cur = static_cast<rlim_t>(n);
  return ::prlimit(pid_, RLIMIT_NOFILE, &limit, nullptr) == 0;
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
  // The child is reaped, so its number may be reused; clearing it keeps Signal and the destructor
  // away from a stranger. The value returned is the raw wait status, not the exit code.
  if (status) pid_ = -1;
  return status;
}
