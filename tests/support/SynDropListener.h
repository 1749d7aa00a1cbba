// A loopback TCP port that answers no SYN: a listener with backlog 0 whose one-entry accept
// queue is filled and never accepted, so the kernel drops every further SYN to it. A connect
// to it hangs as one to a host that drops SYNs does, without traffic beyond loopback.
#pragma once

#include <vector>

#include "Fd.h"

class TSynDropListener {
 public:
  // Throws std::runtime_error when the queue cannot be filled.
  TSynDropListener();
  int Port() const { return port_; }

 private:
  TFd listener_;
  std::vector<TFd> fillers_;  // completed connections that keep the queue full
  int port_ = 0;
};

// The number of open socket descriptors of this process.
int OpenSocketCount();
