// The rendezvous server's side of a link test: a TCP listener and a UDP socket bound to one
// address, in the network namespace of the thread that constructs it. Accepts one client at a
// time; every wait is bounded.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "Fd.h"

struct TLinkDatagram {
  std::string data;
  std::string from_address;
  int from_port;
};

class TLinkServer {
 public:
  // Throws std::runtime_error when either socket cannot be bound.
  TLinkServer(const std::string& address, int tcp_port, int udp_port);

  // Waits for the next client; false on time-out.
  bool Accept(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Where the accepted connection comes from.
  const std::string& ClientAddress() const { return client_address_; }
  // Reads exactly n bytes; returns fewer at end of stream or time-out.
  std::string Read(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // True when the client's stream has ended (within the time-out) with no further byte.
  bool WaitEnd(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void Write(const std::string& bytes);
  void CloseClient() { client_.Reset(); }

  // The next datagram on the UDP socket, or nothing after the time-out.
  std::optional<TLinkDatagram> Receive(std::chrono::milliseconds timeout);
  void SendTo(const std::string& address, int port, const std::string& data);

 private:
  TFd listener_;
  TFd client_;
  TFd udp_;
  std::string client_address_;
};
