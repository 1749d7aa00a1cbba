// The built p2p-rendezvous program as a child process on 127.0.0.1 at free ports, with its
// log in a file. The destructor kills it if it still runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "TestClient.h"

class TServerProcess {
 public:
  // Starts the program with these arguments after its bind and port ones, and waits (bounded)
  // for its "listening" line; Started() tells whether it came.
  explicit TServerProcess(const std::vector<std::string>& extra_args = {});
  ~TServerProcess();
  TServerProcess(const TServerProcess&) = delete;
  TServerProcess& operator=(const TServerProcess&) = delete;

  bool Started() const { return tcp_port_ != 0; }
  int TcpPort() const { return tcp_port_; }
  int UdpPort() const { return udp_port_; }
  std::string Log() const;

  void Signal(int sig);
  // Waits until the process has stopped (SIGSTOP); false on time-out.
  bool WaitStopped(std::chrono::milliseconds timeout = kWait);
  // The wait status once the process has ended; nothing on time-out.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout = kWait);

 private:
  std::string log_path_;
  pid_t pid_ = -1;
  int tcp_port_ = 0;
  int udp_port_ = 0;
};
