// The endpoints a set has listed since the client's endpoint opened (each is punched, at once or
// within the keepalive's budget). Their datagrams stay shown after a disconnect or a newer set;
// a sender never listed stays hidden.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>

#include "DatagramSocket.h"

// The server chooses these endpoints, and a hostile one can send endless sets. Ten sets of the
// largest size the client applies (1,000 users) keep their peers; a real group of tens of users
// keeps every peer it ever listed for the whole run. About 1 MB at most.
inline constexpr std::size_t kMaxKnownSenders = 10'000;

class TKnownSenders {
 public:
  explicit TKnownSenders(std::size_t capacity = kMaxKnownSenders) : capacity_(capacity) {}

  // Remembers the endpoint as the newest; beyond the capacity the oldest is forgotten. Listing
  // an endpoint again makes it the newest again.
  void Add(const TUdpEndpoint& at);
  bool Contains(const TUdpEndpoint& from) const { return index_.contains(EndpointKey(from)); }
  std::size_t Size() const { return order_.size(); }

 private:
  std::size_t capacity_;
  std::list<std::uint64_t> order_;  // oldest first
  std::unordered_map<std::uint64_t, std::list<std::uint64_t>::iterator> index_;
};
