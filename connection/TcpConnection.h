// One open TCP connection, shared by the client that opened it and the reader that reads it.
#pragma once

#include <atomic>
#include <cstddef>

#include "Fd.h"

class TTcpConnection {
 public:
  explicit TTcpConnection(TFd fd) : fd_(std::move(fd)) {}
  TTcpConnection(const TTcpConnection&) = delete;
  TTcpConnection& operator=(const TTcpConnection&) = delete;

  // Ends the connection once: shuts both directions down, which sends the end of the stream and
  // makes a receive blocked on another thread return at once. The descriptor itself is released
  // with the last owner, so nobody can hit a reused number. True for the one caller that ended it.
  bool Close();
  bool IsOpen() const { return open_.load(); }
  // The socket, for reading its options; valid as long as this object.
  int Handle() const { return fd_.Get(); }

  // Sends every byte, continuing after partial sends. Throws ESocketError.
  void WriteAll(const void* data, std::size_t size);
  // Up to size bytes; 0 at the end of the stream. Throws ESocketError.
  std::size_t Receive(void* data, std::size_t size);

 private:
  TFd fd_;
  std::atomic<bool> open_{true};
};
