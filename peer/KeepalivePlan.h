// Which keepalives are due: the listed peers that were sent nothing for a period, and the
// registration with the server. Pure bookkeeping on a clock given by the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "UdpServer.h"

// Routers forget a quiet UDP flow after 30 s at the least (Linux conntrack for a flow that saw
// no reply; many home routers 30 to 60 s). A datagram after 15 s of quiet keeps a flow alive
// with room to spare.
inline constexpr std::chrono::seconds kKeepalivePeriod{15};
// How often the ticker asks what is due. Rounds a whole period apart would let a peer sent to
// just after a round wait for almost two periods (up to 30 s, the shortest timeouts); asking
// every second keeps every path quiet for at most kKeepalivePeriod + 1 s, and a round that
// finds nothing due costs one hand-off.
inline constexpr std::chrono::seconds kKeepaliveTick{1};

class TKeepalivePlan {
 public:
  using TTime = std::chrono::steady_clock::time_point;

  struct TRound {
    std::vector<TUdpEndpoint> peers;  // each once, in the order they were listed
    bool registration = false;
  };

  // The listed peers were replaced by a new set; the registration stays.
  void ClearPeers();
  // A listed peer at the endpoint its punch went to, sent at `now`.
  void AddPeer(const TUdpEndpoint& at, TTime now);
  // Anything sent to `to` (a chat message) at `now`; counts only for a listed endpoint.
  void NoteSent(const TUdpEndpoint& to, TTime now);
  void NoteRegistration(TTime now);
  // The connection ended: no peers and no registration to keep.
  void Clear();

  // Listed endpoints with nothing sent to them in the last kKeepalivePeriod, and the
  // registration when it is that old; all of them count as sent at `now`.
  TRound TakeDue(TTime now);

  std::size_t PeerCount() const { return peers_.size(); }

 private:
  struct TPeer {
    TUdpEndpoint at;
    TTime last_sent;
  };
  static bool IsDue(TTime last_sent, TTime now) { return now - last_sent >= kKeepalivePeriod; }

  std::vector<TPeer> peers_;                              // in listing order
  std::unordered_map<std::uint64_t, std::size_t> index_;  // endpoint -> position in peers_
  std::optional<TTime> registered_;
};
