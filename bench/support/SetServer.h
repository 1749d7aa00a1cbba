// A stand-in for the rendezvous server's TCP side: one listening socket on a free loopback
// port, one accepted client, and frames written to it. Enough to log a client in and hand it
// sets through its real reader.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "Fd.h"

class TSetServer {
 public:
  // Listens on host, a loopback address (127.0.0.1 unless given).
  explicit TSetServer(const char* host = "127.0.0.1");
  int Port() const { return port_; }
  // Accepts the client and reads its login frame; false when none came in time.
  bool AcceptLogin(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Header with cmd and DataSize, then the payload; throws on a failed write.
  void SendFrame(std::uint8_t cmd, const std::string& payload);
  int ClientFd() const { return client_.Get(); }

 private:
  TFd listener_;
  TFd client_;
  int port_ = 0;
};

// A set payload of count users "<prefix><k>" at host:port, each line ended by CR LF.
std::string BuildSet(std::size_t count, const std::string& host, int port,
                     const std::string& prefix = "user");

// A bound UDP socket on 127.0.0.1 at a free port.
TFd BoundUdpSocket(int& port);
