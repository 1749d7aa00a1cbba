#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "ClientFixture.h"
#include "UdpProbe.h"
#include "uP2PCommon.h"

namespace {

using Lines = std::vector<std::string>;

// A logged-in client that the test feeds connection-info sets; loopback sockets play the
// listed peers, each at an endpoint of its own, and collect the hole punches.
class ConnInfoFixture : public ClientFixture {
 protected:
  std::vector<std::unique_ptr<TUdpProbe>> peers = [] {
    std::vector<std::unique_ptr<TUdpProbe>> out;
    for (int i = 0; i < 13; ++i) out.push_back(std::make_unique<TUdpProbe>(0));
    return out;
  }();
  TUdpProbe& peer = *peers[0];
  std::string P(std::size_t i = 0) const { return std::to_string(peers[i]->Port()); }

  void SetUp() override {
    ClientFixture::SetUp();
    ConnectAndLogin();
    // Open the endpoint with its port search first, so the punches do not depend on 22015.
    OpenEndpoint();
  }

  // Sends the set and returns the punches it caused; the set has been applied on return.
  Lines Apply(const std::string& payload) {
    ApplySet(payload);
    Lines punches;  // loopback sends are delivered before sendto returns
    for (auto& p : peers)
      while (auto d = p->Receive(std::chrono::milliseconds(0))) punches.push_back(d->data);
    return punches;
  }
};

TEST_F(ConnInfoFixture, EmptySetEmptiesTheListAndLogsThePrefix) {
  window.users = {"stale"};
  EXPECT_TRUE(Apply("").empty());
  EXPECT_EQ(window.tcp_log.back(), "GetConnInfoSet :");
  EXPECT_TRUE(window.users.empty());
}

TEST_F(ConnInfoFixture, ListsAndPunchesEveryoneButItself) {
  const std::string set = "abc\r\n127.0.0.1\r\n" + P(0) + "\r\nABC\r\n127.0.0.1\r\n" + P(1) +
                          "\r\nbob\r\n127.0.0.1\r\n " + P(2) + "\r\nbob\r\nlocalhost\r\n" + P(3) +
                          "\r\ndan\r\n127.0.0.1\r\n" + P(3) + "\r\n";
  // One punch per endpoint: dan shares bob's second one.
  EXPECT_EQ(Apply(set), Lines(3, "abc : Noop Message"));
  EXPECT_EQ(window.tcp_log.back(), "GetConnInfoSet : " + set.substr(0, set.size() - 2));
  EXPECT_EQ(window.users, (Lines{"ABC", "bob", "bob", "dan"}));  // case counts; duplicates stay
  ASSERT_GE(form->Peers().size(), 4u);
  EXPECT_EQ(form->Peers()[2].Host, "localhost");
  EXPECT_EQ(form->Peers()[2].Port, peers[3]->Port());
  EXPECT_TRUE(form->Peers()[4].Host.empty());

  // Only our own entry: nothing listed, nothing sent.
  EXPECT_TRUE(Apply("abc\r\n127.0.0.1\r\n" + P()).empty());
  EXPECT_TRUE(window.users.empty());
}

TEST_F(ConnInfoFixture, FailureStopsTheSetAtItsGroup) {
  const struct {
    std::string set;
    Lines users;
    std::size_t punches;
    std::string host;  // the slot of the last listed user
    std::int32_t port;
  } cases[] = {
      // A port with a trailing blank does not convert: listed, host kept, port 0, no punch.
      {"bob\r\n127.0.0.1\r\n" + P() + "\r\ncarl\r\n127.0.0.1\r\n" + P() +
           " \r\ndan\r\n127.0.0.1\r\n" + P(),
       {"bob", "carl"},
       1,
       "127.0.0.1",
       0},
      // An empty host goes to the resolver, which fails: listed with its port, no punch.
      {"eve\r\n\r\n" + P() + "\r\nfay\r\n127.0.0.1\r\n" + P(), {"eve"}, 0, "", peer.Port()},
      // Four lines: the last group is incomplete and ignored.
      {"gus\r\n127.0.0.1\r\n" + P(1) + "\r\nhal", {"gus"}, 1, "127.0.0.1", peers[1]->Port()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Apply(c.set).size(), c.punches) << c.set;
    EXPECT_EQ(window.users, c.users) << c.set;
    const TPeerClient& last = form->Peers()[c.users.size() - 1];
    EXPECT_EQ(last.Host, c.host) << c.set;
    EXPECT_EQ(last.Port, c.port) << c.set;
    EXPECT_TRUE(form->Peers()[c.users.size()].Host.empty()) << c.set;
  }
}

TEST_F(ConnInfoFixture, MoreThanTenUsersAllGetASlotAndAPunch) {
  std::string set;
  Lines ids;
  for (int i = 0; i < 12; ++i) {
    ids.push_back("u" + std::to_string(i));
    set += ids.back() + "\r\n127.0.0.1\r\n" + P(static_cast<std::size_t>(i)) + "\r\n";
  }
  EXPECT_EQ(Apply(set).size(), 12u);
  EXPECT_EQ(window.users, ids);
  ASSERT_EQ(form->Peers().size(), 12u);
  EXPECT_EQ(form->Peers()[11].Port, peers[11]->Port());

  // A smaller set gives the table back its ten slots, all empty after the listed ones.
  EXPECT_EQ(Apply("v\r\n127.0.0.1\r\n" + P(12)).size(), 1u);
  EXPECT_EQ(form->Peers().size(), static_cast<std::size_t>(MAX_PEERS));
}

TEST_F(ConnInfoFixture, BidiControlsOfASetAndADatagramReachTheWindowEscaped) {
  // "RTL" + right-to-left override would show as "LTR"; the own id is still matched raw.
  const std::string rtl = "RTL\xE2\x80\xAE";
  Apply("abc\r\n127.0.0.1\r\n" + P(0) + "\r\n" + rtl + "\r\n127.0.0.1\r\n" + P(1));
  EXPECT_EQ(window.users, Lines{"RTL<U+202E>"});
  EXPECT_EQ(window.tcp_log.back(), "GetConnInfoSet : abc\r\n127.0.0.1\r\n" + P(0) +
                                       "\r\nRTL<U+202E>\r\n127.0.0.1\r\n" + P(1));
  peers[1]->SendTo(form->UDPServer().LocalPort(),
                   "pay \xE2\x81\xA7"
                   "100\xE2\x81\xA9!");
  // The endpoint may have its own registration in the log first, when it got port 22015.
  ASSERT_TRUE(
      PumpUntil([&] { return !window.udp_log.empty() && window.udp_log.back() != "$20,abc"; }));
  EXPECT_EQ(window.udp_log.back(), "pay <U+2067>100<U+2069>!");
}

// A set rebuilds the list; the selection stays with the user it named, the same id, wherever
// and at whatever endpoint that user is listed now, and a send goes to where it is listed now.
TEST_F(ConnInfoFixture, ANewSetKeepsTheSelectionOnTheSameUserWhereverListed) {
  const auto group = [this](const char* id, std::size_t port) {
    return std::string(id) + "\r\n127.0.0.1\r\n" + P(port) + "\r\n";
  };
  const std::string before = group("bob", 0) + group("dan", 1);
  const struct {
    const char* name;
    int selected;  // the row selected before the new set
    std::string set;
    int kept;             // the row selected after it, -1 for none
    std::size_t reached;  // the peer a send reaches then
  } cases[] = {
      {"same user, same row", 1, before, 1, 1},
      {"same user, moved up", 1, group("dan", 1) + group("bob", 0), 0, 1},
      {"same user, moved down", 0, group("amy", 2) + group("dan", 1) + group("bob", 0), 2, 0},
      {"listed twice: its first row", 1, group("dan", 1) + group("dan", 1), 0, 1},
      {"same id at another port (the path switched)", 1, group("bob", 0) + group("dan", 2), 1, 2},
      {"same id and port, another host name", 1, group("bob", 0) + "dan\r\nlocalhost\r\n" + P(1), 1,
       1},
      {"same id, port does not convert", 1, group("bob", 0) + "dan\r\n127.0.0.1\r\n" + P(1) + " ",
       -1, 0},
      {"user gone", 1, group("bob", 0), -1, 0},
      {"no selection stays none", -1, before, -1, 0},
  };
  for (const auto& c : cases) {
    Apply(before);
    window.selected = c.selected;
    const std::string chosen =
        c.selected < 0 ? "" : window.users[static_cast<std::size_t>(c.selected)];
    Apply(c.set);
    EXPECT_EQ(window.selected, c.kept) << c.name;
    window.warnings.clear();
    window.texts[TEditId::Message] = "hi";
    form->BtnSendMsgClick();
    if (c.kept < 0) {
      EXPECT_EQ(window.warnings, Lines{"Select User|Select User !!"}) << c.name;
      continue;
    }
    EXPECT_EQ(window.users[static_cast<std::size_t>(c.kept)], chosen) << c.name;
    const auto got = peers[c.reached]->Receive();
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->data, "abc Send Message : hi") << c.name;
  }
}

TEST_F(ConnInfoFixture, DisconnectEmptiesListAndTable) {
  Apply("bob\r\n127.0.0.1\r\n" + P());
  Click();
  EXPECT_TRUE(window.users.empty());
  for (const auto& p : form->Peers()) EXPECT_TRUE(p.Host.empty() && p.Port == 0);
}

}  // namespace
