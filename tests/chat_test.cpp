/*
 * Runs client forms against fake servers on loopback and checks what crosses between peers:
 * punches, messages, refused sends, and whose datagrams are shown. The test thread doubles as the
 * UI thread, so each wait for a form to react pumps the shared queue instead of sleeping. The
 * fixture brings two clients to the point where each has shown the other's punch; the last test
 * builds a single client and plays its peers with bare UDP probes.
 */
#include <gtest/gtest.h>

#include "FakeServer.h"
#include "FakeWindow.h"
#include "Pump.h"
#include "SocketError.h"
#include "UdpProbe.h"
#include "uNATClient.h"

namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// One client with its own fake server, all on loopback, sharing the test thread as UI thread.
struct TClient {
  // Declared before form, which is constructed from it and must be destroyed first.
  TFakeWindow window;
  TFakeServer server;
  TFrmP2PClient form;

  TClient(TUiQueue& queue, const std::string& id, const char* server_address = "127.0.0.1")
      : server(0, server_address),
        form(window, queue, [] { return std::vector<std::string>{"127.0.0.1"}; }) {
    form.FormCreate();
    // The server was given port 0, so its real port is known only now and must reach the form
    // before it connects.
    form.TCPClient().Port = server.Port();
    window.texts[TEditId::UserId] = id;
    window.SetText(TEditId::ServerHost, server_address);
  }
  // Logs in and hands over the set; returns once it is applied.
  void ConnectWithSet(TUiQueue& queue, const std::string& set) {
    form.SetTCPActive(true);
    ASSERT_TRUE(server.Accept());
    server.Write(Frame(CMD_CONN_INFO_SET, static_cast<std::int32_t>(set.size()), set));
    ASSERT_TRUE(PumpUntil(queue, [&] { return window.tcp_log.back().starts_with("GetConn"); }));
  }
  bool Shows(const std::string& line) const {
    return std::find(window.udp_log.begin(), window.udp_log.end(), line) != window.udp_log.end();
  }
};

// Two logged-in clients whose endpoints are open, each told about both.
class ChatFixture : public ::testing::Test {
 protected:
  TUiQueue queue;
  TClient alice{queue, "alice"};
  TClient bob{queue, "bob"};

  void SetUp() override {
    for (TClient* c : {&alice, &bob}) {
      c->form.SetTCPActive(true);
      ASSERT_TRUE(c->server.Accept());
      c->server.Write(Frame(CMD_OPEN_UDP, 0));
    }
    // The set below carries both clients' UDP ports, so both endpoints must be open before it is
    // built.
    ASSERT_TRUE(PumpUntil(
        queue, [&] { return alice.form.UDPServer().Active() && bob.form.UDPServer().Active(); }));
    const std::string set =
        "alice\r\n127.0.0.1\r\n" + std::to_string(alice.form.UDPServer().LocalPort()) +
        "\r\nbob\r\n127.0.0.1\r\n" + std::to_string(bob.form.UDPServer().LocalPort()) + "\r\n";
    for (TClient* c : {&alice, &bob})
      c->server.Write(Frame(CMD_CONN_INFO_SET, static_cast<std::int32_t>(set.size()), set));
    // Each client gets the set over its own connection, so wait for both punches; the tests then
    // start with both directions proven.
    ASSERT_TRUE(PumpUntil(queue, [&] {
      return alice.Shows("bob : Noop Message") && bob.Shows("alice : Noop Message");
    }));
  }
};

TEST_F(ChatFixture, PunchesListsAndMessagesCrossBothWays) {
  EXPECT_EQ(alice.window.users, Lines{"bob"});
  EXPECT_EQ(bob.window.users, Lines{"alice"});

  alice.window.selected = 0;
  alice.window.texts[TEditId::Message] = "hello bob";
  alice.form.BtnSendMsgClick();
  EXPECT_TRUE(PumpUntil(queue, [&] { return bob.Shows("alice Send Message : hello bob"); }));
  // Checked after bob has shown the message, so the send is complete by then.
  EXPECT_EQ(alice.window.texts[TEditId::Message], "hello bob");  // the text stays
  EXPECT_FALSE(alice.Shows("alice Send Message : hello bob"));   // no echo

  bob.window.texts[TEditId::Message] = "";
  bob.form.BtnSendAllMsgClick();
  // An empty message is still sent, and the form sent to all has no blank after the id.
  EXPECT_TRUE(PumpUntil(queue, [&] { return alice.Shows("bobSend Message : "); }));
}

