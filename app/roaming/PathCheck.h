// A private peer heard from an endpoint other than where we send to it: our sends follow it
// there only once it echoes, from that endpoint, a challenge sent there. A datagram that opens
// proves who sealed it, not where it came from: a copy sent on from a forged or borrowed source
// would otherwise move all we send to whoever that source is.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <unordered_map>

#include "DatagramSocket.h"
#include "PrivateChat.h"
#include "RelayPacer.h"
#include "ReplyCredit.h"

// A peer is challenged at most once a second: a path that rebinds carries the peer's next
// datagram soon after, so a lost challenge is tried again within a second of it, and a flood
// of datagrams from ever new sources costs at most one challenge a second.
inline constexpr std::chrono::milliseconds kChallengeEvery{1000};
// Challenges a peer has outstanding: the newest endpoints it was heard from, one for a path
// that rebinds and one for a second change close behind; an older one is forgotten.
inline constexpr std::size_t kMaxChallenges = 2;
// A response counts within this of its challenge: far above any real round trip, short enough
// that a response kept back by someone on the path is of no use for long.
inline constexpr std::chrono::seconds kChallengeLife{10};

class TPathCheck {
 public:
  using TTime = std::chrono::steady_clock::time_point;

  // What it sends is paid from `credit`, and what goes to a relay port is charged to `pacer`.
  TPathCheck(TDatagramSocket& socket, TPrivateChat& chat, TRelayPacer& pacer, TReplyCredit& credit,
             const std::string& own_id);

  // A datagram of the peer opened from `from`, not where it is listed: a challenge goes there
  // when one is due and paid for.
  void Heard(const std::string& id, TPrivateChannel& channel, const TUdpEndpoint& from, TTime now);
  // A challenge opened from the peer: its echo goes back to where it came from, when paid for.
  void Challenged(TPrivateChannel& channel, const std::string& token, const TUdpEndpoint& from,
                  TTime now);
  // A response opened from the peer: true when it echoes a live challenge sent to `from`; the
  // peer's challenges end then.
  bool Answered(const std::string& id, const std::string& token, const TUdpEndpoint& from,
                TTime now);
  // The connection ended: no challenge counts any more.
  void Forget() { peers_.clear(); }

 private:
  struct TChallenge {
    TUdpEndpoint to;
    std::string token;
    TTime at;
  };
  struct TPeer {
    std::deque<TChallenge> sent;
    TTime last{};
  };
  // Background sends: a failure shows nothing, and the peer's next datagram tries again.
  bool Send(TPrivateChannel& channel, EPrivateKind kind, const std::string& token,
            const TUdpEndpoint& to, TTime now);

  TDatagramSocket& socket_;
  TPrivateChat& chat_;
  TRelayPacer& pacer_;
  TReplyCredit& credit_;
  const std::string& own_id_;
  std::unordered_map<std::string, TPeer> peers_;
};
