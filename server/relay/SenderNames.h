// The user a relayed datagram names as its sender. Clients put their own id first in every
// datagram they send a peer: the punch "<id> : Noop Message", a message to one user
// "<id> Send Message : <text>" and a message to all "<id>Send Message : <text>".
#pragma once

#include <cstddef>
#include <string_view>

// The punch a client sends every listed user: its own id, then this.
inline constexpr std::string_view kPunchSuffix = " : Noop Message";

struct TSenderNames {
  // Candidate ids, longest first: an id that is a prefix of a longer one ("ann" and "ann b")
  // must not take the longer one's datagrams. At most two per position of "Send Message : "
  // within the first 11 bytes, plus the punch.
  static constexpr std::size_t kMax = 24;
  std::string_view ids[kMax];
  std::size_t count = 0;
  bool punch = false;  // the datagram is a punch (then ids holds its one id)
};

TSenderNames NamedSenders(std::string_view data);
