// Which counters of one direction were already opened: a datagram is taken once, late ones
// within a window of the newest, none older.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>

// As in WireGuard: 2,048 counters cover any reordering a real path produces at chat rates
// (seconds of datagrams even at hundreds a second), for 256 bytes per peer. A datagram this far
// behind the newest one opened is refused even if it was never seen, since no record of it is
// kept.
inline constexpr std::uint64_t kReplayWindow = 2048;

class TReplayWindow {
 public:
  enum class ECheck {
    Fresh,     // never accepted and within the window (or newer than everything)
    Replayed,  // accepted already
    TooOld,    // kReplayWindow or more behind the newest accepted: not remembered
  };

  ECheck Check(std::uint64_t counter) const;
  // Records a counter that Check found Fresh, once its datagram has been authenticated: a forged
  // datagram must never move the window.
  void Accept(std::uint64_t counter);

 private:
  bool any_ = false;  // nothing accepted yet: every counter is fresh
  std::uint64_t newest_ = 0;
  // Bit counter % kReplayWindow for each counter newest_ - kReplayWindow + 1 .. newest_: those
  // counters fall on distinct bits, and a bit is cleared as the window moves past its old one.
  std::bitset<kReplayWindow> seen_;
};
