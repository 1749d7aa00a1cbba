// A UDP socket on 127.0.0.1 for tests: the server's registration port, or a peer.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "Fd.h"

struct TDatagram {
  std::string data;
  int from_port;
  std::string from_address;
};

class TUdpProbe {
 public:
  // Binds address:port (0: any free port). Bound() is false when the port is taken.
  explicit TUdpProbe(int port, const char* address = "127.0.0.1");
  bool Bound() const { return bound_; }
  int Port() const { return port_; }
  std::optional<TDatagram> Receive(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void SendTo(int port, const std::string& data) { SendTo("127.0.0.1", port, data); }
  void SendTo(const std::string& address, int port, const std::string& data);

 private:
  TFd fd_;
  bool bound_ = false;
  int port_ = 0;
};
