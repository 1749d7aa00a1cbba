/*
 * Keeps running totals of bytes received and sent per endpoint, and grants a send only within the
 * allowance the received bytes earn.
 */
#include "ReplyCredit.h"

void TReplyCredit::Received(const TUdpEndpoint& from, std::size_t bytes) {
  const std::uint64_t key = EndpointKey(from);
  auto it = counts_.find(key);
  if (it == counts_.end()) {
    // Eviction follows first arrival: hearing an endpoint again doesn't move it back in order_.
    if (counts_.size() >= kMaxCreditEndpoints) {
      counts_.erase(order_.front());
      order_.pop_front();
    }
    it = counts_.emplace(key, TCount{}).first;
    order_.push_back(key);
  }
  it->second.received += bytes;
}

std::size_t TReplyCredit::Left(const TUdpEndpoint& to) const {
  const auto it = counts_.find(EndpointKey(to));
  if (it == counts_.end()) return 0;
  // With 100 bytes received and 250 sent, 300 - 250 leaves 50; the comparison keeps the unsigned
  // subtraction from wrapping.
  const std::uint64_t may = kReplyFactor * it->second.received;
  return may > it->second.sent ? static_cast<std::size_t>(may - it->second.sent) : 0;
}

bool TReplyCredit::Take(const TUdpEndpoint& to, std::size_t bytes) {
  if (bytes > Left(to)) return false;
  counts_[EndpointKey(to)].sent += bytes;
  return true;
}

void TReplyCredit::Clear() {
  counts_.clear();
  order_.clear();
}
