/*
 * Keeps each waiting datagram in pairs_ and a record of it in order_, oldest first. Wait and Take
 * first run Expire, which works from the front of order_, so the caller's clock must not go back.
 * Taking or forgetting a pair leaves order_ alone, and bytes_ falls only as records age out.
 */
#include "ProofWaits.h"

bool TProofWaits::Wait(TConnId user, std::uint16_t port, TEndpoint from, std::string_view data,
                       TTime now) {
  Expire(now);
  const std::size_t cost = data.size() + kHeldOverhead;
  if (bytes_ + cost > kMaxProofWaitBytes) return false;
  std::vector<TEntry>& queue = pairs_[{user, port}];
  if (queue.size() >= kProofWaitPerPair) return false;
  const std::uint64_t seq = next_seq_++;
  queue.push_back(TEntry{seq, from, std::string(data)});
  order_.push_back(TOrder{seq, now, {user, port}, cost});
  bytes_ += cost;
  return true;
}

TProofWaits::TTaken TProofWaits::Take(TConnId user, std::uint16_t port, TEndpoint from, TTime now) {
  Expire(now);
  TTaken out;
  const auto it = pairs_.find({user, port});
  if (it == pairs_.end()) return out;
  for (TEntry& e : it->second) {
    if (e.from == from)
      out.proven.push_back(std::move(e.data));
    else
      ++out.dropped;
  }
  pairs_.erase(it);
  return out;
}

void TProofWaits::ForgetUser(TConnId user) {
  std::erase_if(pairs_, [user](const auto& p) { return p.first.first == user; });
}

void TProofWaits::ForgetPort(std::uint16_t port) {
  std::erase_if(pairs_, [port](const auto& p) { return p.first.second == port; });
  expired_.erase(port);
}

void TProofWaits::Expire(TTime now) {
  while (!order_.empty() && order_.front().at + kProofWait <= now) {
    const TOrder& o = order_.front();
    // A record can outlive its datagram. If the pair was taken or forgotten and has filled again,
    // the front entry has a newer seq: it stays, nothing counts as expired, and only the old
    // record's cost is given back.
    if (const auto it = pairs_.find(o.key);
        it != pairs_.end() && !it->second.empty() && it->second.front().seq == o.seq) {
      it->second.erase(it->second.begin());
      if (it->second.empty()) pairs_.erase(it);
      ++expired_[o.key.second];
    }
    bytes_ -= o.cost;
    order_.pop_front();
  }
}

std::optional<TProofWaits::TTime> TProofWaits::NextExpiry() const {
  if (order_.empty()) return std::nullopt;
  return order_.front().at + kProofWait;
}
