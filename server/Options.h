// The command line of p2p-rendezvous and the settings it yields.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "SetPacer.h"
#include "uP2PCommon.h"

// A connection that has not logged in by then is closed, so idle sockets cannot pile up.
inline constexpr std::chrono::milliseconds kDefaultLoginTimeout = std::chrono::seconds(5);
// A client that leaves this much of our output unread (queued here plus unacknowledged in the
// kernel) is disconnected: it could otherwise make the server hold memory without limit.
inline constexpr std::size_t kDefaultMaxUnsentBytes = 1024 * 1024;

struct TServerOptions {
  std::string bind_address = "0.0.0.0";
  int tcp_port = SERVER_TCP_PORT;  // 0: any free port
  int udp_port = SERVER_UDP_PORT;  // 0: any free port
  // Not on the command line; tests shorten them.
  std::chrono::milliseconds login_timeout = kDefaultLoginTimeout;
  std::size_t max_unsent_bytes = kDefaultMaxUnsentBytes;
  std::chrono::milliseconds set_interval = kSetInterval;
};

struct TCommandLine {
  TServerOptions options;
  bool help = false;
  std::string error;  // not empty: the command line is refused, for this reason
};

// Parses the arguments after the program name. Flags take their value as the next argument
// or after '=' (--tcp-port 22011, --tcp-port=22011); a repeated flag keeps its last value.
TCommandLine ParseCommandLine(const std::vector<std::string>& args);

std::string UsageText(const std::string& program);
