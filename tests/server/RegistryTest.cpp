// The registry: logins, registrations, leaves and the exact bytes of the set they produce.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "Registry.h"

namespace {

std::uint32_t Ip(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

const std::uint32_t kHome = Ip("127.0.0.1");
const std::uint32_t kOther = Ip("10.0.0.7");
const TTime kT0{std::chrono::hours(1)};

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
  EXPECT_FALSE(r.TakeChanged());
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
    ASSERT_TRUE(r.TakeChanged());
    EXPECT_EQ(r.Register(c.id, c.from, kT0 + kDefaultEndpointChangeWindow), c.outcome);
    EXPECT_EQ(r.TakeChanged(), c.changed);
    EXPECT_EQ(r.SetText(), c.set);
  }
}

TEST(RegistryTest, RefusedLoginsLeaveTheHolderOfTheIdInPlace) {
  const std::vector<std::pair<std::string, ELogin>> cases = {
      {"", ELogin::EmptyId},
      {"alice", ELogin::IdInUse},
      {std::string("ev\r\n1.2.3.4", 10), ELogin::ControlCharInId},
      {std::string("a\0b", 3), ELogin::ControlCharInId},
      {"tab\there", ELogin::ControlCharInId},
  };
  for (const auto& [id, outcome] : cases) {
    SCOPED_TRACE(id);
    TRegistry r;
    ASSERT_EQ(r.Login(16, "alice", kHome), ELogin::Accepted);
    ASSERT_EQ(r.Register("alice", {kHome, 5000}, kT0), ERegistration::NewEndpoint);
    EXPECT_EQ(r.Login(17, id, kOther), outcome);
    EXPECT_EQ(r.Leave(17), std::nullopt) << "the refused connection holds nothing";
    EXPECT_EQ(r.Register("alice", {kHome, 5000}, kT0), ERegistration::SameEndpoint);
    EXPECT_EQ(r.Listed(), std::vector<TConnId>{16});
  }
}

TEST(RegistryTest, LeaveChangesTheSetOnlyForAListedUserAndFreesTheId) {
  TRegistry r;
  ASSERT_EQ(r.Login(16, "alice", kHome), ELogin::Accepted);
  ASSERT_EQ(r.Login(17, "bob", kHome), ELogin::Accepted);
  ASSERT_EQ(r.Register("alice", {kHome, 5000}, kT0), ERegistration::NewEndpoint);
  ASSERT_TRUE(r.TakeChanged());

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

TEST(RegistryTest, ChangeWithinTheWindowIsDeferredAndTheLatestIsTakenWhenItEnds) {
  constexpr std::chrono::milliseconds kWindow{10000};
  const std::chrono::milliseconds ms{1};
  TRegistry r(kWindow);
  ASSERT_EQ(r.Login(16, "alice", kHome), ELogin::Accepted);
  ASSERT_EQ(r.Register("alice", {kHome, 5000}, kT0), ERegistration::NewEndpoint);
  ASSERT_TRUE(r.TakeChanged());

  EXPECT_EQ(r.Register("alice", {kHome, 5001}, kT0 + kWindow - ms), ERegistration::Deferred);
  EXPECT_EQ(r.Register("alice", {kHome, 5002}, kT0 + kWindow - ms), ERegistration::Deferred);
  EXPECT_FALSE(r.TakeChanged());
  EXPECT_EQ(r.SetText(), "alice\r\n127.0.0.1\r\n5000\r\n");
  EXPECT_EQ(r.NextDeferred(), kT0 + kWindow);
  EXPECT_TRUE(r.TakeDeferred(kT0 + kWindow - ms).empty());

  const auto taken = r.TakeDeferred(kT0 + kWindow);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].first, "alice");
  EXPECT_EQ(taken[0].second, (TEndpoint{kHome, 5002}));
  EXPECT_TRUE(r.TakeChanged());
  EXPECT_EQ(r.SetText(), "alice\r\n127.0.0.1\r\n5002\r\n");
  EXPECT_EQ(r.NextDeferred(), std::nullopt);

  // Taking it started a new window; going back to the listed endpoint drops the wait.
  EXPECT_EQ(r.Register("alice", {kHome, 5003}, kT0 + kWindow + ms), ERegistration::Deferred);
  EXPECT_EQ(r.Register("alice", {kHome, 5002}, kT0 + kWindow + 2 * ms),
            ERegistration::SameEndpoint);
  EXPECT_EQ(r.NextDeferred(), std::nullopt);
  EXPECT_TRUE(r.TakeDeferred(kT0 + 3 * kWindow).empty());

  // A user who leaves takes its deferred endpoint along.
  EXPECT_EQ(r.Register("alice", {kHome, 5004}, kT0 + kWindow + 3 * ms), ERegistration::Deferred);
  EXPECT_EQ(r.Leave(16), "alice");
  EXPECT_EQ(r.NextDeferred(), std::nullopt);
  EXPECT_TRUE(r.TakeDeferred(kT0 + 3 * kWindow).empty());
}

TEST(RegistryTest, FlappingUserChangesTheSetOncePerWindow) {
  // A registration from a new port every 10 ms for a minute, with the server's loop taking
  // deferred endpoints after each: the set changes at the first registration and once at the
  // end of each window, whatever the rate of registrations.
  constexpr std::chrono::milliseconds kStep{10};
  constexpr std::chrono::milliseconds kRun{60000};
  for (const std::chrono::milliseconds window :
       {std::chrono::milliseconds(10000), std::chrono::milliseconds(1000)}) {
    SCOPED_TRACE(window.count());
    TRegistry r(window);
    ASSERT_EQ(r.Login(16, "flap", kHome), ELogin::Accepted);
    std::uint16_t port = 1024;
    int changes = 0;
    for (auto t = std::chrono::milliseconds(0); t <= kRun; t += kStep) {
      r.Register("flap", {kHome, port++}, kT0 + t);
      r.TakeDeferred(kT0 + t);
      if (r.TakeChanged()) ++changes;
    }
    EXPECT_EQ(changes, kRun / window + 1);
    EXPECT_EQ(r.SetText(), "flap\r\n127.0.0.1\r\n" + std::to_string(port - 1) + "\r\n")
        << "the last window ended at the last registration, which is listed";
  }
}

}  // namespace
