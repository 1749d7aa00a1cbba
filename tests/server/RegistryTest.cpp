// The registry: logins, registrations, leaves and the exact bytes of the set they produce.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "Ipv4.h"
#include "Registry.h"

namespace {

using namespace std::chrono_literals;

// Two source addresses: a registration counts only if it comes from the address its user logged in
// from.
const std::uint32_t kHome = Ip("127.0.0.1");
const std::uint32_t kOther = Ip("10.0.0.7");
const TTime kT0{std::chrono::hours(1)};

// Alice registers before bob, yet bob comes first in the set because he logged in first. Carol
// holds a login but no endpoint and is left out.
TEST(RegistryTest, SetListsRegisteredUsersInLoginOrderWithTheirSourceEndpoints) {
  TRegistry r;
  ASSERT_EQ(r.Login(20, "bob", kOther), ELogin::Accepted);
  ASSERT_EQ(r.Login(21, "carol", kHome), ELogin::Accepted);  // never registers
  ASSERT_EQ(r.Login(22, "alice", kHome), ELogin::Accepted);
  EXPECT_FALSE(r.TakeChanged()) << "a login alone lists nobody";
  EXPECT_EQ(r.SetText(), "");

  EXPECT_EQ(r.Register("alice", {kHome, 22015}, kT0), ERegistration::NewEndpoint);
  EXPECT_EQ(r.Register("bob", {kOther, 40112}, kT0), ERegistration::NewEndpoint);
  EXPECT_TRUE(r.TakeChanged());
  // TakeChanged reports the change and clears it, so two registrations in a row give one true and
  // then false.
  EXPECT_FALSE(r.TakeChanged());
  // Each user takes three lines, id, dotted address and port, and each line ends in CR LF, the
  // last one too.
  EXPECT_EQ(r.SetText(), "bob\r\n10.0.0.7\r\n40112\r\nalice\r\n127.0.0.1\r\n22015\r\n");
  EXPECT_EQ(r.Listed(), (std::vector<TConnId>{20, 22}));
}

TEST(RegistryTest, RegistrationOutcomes) {
  struct Case {
    const char* what;
    std::string id;
    TEndpoint from;
    ERegistration outcome;
    bool changed;
    // The set's text after the case. An outcome that rejects the registration must leave the old
    // endpoint listed.
    const char* set;
  };
  // alice logged in from 127.0.0.1 and registered from port 5000 one change window before each
  // case: a change is taken again exactly when the window ends.
  const std::vector<Case> cases = {
      {"same endpoint again",
       "alice",
       {kHome, 5000},
       ERegistration::SameEndpoint,
       false,
       "alice\r\n127.0.0.1\r\n5000\r\n"},
      {"new port",
       "alice",
       {kHome, 5001},
       ERegistration::NewEndpoint,
       true,
       "alice\r\n127.0.0.1\r\n5001\r\n"},
      {"other address",
       "alice",
       {kOther, 5000},
       ERegistration::AddressMismatch,
       false,
       "alice\r\n127.0.0.1\r\n5000\r\n"},
      {"unknown id",
       "bob",
       {kHome, 6000},
       ERegistration::UnknownId,
       false,
       "alice\r\n127.0.0.1\r\n5000\r\n"},
      {"id in other case",
       "ALICE",
       {kHome, 6000},
       ERegistration::UnknownId,
       false,
       "alice\r\n127.0.0.1\r\n5000\r\n"},
      {"empty id",
       "",
       {kHome, 6000},
       ERegistration::UnknownId,
       false,
       "alice\r\n127.0.0.1\r\n5000\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TRegistry r;
    ASSERT_EQ(r.Login(16, "alice", kHome), ELogin::Accepted);
    ASSERT_EQ(r.Register("alice", {kHome, 5000}, kT0), ERegistration::NewEndpoint);
    // Takes the change made by the setup, so that the check below sees only what the case itself
    // changed.
    ASSERT_TRUE(r.TakeChanged());
    // Once the endpoint has been quiet long enough not to count as in use.
    EXPECT_EQ(r.Register(c.id, c.from, kT0 + kEndpointInUseWindow), c.outcome);
    EXPECT_EQ(r.TakeChanged(), c.changed);
    EXPECT_EQ(r.SetText(), c.set);
  }
}

// Connection 17 tries each bad id while 16 holds alice with a registered endpoint. The refusal
// must neither disturb 16 nor leave anything behind for 17.
TEST(RegistryTest, RefusedLoginsLeaveTheHolderOfTheIdInPlace) {
  // Control characters are refused because the set is plain lines: an id containing CR LF would
  // add lines of its own. The ids with a zero byte need an explicit length, since a bare literal
  // would end there and "a\0b" would become "a".
  const std::vector<std::pair<std::string, ELogin>> cases = {
      {"", ELogin::EmptyId},
      {"alice", ELogin::IdInUse},
      {std::string("ev\r\n1.2.3.4", 10), ELogin::ControlCharInId},
      {std::string("a\0b", 3), ELogin::ControlCharInId},
      {"tab\there", ELogin::ControlCharInId},
      // The relay names "V Send Message : ..." as V's; "V " would take it.
      {"V ", ELogin::BlankAtEnd},
      {" V", ELogin::BlankAtEnd},
      {" ", ELogin::BlankAtEnd},
      {"alice    ", ELogin::BlankAtEnd},
      {std::string("V\0", 2), ELogin::ControlCharInId},
  };
  for (const auto& [id, outcome] : cases) {
    SCOPED_TRACE(id);
    TRegistry r;
    ASSERT_EQ(r.Login(16, "alice", kHome), ELogin::Accepted);
    ASSERT_EQ(r.Register("alice", {kHome, 5000}, kT0), ERegistration::NewEndpoint);
    EXPECT_EQ(r.Login(17, id, kOther), outcome);
    EXPECT_EQ(r.Leave(17), std::nullopt) << "the refused connection holds nothing";
    // SameEndpoint, not NewEndpoint: alice's registration survived the refused login.
    EXPECT_EQ(r.Register("alice", {kHome, 5000}, kT0), ERegistration::SameEndpoint);
    EXPECT_EQ(r.Listed(), std::vector<TConnId>{16});
  }
  TRegistry r;
  EXPECT_EQ(r.Login(16, "V V", kHome), ELogin::Accepted) << "a blank inside is an id's own";
  EXPECT_EQ(r.Login(17, "~", kHome), ELogin::Accepted) << "the bytes above 0x20 are allowed";
}

TEST(RegistryTest, LeaveChangesTheSetOnlyForAListedUserAndFreesTheId) {
  TRegistry r;
  ASSERT_EQ(r.Login(16, "alice", kHome), ELogin::Accepted);
  ASSERT_EQ(r.Login(17, "bob", kHome), ELogin::Accepted);
  ASSERT_EQ(r.Register("alice", {kHome, 5000}, kT0), ERegistration::NewEndpoint);
  ASSERT_TRUE(r.TakeChanged());

  // Leave returns the id it freed even for a user who never registered. Only the set is
  // unaffected.
  EXPECT_EQ(r.Leave(17), "bob");
  EXPECT_FALSE(r.TakeChanged()) << "bob was not listed";
  EXPECT_EQ(r.Leave(16), "alice");
  EXPECT_TRUE(r.TakeChanged());
  EXPECT_EQ(r.SetText(), "");
  EXPECT_TRUE(r.Listed().empty());
  EXPECT_EQ(r.Leave(16), std::nullopt);

  EXPECT_EQ(r.Login(18, "alice", kOther), ELogin::Accepted) << "the id is free again";
  EXPECT_EQ(r.Register("alice", {kHome, 5000}, kT0), ERegistration::AddressMismatch)
      << "the new login's address counts, not the old one's";
}

// A registration from another port while the current endpoint is in use opens a claim. The user is
// asked by command 16 on its own connection, several times over kWait. An answer from the endpoint
// in use refuses the claim at once. Otherwise it is taken at the end if it was seen again, and
// dropped if not.
TEST(RegistryTest,
     AClaimIsAskedAboutSeveralTimesAndTakenOnlyWhenNoAnswerComesFromTheEndpointInUse) {
  // kWindow is the least time between two changes of an endpoint, kWait the length of a claim's
  // check. The asks are spread evenly over kWait: with three checks they fall at 0, 1000 and 2000
  // ms.
  constexpr std::chrono::milliseconds kWindow{10000}, kWait{3000};
  constexpr std::chrono::milliseconds kStep{kWait / kClaimChecks};
  const std::chrono::milliseconds ms{1};
  const TEndpoint home{kHome, 5000}, claim{kHome, 5001}, third{kHome, 5002};
  // Where the answer to a command 16 is registered from. kLost means that no registration arrives
  // for that ask.
  enum EAnswer { kLost, kFromHome, kFromClaim };
  struct Case {
    const char* what;
    std::chrono::milliseconds at;  // of the claim
    std::vector<EAnswer> answers;  // the user's answer to each command 16, in turn
    bool stranger_resends;         // the claim is sent again every 500 ms
    bool third_port;               // another port claims between the first answers
    // Both refused and moved are false when a claim simply lapses: nobody contradicted it, but
    // nothing came from its port again either.
    bool refused;
    bool moved;
  };
  // In the second case the asks at t0 and one step later go unanswered and the third is answered
  // from home, 10 ms after two steps. That single contradiction outweighs all the stranger's
  // resends.
  const std::vector<Case> cases = {
      {"every answer from the claim: its router moved it",
       11000ms,
       {kFromClaim, kFromClaim, kFromClaim},
       false,
       false,
       false,
       true},
      {"the user's answers lost but the last: a stranger's claim is refused",
       11000ms,
       {kLost, kLost, kFromHome},
       true,
       false,
       true,
       false},
      {"the first answer contradicts: refused at once, not asked again",
       11000ms,
       {kFromHome},
       true,
       false,
       true,
       false},
      {"every answer lost and nobody claims again",
       11000ms,
       {kLost, kLost, kLost},
       false,
       false,
       false,
       false},
      {"every answer lost while a stranger resends: taken (1 in 1,000 at 10 % loss)",
       11000ms,
       {kLost, kLost, kLost},
       true,
       false,
       false,
       true},
      {"only the latest claim can be the answer",
       11000ms,
       {kFromClaim, kFromClaim, kFromClaim},
       false,
       true,
       false,
       true},
      {"moved within the change limit: taken when it ends",
       1000ms,
       {kFromClaim, kFromClaim, kFromClaim},
       false,
       false,
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TRegistry r(kWindow, kWait);
    ASSERT_EQ(r.Login(16, "alice", kHome), ELogin::Accepted);
    ASSERT_EQ(r.Register("alice", home, kT0), ERegistration::NewEndpoint);
    ASSERT_TRUE(r.TakeChanged());
    // Home was registered at kT0, so a claim at 11000 ms lies outside the 10000 ms change window
    // and one at 1000 ms lies inside it. In both cases home still counts as in use, hence
    // Challenged.
    const TTime t0 = kT0 + c.at;
    TConnId conn = 0;
    TEndpoint in_use;
    // With Challenged, the out-parameters give the connection to ask and the endpoint the claim
    // wants to replace.
    ASSERT_EQ(r.Register("alice", claim, t0, &conn, &in_use), ERegistration::Challenged);
    EXPECT_EQ(conn, 16u) << "command 16 goes to the user's own connection";
    EXPECT_EQ(in_use, home);
    // The loop's clock, a millisecond at a time: command 16 at t0 (with Challenged) and at each
    // check the registry yields, each answered 10 ms later as the case says.
    std::vector<TTime> asked = {t0};
    bool refused = false;
    std::vector<TClaimEnd> ends;
    for (TTime t = t0; t <= t0 + kWait; t += ms) {
      // The first ask comes with Challenged itself, so nothing may be yielded at t0. A duplicate
      // there would break the comparison of the asked times below.
      for (const TConnId id : r.TakeClaimChecks(t)) {
        EXPECT_EQ(id, 16u);
        asked.push_back(t);
      }
      // The i-th answer belongs to the i-th ask. Comparing for exactly 10 ms later makes each
      // answer arrive once, although the list is walked every millisecond.
      for (std::size_t i = 0; i < asked.size() && i < c.answers.size(); ++i) {
        if (t != asked[i] + 10ms || c.answers[i] == kLost) continue;
        TEndpoint refused_claim;
        // The last out-parameter depends on the outcome: here, with ClaimRefused, it holds the
        // refused claim, whereas with Challenged it holds the endpoint in use.
        const ERegistration o = r.Register("alice", c.answers[i] == kFromHome ? home : claim, t,
                                           nullptr, &refused_claim);
        if (c.answers[i] == kFromHome && !refused) {
          EXPECT_EQ(o, ERegistration::ClaimRefused);
          EXPECT_EQ(refused_claim, claim);
          refused = true;
        } else if (c.answers[i] == kFromClaim) {
          EXPECT_EQ(o, ERegistration::Claimed);
        }
      }
      // Resends come at 250, 750, 1250 ms and so on. They yield Claimed after a refusal too,
      // because the refused claim is still held, and they never bring a new challenge.
      if (c.stranger_resends && (t - t0) % 500ms == 250ms) {
        EXPECT_EQ(r.Register("alice", claim, t), ERegistration::Claimed);
      }
      // The third port replaces the claim after its first answer. The next answer from the claim's
      // port replaces the third port in turn, so the endpoint moves to the claim in the end.
      if (c.third_port && t == t0 + 500ms) {
        EXPECT_EQ(r.Register("alice", third, t), ERegistration::Claimed);
      }
      // The last millisecond is left out because TakeClaimEnds removes what it returns. Called
      // here at the bound, it would consume the end that is examined after the loop.
      if (t < t0 + kWait) {
        EXPECT_FALSE(r.TakeChanged()) << "nothing moves before the check ends";
        EXPECT_TRUE(r.TakeClaimEnds(t).empty());
      }
    }
    ends = r.TakeClaimEnds(t0 + kWait);
    EXPECT_EQ(refused, c.refused);
    if (c.refused) {
      EXPECT_EQ(asked.size(), c.answers.size()) << "asked until the endpoint in use answered";
      EXPECT_TRUE(ends.empty()) << "a refusal is reported once, when the answer comes";
    } else {
      EXPECT_EQ(asked, (std::vector<TTime>{t0, t0 + kStep, t0 + 2 * kStep}));
      ASSERT_EQ(ends.size(), 1u);
      EXPECT_EQ(ends[0].moved, c.moved);
      // kept names the endpoint that was in use when the claim came, whether or not the claim was
      // then taken.
      EXPECT_EQ(ends[0].kept, home);
    }
    r.TakeDeferred(t0 + kWait);
    // A claim that succeeds may still have to wait for the change window. Made at 1000 ms, its
    // check ends at 4000 ms, before 10000, so the move is deferred; made at 11000 ms, it ends at
    // 14000 ms and the move is immediate.
    const bool deferred = c.moved && t0 + kWait < kT0 + kWindow;
    EXPECT_EQ(r.EndpointOf("alice"), c.moved && !deferred ? claim : home);
    if (c.third_port) {
      EXPECT_EQ(r.Register("alice", third, t0 + kWait + 1ms), ERegistration::Challenged)
          << "the third port's claim gave way to the later answers from the claim";
    }
    if (deferred) {
      // The deferred move is due exactly when the window that began with the registration at kT0
      // ends, not a full window after the check.
      EXPECT_EQ(r.NextDeferred(), kT0 + kWindow);
      r.TakeDeferred(kT0 + kWindow);
      EXPECT_EQ(r.EndpointOf("alice"), claim);
    }
  }
}

TEST(RegistryTest, ARefusedClaimHoldsTheEndpointAgainstClaimsUntilTheHoldEnds) {
  constexpr std::chrono::milliseconds kWait{3000};
  const TEndpoint home{kHome, 5000}, claim{kHome, 5001};
  // A change window of zero, so that only the claim's own rules can hold the endpoint in place.
  TRegistry r(std::chrono::milliseconds(0), kWait);
  ASSERT_EQ(r.Login(16, "alice", kHome), ELogin::Accepted);
  ASSERT_EQ(r.Register("alice", home, kT0), ERegistration::NewEndpoint);
  ASSERT_EQ(r.Register("alice", claim, kT0 + 1s), ERegistration::Challenged);
  // The user answers from home 10 ms after the challenge. This refuses the claim and starts the
  // hold, which is measured from this moment.
  ASSERT_EQ(r.Register("alice", home, kT0 + 1s + 10ms), ERegistration::ClaimRefused);
  const TTime refused_at = kT0 + 1s + 10ms;
  EXPECT_EQ(r.NextClaimCheck(), std::nullopt) << "not asked again";
  // The stranger keeps claiming, from its port and others: nothing is asked, nothing moves.
  for (const TEndpoint e : {claim, TEndpoint{kHome, 5002}})
    EXPECT_EQ(r.Register("alice", e, refused_at + kClaimRefusedHold - 1ms), ERegistration::Claimed);
  EXPECT_EQ(r.Register("alice", home, refused_at + 5s), ERegistration::SameEndpoint)
      << "the user's re-registration during the hold refuses nothing more";
  EXPECT_TRUE(r.TakeClaimEnds(refused_at + kClaimRefusedHold - 1ms).empty());
  // The end of the hold is announced through NextClaimEnd, as a check's end is, so the same timer
  // serves both.
  EXPECT_EQ(r.NextClaimEnd(), refused_at + kClaimRefusedHold);
  // No end is reported, since ClaimRefused already told the caller the outcome.
  EXPECT_TRUE(r.TakeClaimEnds(refused_at + kClaimRefusedHold).empty()) << "ends silently";
  // At the bound the hold is over, and the same port can open a new claim and have the user asked
  // again.
  EXPECT_EQ(r.Register("alice", claim, refused_at + kClaimRefusedHold), ERegistration::Challenged);
  EXPECT_EQ(r.EndpointOf("alice"), home);
}

// MayHint says whether a datagram from an unexpected port is reason to send the user a command 16.
// It does not move the endpoint; only a registration can open a claim.
TEST(RegistryTest, ADatagramFromAnotherPortAsksTheUserAtOncePerIntervalAtMost) {
  const TEndpoint home{kHome, 5000}, moved{kHome, 5001};
  TRegistry r(std::chrono::milliseconds(0), kDefaultClaimWait);
  ASSERT_EQ(r.Login(16, "alice", kHome), ELogin::Accepted);
  EXPECT_FALSE(r.MayHint(16, moved, kT0)) << "not listed yet";
  ASSERT_EQ(r.Register("alice", home, kT0), ERegistration::NewEndpoint);
  EXPECT_FALSE(r.MayHint(16, home, kT0)) << "its own endpoint";
  EXPECT_FALSE(r.MayHint(16, {kOther, 5001}, kT0)) << "another address";
  EXPECT_FALSE(r.MayHint(17, moved, kT0)) << "nobody";
  EXPECT_TRUE(r.MayHint(16, moved, kT0));
  EXPECT_FALSE(r.MayHint(16, moved, kT0 + kClaimHintInterval - 1ms));
  // The interval counts from the last hint that was allowed. The attempt refused 1 ms earlier does
  // not start it anew, or steady traffic could hold hints off for good.
  EXPECT_TRUE(r.MayHint(16, moved, kT0 + kClaimHintInterval));
  // The answer from the new port opens the claim, whose own checks ask from then on.
  ASSERT_EQ(r.Register("alice", moved, kT0 + kClaimHintInterval + 10ms), ERegistration::Challenged);
  // Two full intervals after the last hint, so the rate limit alone would allow another. The open
  // claim is what prevents it.
  EXPECT_FALSE(r.MayHint(16, moved, kT0 + 3 * kClaimHintInterval)) << "while it is checked";
}

TEST(RegistryTest, AQuietEndpointMovesAtOnceAndALeaveEndsItsCheck) {
  TRegistry r;
  ASSERT_EQ(r.Login(16, "alice", kHome), ELogin::Accepted);
  ASSERT_EQ(r.Register("alice", {kHome, 5000}, kT0), ERegistration::NewEndpoint);
  // The re-registration every 15 s keeps it in use.
  EXPECT_EQ(r.Register("alice", {kHome, 5000}, kT0 + 15s), ERegistration::SameEndpoint);
  // The in-use window runs from the latest registration, at 15 s, not from the first. One
  // millisecond before it ends, a new port is still challenged.
  EXPECT_EQ(r.Register("alice", {kHome, 5001}, kT0 + 15s + kEndpointInUseWindow - 1ms),
            ERegistration::Challenged);
  EXPECT_EQ(r.Leave(16), "alice");
  // The user left with a check open. The check must go with the login, so that no end is due for a
  // connection that is gone.
  EXPECT_EQ(r.NextClaimEnd(), std::nullopt);

  ASSERT_EQ(r.Login(17, "alice", kHome), ELogin::Accepted);
  ASSERT_EQ(r.Register("alice", {kHome, 5000}, kT0), ERegistration::NewEndpoint);
  // Exactly at the window's end the old endpoint no longer counts as in use, and the new port is
  // accepted without asking the user.
  EXPECT_EQ(r.Register("alice", {kHome, 5001}, kT0 + kEndpointInUseWindow),
            ERegistration::NewEndpoint)
      << "quiet for the whole window: the router moved it";
}

TEST(RegistryTest, UserAnsweringFromPortAfterPortChangesTheSetOncePerWindowAtMost) {
  // A registration from a new port every 10 ms for a minute, each answered from the same port,
  // with the server's loop ending checks and taking deferred endpoints after each: the set
  // changes at the first registration and then at most once per change window or check.
  constexpr std::chrono::milliseconds kStep{10};
  constexpr std::chrono::milliseconds kRun{60000};
  // One window of 10000 ms and a shorter one of 1000 ms, because the change window and the length
  // of a check each limit how often the set can change.
  for (const std::chrono::milliseconds window :
       {std::chrono::milliseconds(10000), std::chrono::milliseconds(1000)}) {
    SCOPED_TRACE(window.count());
    TRegistry r(window);
    ASSERT_EQ(r.Login(16, "flap", kHome), ELogin::Accepted);
    std::uint16_t port = 1024;
    int changes = 0;
    // There are 6001 steps, one port each, from 1024 to 7024, which stays well within 16 bits.
    for (auto t = std::chrono::milliseconds(0); t <= kRun; t += kStep) {
      r.Register("flap", {kHome, port}, kT0 + t);
      // The answer to the claim just made, 1 ms later from the same port. The increment comes
      // after it, so the next step claims from a port not used before.
      r.Register("flap", {kHome, port++}, kT0 + t + 1ms);
      // Ends are taken before deferred endpoints, and both before TakeChanged, so a move made in
      // this step is counted in this step.
      r.TakeClaimEnds(kT0 + t + 1ms);
      r.TakeDeferred(kT0 + t + 1ms);
      if (r.TakeChanged()) ++changes;
    }
    // The first registration is one change, so at least one later move is required. Without this
    // lower bound, a registry that never moved the user would pass.
    EXPECT_GE(changes, 2) << "a user that answers from its new port does move";
    // The slower of the two limits applies, plus one for the first registration. If the check is
    // no longer than 10000 ms, that window allows 60000 / 10000 + 1 = 7 changes.
    EXPECT_LE(changes, kRun / std::max(window, kDefaultClaimWait) + 1);
  }
}

}  // namespace
