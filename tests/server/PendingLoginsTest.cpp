// Connections without a login: who makes room first when they pile up (the silent longest), and the
// login deadline at its bound.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "Ipv4.h"
#include "PendingLogins.h"

namespace {

using namespace std::chrono_literals;
// Fixed start time, one hour past the clock's epoch. The tests pass each time in as kT0 plus an
// offset, so deadlines are checked to the millisecond without waiting.
const TTime kT0{std::chrono::hours(1)};
constexpr std::chrono::milliseconds kTimeout{5000};

// Each case runs on a fresh TPendingLogins: accept the connections, replay the bytes heard, forget
// the logins, then ask who should go first.
TEST(PendingLoginsTest, TheSilentLongestOfTheAddressHoldingTheMostMakesRoomFirst) {
  struct TAccept {
    TConnId conn;
    const char* address;
  };
  struct Case {
    const char* what;
    std::vector<TAccept> accepted;
    std::vector<TConnId> logged_in;
    std::optional<TConnId> heaviest;
    // Last and with a default, so that cases without early bytes can leave it out. The order
    // matters: when every connection has been heard from, the one heard first is named.
    std::vector<TConnId> heard = {};  // sent bytes, not a whole login, in this order
  };
  const std::vector<Case> cases = {
      {"nobody pending", {}, {}, std::nullopt},
      {"one address", {{1, "192.0.2.1"}, {2, "192.0.2.1"}}, {}, 1},
      {"the address holding more goes first though it came later",
       {{1, "192.0.2.1"}, {2, "192.0.2.2"}, {3, "192.0.2.2"}},
       {},
       2},
      {"among equals, the one holding the oldest connection",
       {{1, "192.0.2.2"}, {2, "192.0.2.1"}, {3, "192.0.2.1"}, {4, "192.0.2.2"}},
       {},
       1},
      {"a login leaves the count",
       {{1, "192.0.2.1"}, {2, "192.0.2.1"}, {3, "192.0.2.2"}},
       {1, 2},
       3},
      {"the oldest left logs in: the next of its address",
       {{1, "192.0.2.1"}, {2, "192.0.2.1"}},
       {1},
       2},
      {"everyone logged in", {{1, "192.0.2.1"}}, {1}, std::nullopt},
      {"one heard from goes behind the silent ones",
       {{1, "192.0.2.1"}, {2, "192.0.2.1"}, {3, "192.0.2.1"}},
       {},
       2,
       {1}},
      {"every one heard from: the one heard first",
       {{1, "192.0.2.1"}, {2, "192.0.2.1"}},
       {},
       2,
       {2, 1}},
      {"bytes leave the count as it was",
       {{1, "192.0.2.1"}, {2, "192.0.2.2"}, {3, "192.0.2.2"}},
       {},
       3,
       {2}},
      {"bytes from one that logged in change nothing",
       {{1, "192.0.2.1"}, {2, "192.0.2.1"}},
       {1},
       2,
       {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TPendingLogins pending(kTimeout);
    // All are added at the same kT0, so age within a case comes from the order of the Add calls,
    // not from the time passed.
    for (const TAccept& a : c.accepted) pending.Add(a.conn, Ip(a.address), kT0);
    for (const TConnId conn : c.heard) pending.Heard(conn);
    for (const TConnId conn : c.logged_in) pending.Forget(conn);
    EXPECT_EQ(pending.SilentLongestOfHeaviest(), c.heaviest);
    // Bytes heard must not alter the count. The subtraction holds because logged_in names accepted
    // connections, each once.
    EXPECT_EQ(pending.Count(), c.accepted.size() - c.logged_in.size());
  }
}

TEST(PendingLoginsTest, CountsAndSilentLongestPerAddress) {
  TPendingLogins pending(kTimeout);
  pending.Add(1, Ip("192.0.2.1"), kT0);
  pending.Add(2, Ip("192.0.2.2"), kT0);
  pending.Add(3, Ip("192.0.2.1"), kT0);
  EXPECT_EQ(pending.CountFrom(Ip("192.0.2.1")), 2u);
  EXPECT_EQ(pending.SilentLongestFrom(Ip("192.0.2.1")), 1u);
  pending.Forget(1);
  pending.Forget(1);  // a second time: nothing
  // Still 1, for connection 3: the repeated Forget must not take a second connection off the
  // address's count.
  EXPECT_EQ(pending.CountFrom(Ip("192.0.2.1")), 1u);
  EXPECT_EQ(pending.SilentLongestFrom(Ip("192.0.2.1")), 3u);
  EXPECT_EQ(pending.CountFrom(Ip("198.51.100.1")), 0u);
  // An address with nothing pending gives a count of 0 and no connection, rather than an error.
  EXPECT_EQ(pending.SilentLongestFrom(Ip("198.51.100.1")), std::nullopt);
  pending.Clear();
  EXPECT_EQ(pending.Count(), 0u);
  EXPECT_EQ(pending.NextDeadline(), std::nullopt);
}

// With a 5000 ms timeout the three deadlines fall 5000, 5001 and 5002 ms after kT0.
TEST(PendingLoginsTest, ADeadlineEndsAtItsBoundAndALoginCancelsIt) {
  TPendingLogins pending(kTimeout);
  pending.Add(1, Ip("192.0.2.1"), kT0);
  pending.Add(2, Ip("192.0.2.1"), kT0 + 1ms);
  pending.Add(3, Ip("192.0.2.2"), kT0 + 2ms);
  pending.Forget(2);  // logged in
  EXPECT_EQ(pending.NextDeadline(), kT0 + kTimeout);
  EXPECT_TRUE(pending.TakeExpired(kT0 + kTimeout - 1ms).empty());
  // The bound is inclusive: nothing expires at 4999 ms, connection 1 does at 5000 ms. TakeExpired
  // also removes what it returns, which the count below relies on.
  EXPECT_EQ(pending.TakeExpired(kT0 + kTimeout), std::vector<TConnId>{1});
  EXPECT_EQ(pending.Count(), 1u) << "an expired connection is no longer pending";
  // At 5002 ms the deadline of connection 2 (5001 ms) has passed as well, so its absence shows
  // that Forget cancelled it.
  EXPECT_EQ(pending.TakeExpired(kT0 + kTimeout + 2ms), std::vector<TConnId>{3})
      << "the one that logged in is not named";
  EXPECT_EQ(pending.Count(), 0u);
  EXPECT_EQ(pending.SilentLongestOfHeaviest(), std::nullopt);
}

}  // namespace
