// The built p2p-rendezvous program as a child process on 127.0.0.1 at free ports, with its
// log in a file. The destructor kills it if it still runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "Fd.h"
#include "TestClient.h"

class TServerProcess {
 public:
  enum class EStderr {
    File,        // a file, read by Log()
    UnreadPipe,  // a pipe of one page that nobody reads after the "listening" line
  };
  // Starts the program with these arguments after its bind and port ones, and waits (bounded)
  // for its "listening" line; Started() tells whether it came.
  explicit TServerProcess(const std::vector<std::string>& extra_args = {},
                          EStderr how = EStderr::File);
  ~TServerProcess();
  TServerProcess(const TServerProcess&) = delete;
  TServerProcess& operator=(const TServerProcess&) = delete;

  bool Started() const { return tcp_port_ != 0; }
  int TcpPort() const { return tcp_port_; }
  int UdpPort() const { return udp_port_; }
  // The log so far (with UnreadPipe: up to the "listening" line).
  std::string Log() const;
  // Lowers the program's limit of open descriptors; false when refused.
  bool LimitOpenFiles(int n);

  void Signal(int sig);
  // Waits until the process has stopped (SIGSTOP); false on time-out.
  bool WaitStopped(std::chrono::milliseconds timeout = kWait);
  // The wait status once the process has ended; nothing on time-out.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout = kWait);

 private:
  std::string log_path_;
  TFd log_pipe_;       // UnreadPipe: the read end, kept open and never read after start-up
  std::string piped_;  // UnreadPipe: what was read
  pid_t pid_ = -1;
  int tcp_port_ = 0;
  int udp_port_ = 0;
};
