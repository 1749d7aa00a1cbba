// The command line of p2p-rendezvous and the settings it yields.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "uP2PCommon.h"

// A connection that has not logged in by then is closed, so idle sockets cannot pile up.
inline constexpr std::chrono::milliseconds kDefaultLoginTimeout = std::chrono::seconds(5);
// A client that leaves this much of our output unread (queued here plus unacknowledged in the
// kernel) is disconnected: it could otherwise make the server hold memory without limit.
inline constexpr std::size_t kDefaultMaxUnsentBytes = 1024 * 1024;

// Relay ports by default: room for a thousand users at once. The range lies inside Linux's
// default ephemeral range (32768-60999): a port that another socket took is skipped, and the
// operator can keep the range free with net.ipv4.ip_local_reserved_ports.
inline constexpr std::uint16_t kDefaultRelayFirstPort = 40000;
inline constexpr std::uint16_t kDefaultRelayLastPort = 40999;

struct TServerOptions {
  std::string bind_address = "0.0.0.0";
  int tcp_port = SERVER_TCP_PORT;  // 0: any free port
  int udp_port = SERVER_UDP_PORT;  // 0: any free port
  // Relay mode: every user is listed at a relay port of the server instead of its own endpoint.
  bool relay = false;
  std::uint16_t relay_first_port = kDefaultRelayFirstPort;
  std::uint16_t relay_last_port = kDefaultRelayLastPort;
  // The address written in relay sets; empty: the server address each client connected to.
  std::string public_address;
  // Not on the command line; tests shorten them.
  std::chrono::milliseconds login_timeout = kDefaultLoginTimeout;
  std::size_t max_unsent_bytes = kDefaultMaxUnsentBytes;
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

// For the start-up log: "direct", or "relay" with the port range and the address in the sets.
std::string ModeText(const TServerOptions& options);
