// The command line of p2p-rendezvous and the settings it yields.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Registry.h"
#include "SetBudgets.h"
#include "SetPacer.h"
#include "uP2PCommon.h"

// A connection that has not logged in by then is closed, so idle sockets cannot pile up.
inline constexpr std::chrono::milliseconds kDefaultLoginTimeout = std::chrono::seconds(5);
// A client that leaves this much of our output unread (queued here plus unacknowledged in the
// kernel) is disconnected: it could otherwise make the server hold memory without limit.
inline constexpr std::size_t kDefaultMaxUnsentBytes = 1024 * 1024;
// Command 16 is a single frame answered by a single datagram; a datagram lost on the way (a
// flood at the UDP port, a busy NAT) would leave the user unlisted, so command 16 is sent again
// when no registration came within this time, then after twice as long each time (see
// kOpenUdpResends). 2 s is many round trips on any real path.
inline constexpr std::chrono::milliseconds kDefaultOpenUdpRetryDelay = std::chrono::seconds(2);
// Sent data unacknowledged for this long ends the connection, so a user whose path died
// frees its id even while a set is in flight to it (keepalive does not probe then, and the
// kernel's own retransmission limit takes about 16 minutes). A working path acknowledges within
// seconds; 20 s rides out a short outage such as a Wi-Fi hand-over and, like keepalive, drops a
// dead login before our client (about 25 s) logs in again and finds its id still in use.
inline constexpr std::chrono::milliseconds kDefaultTcpUserTimeout = std::chrono::seconds(20);
// Connections that have not logged in hold a descriptor each; beyond this many the one silent
// for longest is closed, so strangers cannot pile up without end. A burst of users connecting
// together is accepted before their logins are read, so the cap sits above any real burst (3,000
// users at once in the benchmark); under it, running out of descriptors closes strangers first
// anyway.
inline constexpr std::size_t kDefaultMaxPendingLogins = 4096;
// Connections without a login from one source address: a flood from a few addresses then holds
// a few hundred descriptors at most, and the cap above is reached only by many addresses, whose
// heaviest is cut first. A login takes one round trip, so even the users of one carrier-grade
// NAT address rarely have more than a handful pending at once.
inline constexpr std::size_t kDefaultMaxPendingPerAddress = 32;
// Rejections that anyone can cause without end (junk datagrams, running out of descriptors)
// are logged a few in full per this interval and summed in one line for the rest.
inline constexpr std::chrono::milliseconds kDefaultLogRepeatInterval = std::chrono::seconds(5);

// Relay ports by default: room for a thousand users at once. The range lies inside Linux's
// default ephemeral range (32768-60999): a port that another socket took is skipped, and the
// operator can keep the range free with net.ipv4.ip_local_reserved_ports.
inline constexpr std::uint16_t kDefaultRelayFirstPort = 40000;
inline constexpr std::uint16_t kDefaultRelayLastPort = 40999;
// Relay ports held by users of one login address: a carrier-grade NAT puts many real users on
// one address, but rarely more than a few dozen of them use one chat server at once; 64 leaves
// 15 of every 16 ports of the default range to other addresses, so one address cannot take it.
inline constexpr std::size_t kDefaultRelayPortsPerAddress = 64;

// How users are listed to each other. Off: at their own endpoints (the routers must let the
// punches through). All: at relay ports of this server, for every pair. Auto: relayed until the
// server has seen that a pair's routers let it talk directly, then at their own endpoints.
enum class ERelayMode { Off, All, Auto };

struct TServerOptions {
  std::string bind_address = "0.0.0.0";
  int tcp_port = SERVER_TCP_PORT;  // 0: any free port
  int udp_port = SERVER_UDP_PORT;  // 0: any free port
  ERelayMode relay = ERelayMode::Auto;
  std::uint16_t relay_first_port = kDefaultRelayFirstPort;
  std::uint16_t relay_last_port = kDefaultRelayLastPort;
  std::size_t relay_ports_per_address = kDefaultRelayPortsPerAddress;
  // The address written in relay sets; empty: the server address each client connected to.
  std::string public_address;
  // Not on the command line; tests shorten them.
  std::chrono::milliseconds login_timeout = kDefaultLoginTimeout;
  std::size_t max_unsent_bytes = kDefaultMaxUnsentBytes;
  std::chrono::milliseconds endpoint_change_window = kDefaultEndpointChangeWindow;
  std::chrono::milliseconds open_udp_retry_delay = kDefaultOpenUdpRetryDelay;
  std::chrono::milliseconds tcp_user_timeout = kDefaultTcpUserTimeout;
  std::size_t max_pending_logins = kDefaultMaxPendingLogins;
  std::size_t max_pending_per_address = kDefaultMaxPendingPerAddress;
  std::chrono::milliseconds claim_wait = kDefaultClaimWait;
  std::chrono::milliseconds log_repeat_interval = kDefaultLogRepeatInterval;
  std::chrono::milliseconds set_interval = kSetInterval;
  std::int64_t set_bytes_per_second = kSetBytesPerSecond;
  std::int64_t set_byte_burst = kSetByteBurst;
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

// For the start-up log: the mode, and with the relay its port range and the address in sets.
std::string ModeText(const TServerOptions& options);
