// Reliable delivery as the client does it with a private peer the test plays: numbered messages
// resent until acknowledged, shown once and in order, and reported when they cannot be
// delivered.
#include <gtest/gtest.h>

#include "PrivateFixture.h"
#include "ReliableChat.h"

namespace {

using Lines = std::vector<std::string>;

class ReliableFixture : public PrivateFixture {
 protected:
  // A numbered message from the client as bob opens it, or a refusal.
  TOpenedAtPeer NextAtBob(std::chrono::milliseconds wait = 5s) {
    const std::string d = Next(bob.probe, wait);
    if (d != "<none>") return bob.Open(d);
    TOpenedAtPeer none;
    none.status = EPrivateOpen::NotPrivate;
    return none;
  }
  void SendToBob(const std::string& text) {
    window.selected = 0;
    window.texts[TEditId::Message] = text;
    form->BtnSendMsgClick();
  }
};

// Sent once, resent on the timer with the same number, quiet once acknowledged.
TEST_F(ReliableFixture, ResentUntilAcknowledged) {
  ConnectPrivate();
  SendToBob("hi");
  TOpenedAtPeer first = NextAtBob();
  ASSERT_EQ(first.kind, EPrivateKind::Numbered);
  EXPECT_EQ(first.number, 1u);
  EXPECT_EQ(first.floor, 1u);
  EXPECT_EQ(NextAtBob(100ms).status, EPrivateOpen::NotPrivate) << "resent before its timer";
  now += kFirstResend;
  const TOpenedAtPeer again = NextAtBob();
  EXPECT_EQ(again.status, EPrivateOpen::Opened) << "a resend is sealed anew, no replay";
  EXPECT_EQ(again.number, 1u);
  EXPECT_EQ(again.text, "hi");
  SendTo(bob, bob.AckUpTo(1));
  PumpFor(20ms);
  now += kMaxResend;
  EXPECT_EQ(NextAtBob(100ms).status, EPrivateOpen::NotPrivate);
  EXPECT_TRUE(window.udp_log.empty());
}

// bob's numbered messages, reordered and copied, show once and in order, with the lines a plain
// message shows. The gap that opens and closes is acknowledged at once; what follows in order
// waits kAckDelay for one acknowledgement.
TEST_F(ReliableFixture, ShownOnceInOrderAndAcknowledged) {
  ConnectPrivate();
  const auto next_ack = [&](std::chrono::milliseconds wait) {
    const TOpenedAtPeer ack = NextAtBob(wait);
    return ack.kind == EPrivateKind::Ack ? DecodeAck(ack.text) : std::nullopt;
  };
  SendTo(bob, bob.Numbered(2, 1, "two"));
  std::optional<TAckBlock> ack = next_ack(5s);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->upto, 0u);
  EXPECT_TRUE(ack->held[1]) << "2 held, 1 missing";
  SendTo(bob, bob.Numbered(1, 1, "one"));
  ack = next_ack(5s);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->upto, 2u);
  SendTo(bob, bob.Numbered(1, 1, "one"));
  SendTo(bob, bob.Numbered(3, 1, "three"));
  ASSERT_TRUE(PumpUntil([&] { return window.udp_log.size() >= 3; }));
  EXPECT_FALSE(next_ack(100ms)) << "in order, acknowledged at once";
  EXPECT_EQ(window.udp_log, (Lines{"bob Send Message : one", "bob Send Message : two",
                                   "bob Send Message : three"}));
  now += kAckDelay;
  ack = next_ack(5s);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->upto, 3u);
}

