#include "Outbox.h"

#include <algorithm>

const TOutgoing& TOutbox::Add(EMessageForm form, std::string text, TDeliveryClock::time_point now) {
  TOutgoing o;
  o.number = next_++;
  o.form = form;
  o.text = std::move(text);
  o.first_sent = o.last_sent = now;
  o.timeout = Timeout();
  o.due = now + o.timeout;
  if (out_.empty()) heard_ = now;
  return out_.emplace(o.number, std::move(o)).first->second;
}

TDeliveryClock::duration TOutbox::Timeout() const {
  if (!srtt_) return kFirstResend;
  return std::clamp<TDeliveryClock::duration>(*srtt_ + 4 * rttvar_, kMinResend, kMaxResend);
}

void TOutbox::Sample(TDeliveryClock::duration rtt) {
  // RFC 6298, section 2.
  if (!srtt_) {
    srtt_ = rtt;
    rttvar_ = rtt / 2;
    return;
  }
  const auto delta = *srtt_ > rtt ? *srtt_ - rtt : rtt - *srtt_;
  rttvar_ = (3 * rttvar_ + delta) / 4;
  srtt_ = (7 * *srtt_ + rtt) / 8;
}

std::vector<TOutgoing> TOutbox::Ack(const TAckBlock& ack, TDeliveryClock::time_point now) {
  std::vector<TOutgoing> skipped;
  // The path is back: what waited behind the probe goes within a timeout, unless acknowledged
  // first. Not at once: what a stopped relay or a slow path held back arrives with this
  // acknowledgement, and its own acknowledgement is on its way.
  const bool was_quiet = now - heard_ >= kQuietPeer;
  heard_ = now;
  // Only numbers sent count: a peer cannot make us resend by holding what we never sent.
  const std::uint64_t last_sent = next_ - 1;
  const std::uint64_t upto = std::min(ack.upto, last_sent);
  // The highest number the peer shows it has, settled or held.
  std::uint64_t seen = upto;
  for (std::size_t i = kAckWindow; i-- > 0;)
    if (ack.held[i] && ack.upto < last_sent && i < last_sent - ack.upto) {
      seen = ack.upto + 1 + i;
      break;
    }
  for (auto it = out_.begin(); it != out_.end();) {
    const std::uint64_t n = it->first;
    const bool passed = n <= upto;
    const bool held = n > ack.upto && n - ack.upto - 1 < kAckWindow && ack.held[n - ack.upto - 1];
    if (!passed && !held) {
      ++it;
      continue;
    }
    if (passed && std::binary_search(ack.skipped.begin(), ack.skipped.end(), n)) {
      skipped.push_back(std::move(it->second));
    } else if (it->second.sends == 1) {
      // Karn: only a message sent once tells which send the acknowledgement answers.
      Sample(now - it->second.last_sent);
    }
    it = out_.erase(it);
  }
  if (was_quiet)
    for (auto& [n, o] : out_) o.due = std::min(o.due, now + Timeout());
  // A later number arrived and this one did not: resend it now rather than at its timer; once
  // resent, only when a round trip since then has shown that send was lost too.
  const auto rtt = std::max<TDeliveryClock::duration>(srtt_.value_or(kFirstResend), kMinRoundTrip);
  for (auto& [n, o] : out_) {
    if (n >= seen) break;
    if (o.due > now && (o.sends == 1 || now - o.last_sent >= rtt)) {
      o.due = now;
      o.early = true;
    }
  }
  return skipped;
}

std::vector<const TOutgoing*> TOutbox::TakeDue(TDeliveryClock::time_point now,
                                               const TMayResend& may) {
  std::vector<const TOutgoing*> due;
  const bool quiet = now - heard_ >= kQuietPeer;
  for (auto& [n, o] : out_) {
    if (o.due > now) continue;
    const bool lowest = n == out_.begin()->first;
    if (quiet && !lowest) {
      o.due = out_.begin()->second.due;  // behind the probe, whose timer is ahead by now
      o.early = false;
      continue;
    }
    if (!o.held_back && (o.early || !lowest) && may && !may(o)) {
      o.due = o.early ? std::max(o.last_sent + o.timeout, now) : now + o.timeout;
      o.early = false;
      continue;
    }
    o.early = false;
    o.held_back = false;
    o.timeout = std::min<TDeliveryClock::duration>(o.timeout * 2, kMaxResend);
    o.last_sent = now;
    o.due = now + o.timeout;
    ++o.sends;
    due.push_back(&o);
  }
  return due;
}

void TOutbox::Unsent(std::uint64_t number, TDeliveryClock::time_point now) {
  const auto it = out_.find(number);
  if (it == out_.end()) return;
  it->second.due = now;
  it->second.held_back = true;
  if (it->second.sends > 1) --it->second.sends;
}

void TOutbox::DueNow(TDeliveryClock::time_point now, bool early) {
  for (auto& [n, o] : out_) {
    if (o.due <= now) continue;
    o.due = now;
    o.early = early;
  }
}

std::vector<TOutgoing> TOutbox::TakeExpired(TDeliveryClock::time_point now) {
  std::vector<TOutgoing> expired;
  for (auto it = out_.begin(); it != out_.end();) {
    if (now - it->second.first_sent >= kDeliverWithin) {
      expired.push_back(std::move(it->second));
      it = out_.erase(it);
    } else {
      ++it;
    }
  }
  return expired;
}

std::vector<TOutgoing> TOutbox::TakeAll() {
  std::vector<TOutgoing> all;
  for (auto& [n, o] : out_) all.push_back(std::move(o));
  out_.clear();
  return all;
}

std::optional<TDeliveryClock::time_point> TOutbox::NextDue() const {
  std::optional<TDeliveryClock::time_point> next;
  for (const auto& [n, o] : out_)
    if (!next || o.due < *next) next = o.due;
  return next;
}
