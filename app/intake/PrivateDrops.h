// The private datagrams the client refused, summed for the server log: a peer or a stranger
// who sends broken, replayed or forged datagrams writes at most one line per interval, and
// never any of the datagrams' bytes.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "PrivateDatagram.h"

// A minute: a fault that lasts (a peer with a stale key, a path that mangles datagrams) shows
// within the minute it starts, and a flood of forgeries adds one line a minute to a log that
// keeps 10,000.
inline constexpr std::chrono::seconds kPrivateDropInterval{60};

class TPrivateDrops {
 public:
  using TTime = std::chrono::steady_clock::time_point;

  explicit TPrivateDrops(std::chrono::steady_clock::duration interval = kPrivateDropInterval)
      : interval_(interval) {}

  // Counts a refusal (any status but Opened and NotPrivate); the line due now, if any.
  std::optional<std::string> Note(EPrivateOpen why, TTime now);
  // Counts a plain datagram that speaks as a private peer, which only its sealed ones may.
  std::optional<std::string> NotePlain(TTime now);
  // The line of what was counted since the last one, when an interval has passed since it.
  std::optional<std::string> Due(TTime now);

 private:
  static constexpr std::size_t kOpenReasons = static_cast<std::size_t>(EPrivateOpen::BadKind) + 1;
  static constexpr std::size_t kPlainSlot = kOpenReasons;
  static constexpr std::size_t kReasons = kOpenReasons + 1;
  std::optional<std::string> Count(std::size_t slot, TTime now);

  std::chrono::steady_clock::duration interval_;
  std::optional<TTime> last_line_;
  std::array<std::size_t, kReasons> counts_{};
  std::size_t total_ = 0;
};