// Given up after kDeliverWithin, or at once when the peer leaves the list: one report each,
// in the peer log.
TEST_F(ReliableFixture, UndeliveredMessagesAreReportedOnce) {
  ConnectPrivate();
  SendToBob("lost in the mail");
  ASSERT_EQ(NextAtBob().number, 1u);
  now += kDeliverWithin - 1ms;
  PumpFor(20ms);
  EXPECT_TRUE(window.udp_log.empty());
  now += 1ms;
  ASSERT_TRUE(PumpUntil([&] { return !window.udp_log.empty(); }));
  SendToBob("left behind");
  SendToBob(std::string(50, 'z'));
  ApplySet("abc\r\n127.0.0.1\r\n1\r\ncarl\r\n127.0.0.2\r\n" + std::to_string(carl.probe.Port()) +
           "\r\n");
  PumpFor(20ms);
  EXPECT_EQ(
      window.udp_log,
      (Lines{"Not delivered to bob (no answer within 30 s): lost in the mail",
             "Not delivered to bob (left before answering): left behind",
             "Not delivered to bob (left before answering): " + std::string(40, 'z') + "..."}));
  now += kDeliverWithin;
  PumpFor(20ms);
  EXPECT_EQ(window.udp_log.size(), 3u);
}

// At the bound the send is refused with a box and nothing goes; a plain peer is never bound.
TEST_F(ReliableFixture, AtTheBoundTheSendIsRefusedWithABox) {
  ConnectPrivate();
  for (std::size_t i = 0; i < kAckWindow; ++i) SendToBob("m");
  while (bob.probe.Receive(50ms)) {
  }
  SendToBob("one too many");
  EXPECT_EQ(window.warnings,
            Lines{"Not Sent|Messages to bob not yet delivered: 128. Wait for them, then send "
                  "again."});
  EXPECT_EQ(NextAtBob(100ms).status, EPrivateOpen::NotPrivate);
  form->BtnSendAllMsgClick();
  EXPECT_EQ(window.warnings.size(), 2u) << "SendAllMsg refused whole";
  EXPECT_EQ(Next(carl.probe, 100ms), "<none>");
  window.selected = 1;
  form->BtnSendMsgClick();
  EXPECT_EQ(Next(carl.probe), "abc Send Message : one too many");
}

// A set that lists bob elsewhere: what waits for him goes there at once, not at its timer.
TEST_F(ReliableFixture, APathChangeResendsAtOnceToTheNewEndpoint) {
  ConnectPrivate();
  SendToBob("across the switch");
  ASSERT_EQ(NextAtBob().number, 1u);
  TUdpProbe moved(0, "127.0.0.3");
  ApplySet("abc\r\n127.0.0.1\r\n1\r\nbob\r\n127.0.0.3\r\n" + std::to_string(moved.Port()) + "\r\n");
  std::optional<TDatagram> d;
  ASSERT_TRUE(PumpUntil([&] {
    while ((d = moved.Receive(0ms)))
      if (const TOpenedAtPeer o = bob.Open(d->data); o.kind == EPrivateKind::Numbered)
        return o.number == 1 && o.text == "across the switch";
    return false;
  }));
}

// An authentic numbered message whose fields break their layout shows nothing, is counted as
// broken, and does not move its sender to where it came from.
TEST_F(ReliableFixture, ABrokenNumberedMessageIsDroppedAndMovesNothing) {
  ConnectPrivate();
  TUdpProbe roamed(0, "127.0.0.3");
  const std::string no_floor(1 + 15, '\x01');
  roamed.SendTo(
      form->UDPServer().LocalPort(),
      SealPrivate(*bob.channel, "bob", bob.secret, EPrivateKind::Numbered, no_floor).datagram);
  ASSERT_TRUE(PumpUntil([&] {
    return !window.tcp_log.empty() && window.tcp_log.back().starts_with("Private datagrams");
  }));
  EXPECT_EQ(window.tcp_log.back(), "Private datagrams dropped: 1 (1 broken)");
  EXPECT_TRUE(window.udp_log.empty());
  EXPECT_EQ(form->Peers()[0].Host, "127.0.0.2");
  EXPECT_EQ(form->Peers()[0].Port, bob.probe.Port());
}

}  // namespace
