/*
 * Lets a peer's new endpoint count only after a random token has made the round trip to it. Heard
 * sends a fresh token there and remembers it, Challenged echoes a token that came from the other
 * side, and Answered matches an echo against the remembered ones. Both kinds of datagram leave
 * through Send, which takes credit first, then seals, sends and charges the pacer.
 */
#include "PathCheck.h"

#include <sodium.h>

TPathCheck::TPathCheck(TDatagramSocket& socket, TPrivateChat& chat, TRelayPacer& pacer,
                       TReplyCredit& credit, const std::string& own_id)
    : socket_(socket), chat_(chat), pacer_(pacer), credit_(credit), own_id_(own_id) {}

bool TPathCheck::Send(TPrivateChannel& channel, EPrivateKind kind, const std::string& token,
                      const TUdpEndpoint& to, TTime now) {
  // Paid before sealing, so a refusal spends no counter.
  const std::size_t size = PrivateDatagramSize(own_id_.size(), token.size());
  if (!credit_.Take(to, size)) return false;
  try {
    const std::string data = chat_.Seal(channel, kind, token);
    socket_.SendTo(to, data);
    pacer_.Charge(to, data.size(), now);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void TPathCheck::Heard(const std::string& id, TPrivateChannel& channel, const TUdpEndpoint& from,
                       TTime now) {
  TPeer& peer = peers_[id];
  while (!peer.sent.empty() && now - peer.sent.front().at >= kChallengeLife) peer.sent.pop_front();
  // The one-second spacing applies only while a challenge is outstanding, so a new entry, whose
  // last is still the clock's epoch, is never held back by it.
  if (!peer.sent.empty() && now - peer.last < kChallengeEvery) return;
  std::string token;
  try {
    const TPathToken random = NewPathToken();
    token.assign(random.begin(), random.end());
  } catch (const std::exception&) {
    return;  // no randomness, no challenge: the peer stays where it is listed
  }
  // A refused or failed send leaves last and sent untouched, so it doesn't use up the peer's one
  // challenge a second.
  if (!Send(channel, EPrivateKind::PathChallenge, token, from, now)) return;
  peer.last = now;
  // Dropping from the front keeps the deque oldest first, which the expiry loop above relies on.
  if (peer.sent.size() >= kMaxChallenges) peer.sent.pop_front();
  peer.sent.push_back({from, std::move(token), now});
}

void TPathCheck::Challenged(TPrivateChannel& channel, const std::string& token,
                            const TUdpEndpoint& from, TTime now) {
  Send(channel, EPrivateKind::PathResponse, token, from, now);
}

bool TPathCheck::Answered(const std::string& id, const std::string& token, const TUdpEndpoint& from,
                          TTime now) {
  const auto it = peers_.find(id);
  if (it == peers_.end()) return false;
  for (const TChallenge& c : it->second.sent) {
    // The lengths must match before the comparison below, which reads token.size() bytes from both
    // buffers.
    if (c.to != from || now - c.at >= kChallengeLife || c.token.size() != token.size()) continue;
    if (sodium_memcmp(c.token.data(), token.data(), token.size()) != 0) continue;
    // This destroys the deque being looped over, c included, so the return must follow at once. It
    // also makes a token count only once.
    peers_.erase(it);
    return true;
  }
  return false;
}
