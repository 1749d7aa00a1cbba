// The registry: logins, registrations, leaves and the exact bytes of the set they produce.
#include <arpa/inet.h>
#include <gtest/gtest.h>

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

TEST(RegistryTest, SetListsRegisteredUsersInLoginOrderWithTheirSourceEndpoints) {
  TRegistry r;
  ASSERT_EQ(r.Login(20, "bob", kOther), ELogin::Accepted);
  ASSERT_EQ(r.Login(21, "carol", kHome), ELogin::Accepted);  // never registers
  ASSERT_EQ(r.Login(22, "alice", kHome), ELogin::Accepted);
  EXPECT_FALSE(r.TakeChanged()) << "a login alone lists nobody";
  EXPECT_EQ(r.SetText(), "");

  EXPECT_EQ(r.Register("alice", {kHome, 22015}), ERegistration::NewEndpoint);
  EXPECT_EQ(r.Register("bob", {kOther, 40112}), ERegistration::NewEndpoint);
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
  // alice logged in from 127.0.0.1 and registered from port 5000 before each case.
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
    ASSERT_EQ(r.Register("alice", {kHome, 5000}), ERegistration::NewEndpoint);
    ASSERT_TRUE(r.TakeChanged());
    EXPECT_EQ(r.Register(c.id, c.from), c.outcome);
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
    ASSERT_EQ(r.Register("alice", {kHome, 5000}), ERegistration::NewEndpoint);
    EXPECT_EQ(r.Login(17, id, kOther), outcome);
    EXPECT_EQ(r.Leave(17), std::nullopt) << "the refused connection holds nothing";
    EXPECT_EQ(r.Register("alice", {kHome, 5000}), ERegistration::SameEndpoint);
    EXPECT_EQ(r.Listed(), std::vector<TConnId>{16});
  }
}

TEST(RegistryTest, LeaveChangesTheSetOnlyForAListedUserAndFreesTheId) {
  TRegistry r;
  ASSERT_EQ(r.Login(16, "alice", kHome), ELogin::Accepted);
  ASSERT_EQ(r.Login(17, "bob", kHome), ELogin::Accepted);
  ASSERT_EQ(r.Register("alice", {kHome, 5000}), ERegistration::NewEndpoint);
  ASSERT_TRUE(r.TakeChanged());

  EXPECT_EQ(r.Leave(17), "bob");
  EXPECT_FALSE(r.TakeChanged()) << "bob was not listed";
  EXPECT_EQ(r.Leave(16), "alice");
  EXPECT_TRUE(r.TakeChanged());
  EXPECT_EQ(r.SetText(), "");
  EXPECT_TRUE(r.Listed().empty());
  EXPECT_EQ(r.Leave(16), std::nullopt);

  EXPECT_EQ(r.Login(18, "alice", kOther), ELogin::Accepted) << "the id is free again";
  EXPECT_EQ(r.Register("alice", {kHome, 5000}), ERegistration::AddressMismatch)
      << "the new login's address counts, not the old one's";
}

}  // namespace
