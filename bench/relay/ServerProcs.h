// The servers under load, each started here on free loopback ports with its own log file:
// p2p-rendezvous (relay or direct mode) and coturn's turnserver with a temporary config. Also
// what the load program reads of a running server: CPU time and resident memory.
#pragma once

#include <sys/types.h>

#include <string>

#include "ChildProcess.h"

struct TProcSample {
  double cpu_seconds = 0;  // user + system
  long rss_kib = 0;
};
TProcSample SampleProcess(pid_t pid);

// A range of `count` UDP ports, picked at random below Linux's ephemeral range (where ports
// are handed out to other programs' sockets) so that concurrent runs rarely share one; a taken
// port in it is skipped by both servers.
std::pair<int, int> PickPortRange(int count);

class TServerUnderLoad {
 public:
  TServerUnderLoad() = default;
  ~TServerUnderLoad();
  TServerUnderLoad(const TServerUnderLoad&) = delete;
  TServerUnderLoad& operator=(const TServerUnderLoad&) = delete;

  // p2p-rendezvous on 127.0.0.1: relaying everyone on `relay_ports` ports when above 0, else
  // with the relay off.
  bool StartRendezvous(const std::string& path, int relay_ports);
  // turnserver on 127.0.0.1 with anonymous access, `relay_ports` relay ports, no CLI.
  bool StartTurn(const std::string& path, int relay_ports);

  pid_t Pid() const { return proc_.Pid(); }
  bool Running() { return proc_.Running(); }
  int TcpPort() const { return tcp_port_; }
  int UdpPort() const { return udp_port_; }
  const std::string& LogPath() const { return log_; }
  long LogBytes() const;
  const std::string& Error() const { return error_; }
  void Stop();

 private:
  bool WaitForLog(const std::string& marker);

  TChildProcess proc_;
  std::string dir_;
  std::string log_;
  int tcp_port_ = 0;
  int udp_port_ = 0;
  std::string error_;
};
