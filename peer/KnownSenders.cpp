/*
 * Keeps endpoint keys in a list ordered by age, with a map into that list for lookup.
 */
#include "KnownSenders.h"

void TKnownSenders::Add(const TUdpEndpoint& at) {
  const std::uint64_t key = EndpointKey(at);
  if (const auto it = index_.find(key); it != index_.end()) {
    // Splicing moves the node itself, so the iterator held by the map stays valid.
    order_.splice(order_.end(), order_, it->second);
    return;
  }
  if (capacity_ == 0) return;
  if (order_.size() == capacity_) {
    index_.erase(order_.front());
    order_.pop_front();
  }
  index_.emplace(key, order_.insert(order_.end(), key));
}
