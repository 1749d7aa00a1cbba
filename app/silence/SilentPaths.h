// Which listed private peers' paths carry nothing: such a peer sends a keepalive at least every
// kKeepalivePeriod (plus a tick), so long silence means the path is dead whatever the server
// thought of it. Each is reported once, until it is heard again or listed elsewhere. Pure
// bookkeeping on the caller's clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "DatagramSocket.h"
#include "KeepalivePlan.h"

// Two keepalives missed, plus room for the ticks of both sides and a path's delay: shorter
// would report a path that only lost one datagram.
inline constexpr std::chrono::seconds kSilentPathAfter =
    2 * kKeepalivePeriod + std::chrono::seconds(5);

class TSilentPaths {
 public:
  using TTime = std::chrono::steady_clock::time_point;

  // The private peers listed now, by id, where each is listed. One listed at the same endpoint
  // as before keeps its silence; a new one, or one listed elsewhere, starts silent from now.
  void Listed(const std::unordered_map<std::string, TUdpEndpoint>& at, TTime now);
  // Something came from that endpoint: its peer is heard, and may be reported again.
  void Heard(const TUdpEndpoint& from, TTime now);
  // The peer listed at `from` was proven at `to`: it is heard there from now on.
  void Moved(const TUdpEndpoint& from, const TUdpEndpoint& to, TTime now);
  // The peers silent for kSilentPathAfter and not yet reported: each is reported now.
  std::vector<std::string> TakeDue(TTime now);
  void Clear();

 private:
  struct TPeer {
    TUdpEndpoint at;
    TTime since;  // listed there, or last heard
    bool reported = false;
  };
  std::unordered_map<std::string, TPeer> peers_;
  std::unordered_map<std::uint64_t, std::string> id_at_;
};
