// Datagrams the relay holds for a pair until it can forward them: a user's datagram to another
// arrives before the relay knows where the receiver's router maps it towards the sender's relay
// port (the receiver has not sent anything there yet). Pure bookkeeping on a clock the caller
// gives; bounded per pair, in time and in all.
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

using TConnId = std::uint64_t;

// Both users' punches cross within a round trip once both have the set, and a client punches
// every listed user together, so a pair waits well under a second; 3 s rides out a slow client
// and a set that reached one user of the pair late. Eight datagrams cover the punch and a few
// messages typed meanwhile.
inline constexpr std::chrono::milliseconds kHeldFor{3000};
inline constexpr std::size_t kHeldPerPair = 8;
// Across all pairs, so that many pairs waiting at once cannot make the server hold memory
// without limit; each held datagram counts its bytes plus kHeldOverhead, about what its
// bookkeeping costs (its place in the queue, its pair's entry and the allocations behind them).
// Punches, which every new pair sends, are not held here but as one bit per pair (TRelayTable).
inline constexpr std::size_t kMaxHeldBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kHeldOverhead = 256;

class THeldDatagrams {
 public:
  using TTime = std::chrono::steady_clock::time_point;

  // Holds data from sender for receiver; false (nothing held) when the pair or the store is
  // full.
  bool Hold(TConnId sender, TConnId receiver, std::string_view data, TTime now);
  // The pair's datagrams held less than kHeldFor, oldest first; the pair holds nothing after.
  std::vector<std::string> Take(TConnId sender, TConnId receiver, TTime now);
  // Drops every pair the user is part of.
  void Forget(TConnId user);
  // Drops what has been held for kHeldFor by now.
  void Expire(TTime now);
  std::optional<TTime> NextExpiry() const;
  std::size_t Bytes() const { return bytes_; }

 private:
  using TPair = std::pair<TConnId, TConnId>;
  struct TEntry {
    std::uint64_t seq;
    std::string data;
  };
  struct TOrder {
    std::uint64_t seq;
    TTime at;
    TPair pair;
    std::size_t cost;
  };

  // A vector, not a deque: a deque's first block alone costs 512 bytes per pair.
  std::map<TPair, std::vector<TEntry>> pairs_;
  // Every datagram held, in arrival order, also after it was taken or forgotten: its cost is
  // freed when it leaves this queue, so the bound holds for the queue too.
  std::deque<TOrder> order_;
  std::uint64_t next_seq_ = 0;
  std::size_t bytes_ = 0;
};
