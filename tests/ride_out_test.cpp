// A lost server of ours: the list and the peers are kept, the client logs in again by itself,
// and gives up only when the server refuses it for good or the user unticks. Also the reports
// of silent paths that only our server is sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "OwnFrames.h"
#include "PathReport.h"
#include "PrivateFixture.h"
#include "Reconnector.h"
#include "RelayBucketModel.h"
#include "RelayPacer.h"
#include "SilentPaths.h"

namespace {

using Lines = std::vector<std::string>;

class RideOutFixture : public PrivateFixture {
 protected:
  void SetUp() override {
    // The jitter's factor at 1: the delays are 1 s, 1.2 s, 1.44 s ...
    timing.random = [] { return 1.0; };
    timing.reconnect_tick = 2ms;
    PrivateFixture::SetUp();
  }
  std::size_t Count(const std::string& line) const {
    return static_cast<std::size_t>(std::count(window.tcp_log.begin(), window.tcp_log.end(), line));
  }
  bool Shown(const std::string& line) const {
    return std::find(window.udp_log.begin(), window.udp_log.end(), line) != window.udp_log.end();
  }
  void SendToBob(const std::string& text) {
    window.selected = 0;
    window.texts[TEditId::Message] = text;
    form->BtnSendMsgClick();
  }
  // The server ends the connection; returns once the client scheduled its first try.
  void Lose() {
    const std::size_t tries = Count("Reconnecting in 1 s.");
    server.CloseClient();
    ASSERT_TRUE(PumpUntil([&] { return Count("Reconnecting in 1 s.") > tries; }));
  }
  // The clock reaches the next try, which connects: the server takes the connection and reads
  // the login.
  void TryConnects(std::chrono::milliseconds delay) {
    const std::size_t connected = Count("Connected.");
    now += delay;
    ASSERT_TRUE(PumpUntil([&] { return Count("Connected.") > connected; }));
    ASSERT_TRUE(server.Accept());
    ASSERT_EQ(server.Read(16 + 8).size(), 24u);
  }
  void Refuse(const std::string& reason) {
    Write(CMD_LOGIN_REFUSED, RefusalPayload(reason));
    server.CloseClient();
  }
};

TEST_F(RideOutFixture, ALostServerKeepsTheListAndTheChatAndIsLoggedInAgain) {
  ConnectPrivate();
  Lose();
  EXPECT_EQ(Lines(window.tcp_log.end() - 2, window.tcp_log.end()),
            (Lines{"Disconnected.", "Reconnecting in 1 s."}));
  EXPECT_TRUE(window.checked);
  EXPECT_EQ(window.users, (Lines{"bob", "carl"}));
  EXPECT_EQ(window.private_rows.count(0), 1u);

  // bob is direct: the chat goes on both ways, reliably.
  SendToBob("while lost");
  const TOpenedAtPeer at_bob = bob.Open(Next(bob.probe));
  EXPECT_EQ(at_bob.text, "while lost");
  SendTo(bob, bob.Numbered(1, 1, "still here"));
  EXPECT_TRUE(PumpUntil([&] { return Shown("bob Send Message : still here"); }));

  // Not before its time; then the login, the offer and a set that lists bob alone.
  now += 999ms;
  PumpFor(20ms);
  EXPECT_EQ(Count("Connected."), 1u);
  TryConnects(1ms);
  Offer();
  ReadAnswer();
  server.Write(Frame(CMD_OPEN_UDP, 0));
  EXPECT_EQ(Next(udp_server), "$20,abc");
  // The first set lists carl alone: bob may not be back yet, so nothing is given up for him.
  ApplySet("abc\r\n127.0.0.1\r\n1\r\ncarl\r\n127.0.0.2\r\n" + std::to_string(carl.probe.Port()) +
           "\r\n");
  EXPECT_EQ(window.users, Lines{"carl"});
  ApplySet("abc\r\n127.0.0.1\r\n1\r\nbob\r\n127.0.0.2\r\n" + std::to_string(bob.probe.Port()) +
           "\r\n");
  EXPECT_EQ(window.users, Lines{"bob"});
  EXPECT_EQ(window.private_rows.count(0), 1u) << "bob stays private until the keys frame";
  EXPECT_TRUE(window.checked);
  // Nothing was given up for the loss: bob's message waits for his acknowledgement.
  EXPECT_EQ(form->ReliableChat().Unsettled(), 1u);
  for (const std::string& line : window.udp_log)
    EXPECT_EQ(line.rfind("Not delivered", 0), std::string::npos) << line;

  // A later loss starts from the first delay again.
  Lose();
}

TEST_F(RideOutFixture, AFailedTryIsOneLineAndTheNextComesLater) {
  ConnectPrivate();
  const int port = server.Port();
  Lose();
  {
    TFakeServer gone;  // a port that refuses connections once this closes
    form->TCPClient().Port = gone.Port();
  }
  const std::size_t lines = window.tcp_log.size();
  now += 1s;
  ASSERT_TRUE(PumpUntil([&] { return window.tcp_log.size() > lines; }));
  PumpFor(20ms);
  EXPECT_EQ(
      Lines(window.tcp_log.begin() + static_cast<std::ptrdiff_t>(lines), window.tcp_log.end()),
      Lines{"Reconnecting in 2 s."});
  EXPECT_TRUE(window.warnings.empty());
  EXPECT_TRUE(window.checked);
  form->TCPClient().Port = port;
  TryConnects(1200ms);
}

TEST_F(RideOutFixture, UntickingWhileReconnectingEndsItAsAlways) {
  ConnectPrivate();
  SendToBob("unanswered");
  Lose();
  Click();
  EXPECT_FALSE(window.checked);
  EXPECT_TRUE(window.users.empty());
  EXPECT_TRUE(Shown("Not delivered to bob (left before answering): unanswered"));
  const Lines log = window.tcp_log;
  now += 10min;
  PumpFor(50ms);
  EXPECT_EQ(window.tcp_log, log) << "no try after the untick";
  EXPECT_FALSE(server.Accept(20ms));
}

// A re-login refused as in use may meet our own dead login: tried again within the window,
// then given up with the reason. Any other refusal is final at once.
TEST_F(RideOutFixture, ARefusedReloginIsRetriedOnlyWhileTheIdMayBeOurDeadLogin) {
  ConnectPrivate();
  Lose();
  TryConnects(1s);
  Refuse(std::string(kIdInUseReason));
  ASSERT_TRUE(PumpUntil([&] { return Count("Reconnecting in 2 s.") == 1; }));
  EXPECT_EQ(Count("Login refused: the id is in use"), 1u);
  EXPECT_TRUE(window.checked);
  EXPECT_EQ(window.users, (Lines{"bob", "carl"}));

  now += kInUseRetryWindow;
  TryConnects(0ms);
  Refuse(std::string(kIdInUseReason));
  ASSERT_TRUE(PumpUntil([&] { return !window.checked; }));
  EXPECT_EQ(Count("Not logging in again: the id is in use"), 1u);
  EXPECT_TRUE(window.users.empty());

  // Another reason, within the window: final.
  window.tcp_log.clear();
  ConnectAndLogin();
  Offer();
  ReadAnswer();
  Lose();
  TryConnects(1s);
  Refuse("the server is full");
  ASSERT_TRUE(PumpUntil([&] { return !window.checked; }));
  EXPECT_EQ(Count("Not logging in again: the server is full"), 1u);
  EXPECT_EQ(Count("Reconnecting in 2 s."), 0u);
}

using TRelayBucket = TRelayBucketModel<std::chrono::steady_clock::time_point>;

// bob listed at a relay port (at the server's address): while the server is lost the messages
// to him wait; once it is back, they and their resends go no faster than the relay forwards.
TEST_F(RideOutFixture, WhatGoesToTheRelayWaitsForTheServerThenKeepsWithinTheRelaysRate) {
  TUdpProbe relay(0, "127.0.0.1");
  ASSERT_TRUE(relay.Bound());
  const std::string set =
      "abc\r\n127.0.0.1\r\n1\r\nbob\r\n127.0.0.1\r\n" + std::to_string(relay.Port()) + "\r\n";
  const auto login = [&] {
    Offer();
    const TPublicKey client = ReadAnswer();
    bob.Pair(client);
    server.Write(Frame(CMD_OPEN_UDP, 0));
    EXPECT_EQ(Next(udp_server), "$20,abc");
    ApplySet(set);
    Write(CMD_PRIVATE_KEYS, *PrivateKeysPayload({{"abc", client}, bob.Key()}));
    EXPECT_TRUE(PumpUntil([&] { return window.private_rows.count(0) == 1; }));
  };
  ConnectAndLogin();
  login();
  PumpFor(50ms);
  while (relay.Receive(0ms)) {
  }

  Lose();
  for (std::size_t k = 0; k < kAckWindow; ++k) SendToBob("m" + std::to_string(k));
  now += 900ms;
  PumpFor(50ms);
  EXPECT_FALSE(relay.Receive(0ms).has_value()) << "the relay went with the server";

  TryConnects(100ms);
  login();
  TRelayBucket bucket{.last = now};
  std::size_t forwarded = 0;
  for (int step = 0; step < 400; ++step) {
    while (const auto d = relay.Receive(0ms)) {
      ASSERT_TRUE(bucket.Forwards(d->data.size(), now)) << "after " << forwarded;
      ++forwarded;
    }
    now += 25ms;
    PumpFor(2ms);
  }
  // Ten seconds: the whole backlog at the pace, none held back for good; bob answers nothing, so
  // what goes again is only the lowest message, as a probe (kQuietPeer).
  EXPECT_GE(forwarded, kAckWindow);
  EXPECT_LT(forwarded, 2 * kAckWindow);
}

TEST_F(RideOutFixture, ASilentPrivatePathIsReportedOnceToOurServer) {
  ConnectPrivate();
  const std::string report = PathSilentFrame("abc", "bob");
  now += kSilentPathAfter;
  EXPECT_EQ(ReadServer(report.size()), report);
  now += 10 * kSilentPathAfter;
  EXPECT_EQ(ReadServer(1, 100ms), "") << "once, and never for carl, who is plain";
  // Heard from again, then silent again: reported again.
  SendTo(bob, "");
  PumpFor(50ms);
  now += kSilentPathAfter;
  EXPECT_EQ(ReadServer(report.size()), report);
}

TEST_F(RideOutFixture, ABasicServerIsNeverSentAReportNorLoggedInAgain) {
  ConnectAndLogin();
  OpenEndpoint();
  ApplySet(Set());
  now += 10 * kSilentPathAfter;
  EXPECT_EQ(ReadServer(1, 100ms), "");
  server.CloseClient();
  ASSERT_TRUE(PumpUntil([&] { return !window.checked; }));
  now += 1min;
  PumpFor(50ms);
  EXPECT_EQ(window.tcp_log.back(), "Disconnected.");
  EXPECT_TRUE(window.users.empty());
  EXPECT_FALSE(server.Accept(20ms));
}

}  // namespace
