// The status line the service manager shows (systemctl status): what the server is doing, in
// figures, kept current at most once per interval. Pure: the caller gives the figures and the
// time, and sends the lines it returns.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// systemd keeps the line in memory and journals nothing of it, but every update is a datagram
// to PID 1 and a wake-up of the loop: once a second is as often as a person reads it, and the
// datagram rate needs a window of about that length to mean anything.
inline constexpr std::chrono::milliseconds kStatusInterval{1000};

struct TServerFigures {
  std::size_t users = 0;            // logged in
  std::size_t pairs_direct = 0;     // pairs of listed users whose sets list each other directly
  std::size_t pairs_relayed = 0;    // ... and through the relay
  std::uint64_t relayed_total = 0;  // datagrams forwarded by the relay since the start
  std::size_t without_login = 0;    // connections that have not logged in yet
};

// The line, e.g. "3 users logged in; pairs: 2 direct, 1 relayed; 40 datagrams/s relayed;
// 0 connections without a login".
std::string StatusText(const TServerFigures& figures, std::uint64_t datagrams_per_second);

class TStatusPacer {
 public:
  using TTime = std::chrono::steady_clock::time_point;

  // The line to send now, if a line is due: the first at once, later ones at least
  // kStatusInterval after the last look and only when the text changed. The datagram rate is
  // measured over the time since the last look.
  std::optional<std::string> Take(const TServerFigures& figures, TTime now);
  // When the next line may go out: the loop looks then, so that the rate falls back when the
  // traffic stops.
  std::optional<TTime> NextDue() const;

 private:
  std::optional<TTime> looked_;
  std::uint64_t relayed_at_look_ = 0;
  std::string sent_;
};
