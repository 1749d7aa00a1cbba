// A rendezvous server stand-in on 127.0.0.1 for tests: accepts one client at a time and lets
// the test read what the client sent and write raw bytes back.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "Fd.h"

class TFakeServer {
 public:
  // Listens on 127.0.0.1 at the given port, or at a free one for 0.
  explicit TFakeServer(int port = 0);
  int Port() const { return port_; }

  // Waits (bounded) for the next client; false on time-out.
  bool Accept(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Reads exactly n bytes from the client; returns fewer at end of stream or time-out.
  std::string Read(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // True when the client's stream has ended (within the time-out) with no further byte.
  bool WaitEnd(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void Write(const std::string& bytes);
  // Ends the accepted connection (the server's close).
  void CloseClient() { client_.Reset(); }
  // Sends a reset instead of an orderly close.
  void ResetClient();

 private:
  TFd listener_;
  TFd client_;
  int port_ = 0;
};

// The bytes of a server frame: header with cmd and DataSize, then the payload as given.
std::string Frame(std::uint8_t cmd, std::int32_t data_size, const std::string& payload = {});
