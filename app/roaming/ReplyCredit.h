// What the client may send an endpoint at someone else's word (replies, early resends, path
// checks): at most kReplyFactor times the bytes that endpoint's opened datagrams brought, so no
// peer and no forged source can make us send much more than it sent. Own sends (a message's
// first send, the probe resend on its timer, punches, hellos, keepalives) are not paid from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>

#include "DatagramSocket.h"

// QUIC's limit towards an address it has not validated: a reply may be a little larger than
// what asked for it (a challenge is longer than a short hello), and three times leaves an
// attacker no gain worth a forged source.
inline constexpr std::size_t kReplyFactor = 3;
// Endpoints counted at once: only endpoints whose datagrams opened are counted, so only key
// holders add some; past the bound the oldest is forgotten, which only loses its credit.
inline constexpr std::size_t kMaxCreditEndpoints = 1024;

class TReplyCredit {
 public:
  // Bytes of an opened datagram from `from`.
  void Received(const TUdpEndpoint& from, std::size_t bytes);
  // True, and counted as sent, when `bytes` more stay within kReplyFactor times what came.
  bool Take(const TUdpEndpoint& to, std::size_t bytes);
  // What may still be sent to `to`.
  std::size_t Left(const TUdpEndpoint& to) const;
  void Clear();

 private:
  struct TCount {
    std::uint64_t received = 0;
    std::uint64_t sent = 0;
  };
  std::unordered_map<std::uint64_t, TCount> counts_;
  std::deque<std::uint64_t> order_;  // first heard first
};
