// What a receiver holds of its peer's numbered messages, as an acknowledgement carries it:
//
//   upto (8, LE) | held (kAckWindow bits: bit i of byte i / 8 is number upto + 1 + i)
//   | skipped numbers (8 each, LE, to the end)
//
// Every number up to `upto` is settled at the receiver: shown, or given up after a gap wait.
// Those given up are listed in `skipped` for as long as the sender may still wait on them (from
// its floor on), so that a number the ack passes and does not list was shown.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// How many numbers past its floor a sender may have unsettled, and so how far past `upto` a
// receiver holds messages. 128 messages is six seconds of a chat at 20 a second each way, far
// more than a round trip and a gap wait; at the longest text (8 KiB) a peer's unsettled
// messages stay within 1 MiB on either side.
inline constexpr std::size_t kAckWindow = 128;
// The receiver lists at most this many skipped numbers. A sender has no more than kAckWindow
// unsettled, so a list from its floor on never needs more; only a sender that lies about its
// floor could have the receiver skip more, and then the lowest go first.
inline constexpr std::size_t kMaxSkipped = kAckWindow;

struct TAckBlock {
  std::uint64_t upto = 0;
  std::bitset<kAckWindow> held;
  std::vector<std::uint64_t> skipped;  // ascending
};

std::string EncodeAck(const TAckBlock& ack);
// Nothing when the body is no acknowledgement: too short, a partial number, too many skipped.
std::optional<TAckBlock> DecodeAck(std::string_view body);
