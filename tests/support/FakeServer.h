// A rendezvous server stand-in for tests (on 127.0.0.1 unless told otherwise): accepts one client
// at a time and lets the test read what the client sent and write raw bytes back.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "Fd.h"

class TFakeServer {
 public:
  // Listens on address:port, or at a free port for 0. Throws when it cannot.
  explicit TFakeServer(int port = 0, const char* address = "127.0.0.1");
  int Port() const { return port_; }
  // Where the accepted connection comes from.
  const std::string& ClientAddress() const { return client_address_; }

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
  std::string client_address_;
};

// The bytes of a server frame: header with cmd and DataSize, then the payload as given.
std::string Frame(std::uint8_t cmd, std::int32_t data_size, const std::string& payload = {});
