// Plain datagrams in the name of a user who proves its datagrams, at a relay port where no
// proof of its has come from their source yet: they wait for the user's proof from that same
// source and go on just before it, so that a stranger who names the user first gets no path and
// nothing forwarded. Pure bookkeeping on a clock the caller gives; bounded per pair, in time and
// in all.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "HeldDatagrams.h"
#include "Registry.h"

// Between two users who answered the private chat's offer, a client punches a new peer and
// sends its proof (a sealed hello) right after, or once the peer's key reaches it with the keys
// frame that follows the set; until then what it sends that peer is plain. The keys frame
// follows the set at once, and a late key comes with the next set interval: 3 s covers both
// with room, as the held datagrams' wait does.
inline constexpr std::chrono::milliseconds kProofWait{3000};
// A punch and a few messages typed before the peer's key came, as many as a pair may hold for
// a receiver (kHeldPerPair).
inline constexpr std::size_t kProofWaitPerPair = kHeldPerPair;
// Across all pairs, each datagram counting its bytes plus kHeldOverhead: a user's waiting
// datagrams last 3 s at most, so a quarter of what the held datagrams may take is plenty, and
// strangers who flood in users' names cannot make the server hold more.
inline constexpr std::size_t kMaxProofWaitBytes = kMaxHeldBytes / 4;

class TProofWaits {
 public:
  using TTime = std::chrono::steady_clock::time_point;

  // data names user at its relay port `port`, from `from`; false (nothing kept) when the pair
  // or the store is full.
  bool Wait(TConnId user, std::uint16_t port, TEndpoint from, std::string_view data, TTime now);
  struct TTaken {
    std::vector<std::string> proven;  // what waited from the proof's source, oldest first
    std::size_t dropped = 0;          // what waited from any other source
  };
  // The user's proof came from `from` at port: the pair waits for nothing more.
  TTaken Take(TConnId user, std::uint16_t port, TEndpoint from, TTime now);
  void ForgetUser(TConnId user);
  void ForgetPort(std::uint16_t port);
  // Drops what has waited kProofWait by now.
  void Expire(TTime now);
  std::optional<TTime> NextExpiry() const;
  // By relay port, what expired unproven since the last call.
  std::map<std::uint16_t, std::size_t> TakeExpired() { return std::exchange(expired_, {}); }
  std::size_t Bytes() const { return bytes_; }

 private:
  using TKey = std::pair<TConnId, std::uint16_t>;
  struct TEntry {
    std::uint64_t seq;
    TEndpoint from;
    std::string data;
  };
  struct TOrder {
    std::uint64_t seq;
    TTime at;
    TKey key;
    std::size_t cost;
  };

  std::map<TKey, std::vector<TEntry>> pairs_;
  // Every datagram kept, in arrival order, also after it was taken or forgotten: its cost is
  // freed when it leaves this queue, so the bound holds for the queue too.
  std::deque<TOrder> order_;
  std::map<std::uint16_t, std::size_t> expired_;
  std::uint64_t next_seq_ = 0;
  std::size_t bytes_ = 0;
};
