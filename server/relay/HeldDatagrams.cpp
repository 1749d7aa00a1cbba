/*
 * Queues datagrams per sender and receiver, while a second queue in arrival order drives expiry
 * and the byte count. Hold adds to both; Take and Forget empty only the first, so bytes_ falls
 * only when Expire reaches the entry.
 */
#include "HeldDatagrams.h"

bool THeldDatagrams::Hold(TConnId sender, TConnId receiver, std::string_view data, TTime now) {
  Expire(now);
  const std::size_t cost = data.size() + kHeldOverhead;
  if (bytes_ + cost > kMaxHeldBytes) return false;
  std::vector<TEntry>& queue = pairs_[{sender, receiver}];
  // A full queue is never empty, so this refusal leaves no empty pair behind from the lookup
  // above.
  if (queue.size() >= kHeldPerPair) return false;
  const std::uint64_t seq = next_seq_++;
  queue.push_back(TEntry{seq, std::string(data)});
  order_.push_back(TOrder{seq, now, {sender, receiver}, cost});
  bytes_ += cost;
  return true;
}

std::vector<std::string> THeldDatagrams::Take(TConnId sender, TConnId receiver, TTime now) {
  Expire(now);
  std::vector<std::string> out;
  const auto it = pairs_.find({sender, receiver});
  if (it == pairs_.end()) return out;
  for (TEntry& e : it->second) out.push_back(std::move(e.data));
  pairs_.erase(it);
  return out;
}

void THeldDatagrams::Forget(TConnId user) {
  std::erase_if(pairs_,
                [user](const auto& p) { return p.first.first == user || p.first.second == user; });
}

void THeldDatagrams::Expire(TTime now) {
  while (!order_.empty() && order_.front().at + kHeldFor <= now) {
    const TOrder& o = order_.front();
    // The datagram may have been taken and the pair refilled since; the sequence number keeps a
    // newer one from being dropped in its place.
    if (const auto it = pairs_.find(o.pair);
        it != pairs_.end() && !it->second.empty() && it->second.front().seq == o.seq) {
      it->second.erase(it->second.begin());
      if (it->second.empty()) pairs_.erase(it);
    }
    bytes_ -= o.cost;
    order_.pop_front();
  }
}

std::optional<THeldDatagrams::TTime> THeldDatagrams::NextExpiry() const {
  if (order_.empty()) return std::nullopt;
  return order_.front().at + kHeldFor;
}
