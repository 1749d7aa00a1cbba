#include <gtest/gtest.h>

#include "ClientFixture.h"
#include "UdpProbe.h"
#include "uP2PCommon.h"

namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// A logged-in, registered client with two listed peers. The keepalive's clock is the test's:
// the ticker offers a round every few milliseconds, and the clock decides what is due.
class KeepaliveFixture : public ClientFixture {
 protected:
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point() + 1h;
  TUdpProbe udp_server{SERVER_UDP_PORT};
  // 127.0.0.1 is the server's address, shown whatever the port; peers live on 127.0.0.2.
  TUdpProbe a{0, "127.0.0.2"};
  TUdpProbe b{0, "127.0.0.2"};

  void SetUp() override {
    if (!udp_server.Bound()) GTEST_SKIP() << "UDP port 22015 is taken on this machine";
    timing.now = [this] { return now; };  // read on the UI thread, which is this thread
    timing.tick = 2ms;
    ClientFixture::SetUp();
    ConnectAndLogin();
    server.Write(Frame(CMD_OPEN_UDP, 0));
    ASSERT_EQ(Next(udp_server), "$20,abc");
    const std::string set = "bob\r\n127.0.0.2\r\n" + std::to_string(a.Port()) +
                            "\r\ncarl\r\n127.0.0.2\r\n" + std::to_string(b.Port()) + "\r\n";
    server.Write(Frame(CMD_CONN_INFO_SET, static_cast<std::int32_t>(set.size()), set));
    ASSERT_EQ(Next(a), "abc : Noop Message");
    ASSERT_EQ(Next(b), "abc : Noop Message");
  }

  // The next datagram at the probe while the UI thread is served; "<none>" after the deadline.
  std::string Next(TUdpProbe& probe) {
    std::optional<TDatagram> d;
    PumpUntil([&] { return (d = probe.Receive(0ms)).has_value(); });
    if (d) {
      EXPECT_EQ(d->from_port, form->UDPServer().LocalPort());
    }
    return d ? d->data : "<none>";
  }
  // Serves many rounds, then tells whether any probe got anything.
  bool AnythingSent() {
    PumpFor(60ms);
    bool any = false;
    for (TUdpProbe* p : {&udp_server, &a, &b})
      while (p->Receive(0ms)) any = true;
    return any;
  }
};

TEST_F(KeepaliveFixture, QuietPeersAndTheServerGetOneEveryPeriod) {
  now += kKeepalivePeriod - 1ns;
  EXPECT_FALSE(AnythingSent());
  now += 1ns;
  EXPECT_EQ(Next(a), "");  // an empty datagram from the endpoint
  EXPECT_EQ(Next(b), "");
  EXPECT_EQ(Next(udp_server), "$20,abc");
  EXPECT_FALSE(AnythingSent()) << "more than one per period";
  now += kKeepalivePeriod;
  EXPECT_EQ(Next(a), "");
  EXPECT_EQ(Next(b), "");
  EXPECT_EQ(Next(udp_server), "$20,abc");
  EXPECT_TRUE(window.udp_log.empty());
  EXPECT_EQ(window.tcp_log.size(), 3u) << "a background send logged something";
}

TEST_F(KeepaliveFixture, AChatSendPutsOffThatPeersKeepalive) {
  now += 10s;
  window.selected = 0;
  window.texts[TEditId::Message] = "hi";
  form->BtnSendMsgClick();
  EXPECT_EQ(Next(a), "abc Send Message : hi");
  now += 5s;
  EXPECT_EQ(Next(b), "");
  EXPECT_EQ(Next(udp_server), "$20,abc");
  EXPECT_FALSE(AnythingSent()) << "bob had a message 5 s ago";
  now += 10s;
  EXPECT_EQ(Next(a), "");

  // The send to all counts for everyone; the registration keeps its own beat.
  form->BtnSendAllMsgClick();
  EXPECT_EQ(Next(a), "abcSend Message : hi");
  EXPECT_EQ(Next(b), "abcSend Message : hi");
  now += 14s;
  EXPECT_EQ(Next(udp_server), "$20,abc");
  EXPECT_FALSE(AnythingSent()) << "a keepalive 14 s after a message";
}

TEST_F(KeepaliveFixture, ANewerSetPunchesAChangedEndpointAtOnceAndAKnownOneNotAgain) {
  now += 5s;
  TUdpProbe moved{0, "127.0.0.2"};  // carl's new endpoint
  const std::string set = "bob\r\n127.0.0.2\r\n" + std::to_string(a.Port()) +
                          "\r\ncarl\r\n127.0.0.2\r\n" + std::to_string(moved.Port()) + "\r\n";
  server.Write(Frame(CMD_CONN_INFO_SET, static_cast<std::int32_t>(set.size()), set));
  EXPECT_EQ(Next(moved), "abc : Noop Message");
  EXPECT_FALSE(AnythingSent()) << "bob was punched 5 s ago";
  // bob's path is kept from his first punch on: a keepalive a period after it.
  now += 10s;
  EXPECT_EQ(Next(a), "");
  EXPECT_EQ(Next(udp_server), "$20,abc");
  EXPECT_FALSE(AnythingSent()) << "carl was punched 10 s ago";
}

TEST_F(KeepaliveFixture, NoneWhenSwitchedOffOrDisconnected) {
  form->SetKeepaliveEnabled(false);
  now += 4 * kKeepalivePeriod;
  EXPECT_FALSE(AnythingSent());
  form->SetKeepaliveEnabled(true);
  EXPECT_EQ(Next(a), "");
  EXPECT_EQ(Next(b), "");
  EXPECT_EQ(Next(udp_server), "$20,abc");

  Click();  // the user disconnects: the endpoint stays open, the keepalive stops
  ASSERT_TRUE(form->UDPServer().Active());
  now += 4 * kKeepalivePeriod;
  EXPECT_FALSE(AnythingSent());

  // A new connection keeps nobody alive before its own registration and set.
  ConnectAndLogin();
  now += 4 * kKeepalivePeriod;
  EXPECT_FALSE(AnythingSent());
  server.Write(Frame(CMD_OPEN_UDP, 0));
  EXPECT_EQ(Next(udp_server), "$20,abc");
  now += kKeepalivePeriod;
  EXPECT_EQ(Next(udp_server), "$20,abc");
  EXPECT_FALSE(AnythingSent()) << "a peer of the earlier connection was kept alive";
}

TEST_F(KeepaliveFixture, ClosingWithARoundQueuedSendsNothing) {
  now += kKeepalivePeriod;
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (queue.PendingCount() == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(queue.PendingCount(), 1u);
  form.reset();
  EXPECT_FALSE(a.Receive(100ms).has_value());
  EXPECT_FALSE(udp_server.Receive(0ms).has_value());
}

TEST_F(KeepaliveFixture, AnEmptyDatagramFromAPeerOrTheServerAddsNoLine) {
  a.SendTo(form->UDPServer().LocalPort(), "");
  a.SendTo(form->UDPServer().LocalPort(), "x");
  udp_server.SendTo(form->UDPServer().LocalPort(), "");
  udp_server.SendTo(form->UDPServer().LocalPort(), "y");
  ASSERT_TRUE(PumpUntil([&] { return window.udp_log.size() >= 2; }));
  PumpFor(20ms);
  EXPECT_EQ(window.udp_log, (Lines{"x", "y"}));
}

}  // namespace
