// What the log says about claimed endpoints: which lines are written and which summed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ClaimLog.h"
#include "Ipv4.h"

namespace {

// Builds a table with one row per log call, giving the exact text and the summed flag expected,
// and checks the rows in a single loop. The refusals go through one shared log, which remembers by
// connection id who was already refused, while the challenge and the ending are static calls that
// use no log object. Both endpoints have the same address and differ in port.
const TEndpoint kInUse{Ip("100.64.7.7"), 40000};
const TEndpoint kClaim{Ip("100.64.7.7"), 40001};

TEST(ClaimLogTest, OnlyAMoveAndEachUsersFirstRefusalAreWrittenInFull) {
  TClaimLog log;
  struct Case {
    const char* what;
    TClaimLine line;
    std::string text;
    bool summed;
  };
  // A braced list is evaluated left to right, so the refusals reach the log in row order while the
  // table is built. Moving a row can change which refusal of id 1 counts as the first.
  const std::vector<Case> cases = {
      {"challenge", TClaimLog::Challenged("alice", kClaim, kInUse),
       "registration \"alice\" at 100.64.7.7:40001 while 100.64.7.7:40000 is in use: asked "
       "over its connection",
       true},
      {"first refusal", log.Refused(1, "alice", kInUse, kClaim),
       "two endpoints claim \"alice\": kept 100.64.7.7:40000 (in use, confirmed over its "
       "connection), refused 100.64.7.7:40001",
       false},
      {"second refusal of that user", log.Refused(1, "alice", kInUse, kClaim),
       "two endpoints claim \"alice\": kept 100.64.7.7:40000 (in use, confirmed over its "
       "connection), refused 100.64.7.7:40001",
       true},
      {"another user's first refusal", log.Refused(2, "bob", kInUse, kClaim),
       "two endpoints claim \"bob\": kept 100.64.7.7:40000 (in use, confirmed over its "
       "connection), refused 100.64.7.7:40001",
       false},
      {"moved", TClaimLog::Ended({1, "alice", kInUse, kClaim, true}),
       "registration \"alice\" at 100.64.7.7:40001 (moved from 100.64.7.7:40000, confirmed over "
       "its connection)",
       false},
      {"not confirmed", TClaimLog::Ended({1, "alice", kInUse, kClaim, false}),
       "registration \"alice\" at 100.64.7.7:40001 not confirmed over its connection; stays at "
       "100.64.7.7:40000",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.line.text, c.text);
    EXPECT_EQ(c.line.summed, c.summed);
    if (c.summed) {
      EXPECT_FALSE(c.line.kind.empty()) << "summed under a kind";
    }
  }
  // A user who left and whose connection id came back is new again.
  log.Forget(1);
  // Id 1 was already refused twice in the table, so without the Forget this line would come back
  // summed, like the second refusal there.
  EXPECT_FALSE(log.Refused(1, "alice", kInUse, kClaim).summed);
}

}  // namespace