TEST_F(ChatFixture, SendWithoutSelectionWarnsAndSendsNothing) {
  alice.window.selected = -1;
  alice.window.texts[TEditId::Message] = "lost";
  alice.form.BtnSendMsgClick();
  EXPECT_EQ(alice.window.warnings, Lines{"Select User|Select User !!"});
  // Gives a datagram sent by mistake time to arrive, or the check below would prove nothing.
  PumpFor(queue, 100ms);
  EXPECT_FALSE(bob.Shows("alice Send Message : lost"));
}

TEST_F(ChatFixture, MessageTooLongForADatagramFails) {
  alice.window.selected = 0;
  // A UDP datagram's length field ends at 65535, so 70000 bytes cannot fit whatever the prefix
  // adds.
  alice.window.texts[TEditId::Message] = std::string(70000, 'x');
  try {
    alice.form.BtnSendMsgClick();
    FAIL() << "sent";
  } catch (const EP2PError& e) {
    EXPECT_STREQ(e.what(), "Package Size Too Big.");
  }
}

TEST_F(ChatFixture, DatagramsFromUnlistedSendersAreNotShown) {
  // 127.0.0.1 is the rendezvous server's address here, so the stranger uses 127.0.0.2.
  TUdpProbe stranger(0, "127.0.0.2");
  ASSERT_TRUE(stranger.Bound());
  const std::size_t before = alice.window.udp_log.size();
  // The text imitates bob's, so only the sender's endpoint can give the stranger away.
  stranger.SendTo(alice.form.UDPServer().LocalPort(), "bob Send Message : fake");
  PumpFor(queue, 200ms);
  EXPECT_EQ(alice.window.udp_log.size(), before);

  // A listed peer is still shown afterwards.
  bob.window.selected = 0;
  // Shows that alice was still receiving, so the silence above was not a dead endpoint.
  bob.window.texts[TEditId::Message] = "real";
  bob.form.BtnSendMsgClick();
  EXPECT_TRUE(PumpUntil(queue, [&] { return alice.Shows("bob Send Message : real"); }));
}

TEST(FormerPeers, StayShownAfterADisconnectAndANewerSetStrangersDoNot) {
  TUiQueue queue;
  // The server is on 127.0.0.3, so nothing from a peer counts as the server's.
  TClient alice(queue, "alice", "127.0.0.3");
  TUdpProbe bob(0, "127.0.0.2");
  // Same address as bob and another port, so a match on the address alone would let the stranger
  // in.
  TUdpProbe stranger(0, "127.0.0.2");
  ASSERT_TRUE(bob.Bound() && stranger.Bound());
  alice.ConnectWithSet(queue, "bob\r\n127.0.0.2\r\n" + std::to_string(bob.Port()) + "\r\n");
  ASSERT_TRUE(bob.Receive().has_value());  // the punch
  // Read once and used to the end: the datagrams below arrive only if the endpoint keeps this port
  // through the disconnect and the second login.
  const int port = alice.form.UDPServer().LocalPort();

  alice.form.SetTCPActive(false);
  // The stranger sends first each time, so waiting for bob's line gives the stranger's the chance
  // to show up before it.
  stranger.SendTo(port, "stranger after the disconnect");
  bob.SendTo(port, "bob after the disconnect");
  ASSERT_TRUE(PumpUntil(queue, [&] { return alice.Shows("bob after the disconnect"); }));

  alice.ConnectWithSet(queue, "alice\r\n127.0.0.2\r\n1\r\n");  // lists nobody else
  EXPECT_TRUE(alice.window.users.empty());
  stranger.SendTo(port, "stranger after a newer set");
  bob.SendTo(port, "bob after a newer set");
  ASSERT_TRUE(PumpUntil(queue, [&] { return alice.Shows("bob after a newer set"); }));
  PumpFor(queue, 20ms);
  // Comparing the whole log also catches a stranger's line, a repeated one or a wrong order.
  EXPECT_EQ(alice.window.udp_log, (Lines{"bob after the disconnect", "bob after a newer set"}));
}

}  // namespace
