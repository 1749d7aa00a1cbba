/*
 * Checks a pacer that limits sends to relay addresses by datagram count and by bytes, with a burst
 * of each, and lets other sends pass. Take asks to send now and spends budget when it says yes;
 * Charge spends it for a send that goes out regardless. Times are passed in, so nothing sleeps.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>

#include "RelayBucketModel.h"
#include "RelayPacer.h"

namespace {

using namespace std::chrono_literals;
using TTime = TRelayPacer::TTime;

constexpr TTime kStart = TTime() + 1h;
const TUdpEndpoint kRelay{0x7f000001, 40000};
const TUdpEndpoint kDirect{0x7f000002, 40000};

TRelayPacer Pacer() {
  // Only the address decides, so a relay is paced on whatever port it is reached.
  return TRelayPacer([](const TUdpEndpoint& to) { return to.Address == kRelay.Address; });
}

using TRelayBucket = TRelayBucketModel<TTime>;

TEST(RelayPacer, ABurstThenThePace) {
  TRelayPacer pacer = Pacer();
  for (std::int64_t k = 0; k < kRelayPace.datagram_burst; ++k)
    ASSERT_TRUE(pacer.Take(kRelay, 100, kStart)) << k;
  EXPECT_FALSE(pacer.Take(kRelay, 100, kStart));
  // Refused sends must cost nothing: one datagram's share comes back after one interval, 10 ms if
  // the rate were 100 a second, and not 1ns sooner.
  EXPECT_FALSE(pacer.Take(
      kRelay, 100, kStart + std::chrono::nanoseconds(1s) / kRelayPace.datagrams_per_second - 1ns));
  EXPECT_TRUE(pacer.Take(kRelay, 100,
                         kStart + std::chrono::nanoseconds(1s) / kRelayPace.datagrams_per_second));
  // Direct peers are never held back.
  for (int k = 0; k < 1000; ++k) EXPECT_TRUE(pacer.Take(kDirect, 100, kStart));
}

TEST(RelayPacer, LargeDatagramsAreBoundByTheirBytes) {
  TRelayPacer pacer = Pacer();
  constexpr std::size_t kSize = 10000;
  // Rounded down: a burst of 25000 bytes would give 2 and leave 5000. The last check needs such a
  // remainder, and fit below the datagram burst.
  const auto fit = static_cast<int>(kRelayPace.byte_burst / static_cast<std::int64_t>(kSize));
  for (int k = 0; k < fit; ++k) ASSERT_TRUE(pacer.Take(kRelay, kSize, kStart)) << k;
  EXPECT_FALSE(pacer.Take(kRelay, kSize, kStart));
  EXPECT_TRUE(pacer.Take(kRelay, 1, kStart)) << "what bytes are left still fit a small one";
}

// A backlog offered every millisecond for ten seconds, beside unpaced keepalives: the relay
// forwards every datagram the pacer lets go.
TEST(RelayPacer, WhatItLetsGoTheRelayForwards) {
  for (const std::size_t size : {std::size_t{100}, std::size_t{2000}, std::size_t{8000}}) {
    TRelayPacer pacer = Pacer();
    TRelayBucket relay;
    int sent = 0;
    for (auto t = kStart; t < kStart + 10s; t += 1ms) {
      if ((t - kStart) % 1s == 0ms) {
        pacer.Charge(kRelay, 60, t);
        ASSERT_TRUE(relay.Forwards(60, t)) << "a keepalive, size " << size;
      }
      if (!pacer.Take(kRelay, size, t)) continue;
      ++sent;
      ASSERT_TRUE(relay.Forwards(size, t)) << "size " << size << " after " << sent;
    }
    // At least half the tighter limit over ten seconds: with 100 datagrams and 100000 bytes a
    // second, size 2000 allows 50 a second, so more than 250 must go.
    EXPECT_GT(sent, 10 *
                        std::min<std::int64_t>(
                            kRelayPace.datagrams_per_second,
                            kRelayPace.bytes_per_second / static_cast<std::int64_t>(size)) /
                        2)
        << "the backlog moves on, size " << size;
  }
}

TEST(RelayPacer, ChargedSendsAndAPauseHoldPacedOnesBack) {
  TRelayPacer pacer = Pacer();
  for (std::int64_t k = 0; k < kRelayPace.datagram_burst; ++k) pacer.Charge(kRelay, 10, kStart);
  EXPECT_FALSE(pacer.Take(kRelay, 10, kStart));
  EXPECT_TRUE(pacer.Take(kRelay, 10,
                         kStart + std::chrono::nanoseconds(1s) / kRelayPace.datagrams_per_second));

  pacer.SetPaused(true);
  // An hour on, the budget has refilled, so only the pause can refuse this.
  EXPECT_FALSE(pacer.Take(kRelay, 10, kStart + 1h));
  EXPECT_TRUE(pacer.Take(kDirect, 10, kStart + 1h));
  pacer.SetPaused(false);
  EXPECT_TRUE(pacer.Take(kRelay, 10, kStart + 1h));
}

}  // namespace
