// What goes out to keep paths open: the punch of each newly listed endpoint, a keepalive for
// each listed endpoint that was sent nothing for a period, and the registration with the
// server; all of them together within one budget per period. Pure bookkeeping on a clock given
// by the caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "DatagramSocket.h"
#include "SendBudget.h"

// Routers forget a quiet UDP flow after 30 s at the least (Linux conntrack for a flow that saw
// no reply; many home routers 30 to 60 s). A datagram after 15 s of quiet keeps a flow alive
// with room to spare.
inline constexpr std::chrono::seconds kKeepalivePeriod{15};
// How often the ticker asks what is due. Rounds a whole period apart would let a peer sent to
// just after a round wait for almost two periods (up to 30 s, the shortest timeouts); asking
// every second keeps every path quiet for at most kKeepalivePeriod + 1 s, and a round that
// finds nothing due costs one hand-off.
inline constexpr std::chrono::seconds kKeepaliveTick{1};
// Punches, keepalives and registrations together, within any kKeepalivePeriod. A path needs one
// datagram a period, so the most users a set lists (kMaxSetUsers, 1,000) take 1,000 and the
// other 500 let as many users join or change endpoint per period and be punched at once. The
// server chooses every destination: a hostile one that lists one victim over and over gets at
// most twice this in any 30 s (3,000: 100 datagrams/s).
inline constexpr std::size_t kPunchBudget = 1500;

class TKeepalivePlan {
 public:
  using TTime = std::chrono::steady_clock::time_point;

  struct TRound {
    std::vector<TUdpEndpoint> punches;  // listed endpoints whose punch waited for the budget
    std::vector<TUdpEndpoint> peers;    // keepalives; each once, in the order they were listed
    bool registration = false;
  };

  explicit TKeepalivePlan(std::size_t budget = kPunchBudget);

  // The listed peers are about to be replaced by a new set; the registration, and what was sent
  // when, stay.
  void ClearPeers();
  // A set lists a peer at `at`. True when its punch goes now: it then counts as sent at `now`.
  // False when the set before listed the same endpoint and it was sent something within the
  // last period (its path is open and kept from there), or when it is listed twice in this set;
  // or when the budget is spent, and then its punch waits for a later round. An endpoint the set
  // before did not list (a new user, a changed endpoint, a user back) is punched at once.
  bool ListPeer(const TUdpEndpoint& at, TTime now);
  // A listed peer was heard, proven, from another endpoint: its keepalives go there from now
  // on, a period after the last send to `from`. Nothing changes when `from` is not listed or
  // `to` already is.
  void MovePeer(const TUdpEndpoint& from, const TUdpEndpoint& to);
  // Anything sent to `to` (a chat message) at `now`: its keepalive and punch wait a period.
  void NoteSent(const TUdpEndpoint& to, TTime now);
  void NoteRegistration(TTime now);
  // One datagram beyond the plan's own, such as a hello that goes with a punch: true, and
  // counted within the budget, when it fits; false leaves it out.
  bool TakeExtra(TTime now) { return budget_.Take(now); }
  // The connection ended: no peers and no registration to keep, and the next set is the first
  // (what was sent when stays).
  void Clear();

  // Within the budget, in this order: the registration when a period old, the punches that
  // waited, and the listed endpoints sent nothing in the last period. All count as sent at
  // `now`; what the budget leaves out stays due.
  TRound TakeDue(TTime now);

  std::size_t PeerCount() const { return peers_.size(); }

 private:
  struct TPeer {
    TUdpEndpoint at;
    bool punch_owed = false;
  };
  bool SentWithinPeriod(const TUdpEndpoint& at, TTime now) const;
  void Sent(const TUdpEndpoint& at, TTime now);
  void ForgetOldSends(TTime now);

  std::vector<TPeer> peers_;                              // in listing order
  std::unordered_map<std::uint64_t, std::size_t> index_;  // endpoint -> position in peers_
  std::unordered_set<std::uint64_t> previous_;            // the endpoints the set before listed
  // Every endpoint sent something within the last period, with the time of its last send. Only
  // sends go in, and those are within the budget or the user's own, so it stays small.
  std::unordered_map<std::uint64_t, TTime> sent_;
  TSendBudget budget_;
  std::optional<TTime> registered_;
};
