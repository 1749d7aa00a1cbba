// Both ends of one loopback TCP connection, and a blocking write of a whole buffer.
#pragma once

#include <string>

#include "Fd.h"

struct TTcpPair {
  TTcpPair();
  TFd client;
  TFd server;
};

// Writes every byte (blocking); stops quietly when the peer has gone.
void WriteAll(int fd, const std::string& bytes);
