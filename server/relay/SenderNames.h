// The user a relayed datagram names as its sender. Clients put their own id first in every
// datagram they send a peer: the punch "<id> : Noop Message", a message to one user
// "<id> Send Message : <text>", a message to all "<id>Send Message : <text>", and a private
// datagram "<id> 0x00 ..." (crypto/PrivateDatagram.h).
#pragma once

#include <string_view>

// The punch a client sends every listed user: its own id, then this.
inline constexpr std::string_view kPunchSuffix = " : Noop Message";

struct TSenderName {
  // Empty when the datagram names no id a login can hold.
  std::string_view id;
  bool punch = false;   // the datagram is a punch
  bool sealed = false;  // a private datagram: its relay MAC can prove the sender
};

// At most one reading, exact for every id a login accepts (1 to kUserIdMax bytes, no blank at
// either end): "Send Message : " has a single capital S, so it starts at most once within the
// first kUserIdMax + 1 bytes, and the byte before it is a blank (to one: the id ends before
// it) or not (to all: the id ends with it). A punch of such an id is at most 25 bytes and
// cannot also read as a message.
TSenderName SenderNameOf(std::string_view data);
