// What a private peer's name and keys are worth to others: plain lines in its name never show,
// and nothing a peer or a stranger sends makes the client send much more towards it.
#include <gtest/gtest.h>

#include <iostream>
#include <regex>

#include "PathCheck.h"
#include "PrivateFixture.h"
#include "ReliableChat.h"
#include "ReplyCredit.h"

namespace {

using Lines = std::vector<std::string>;

// What the drops lines so far count for a reason.
std::size_t Dropped(const Lines& log, const std::string& reason) {
  std::size_t sum = 0;
  const std::regex count("([0-9]+) " + reason);
  for (const std::string& line : log) {
    std::smatch m;
    if (line.starts_with("Private datagrams dropped") && std::regex_search(line, m, count))
      sum += std::stoul(m[1]);
  }
  return sum;
}

// Forged plain lines in a private peer's name, from anywhere, never show; the same forms from a
// plain user show as ever, a user whose id is a prefix of the private one's included.
TEST_F(PrivateFixture, PlainLinesInAPrivatePeersNameNeverShow) {
  ConnectPrivate();
  TUdpProbe bo(0, "127.0.0.2");
  TUdpProbe stranger(0, "127.0.0.3");
  ApplySet(Set() + "bo\r\n127.0.0.2\r\n" + std::to_string(bo.Port()) + "\r\n");
  std::string flipped = bob.Message(EMessageForm::ToOne, "sealed");
  flipped[3] = '\x01';  // the mark after "bob"
  const int port = form->UDPServer().LocalPort();
  const struct {
    const char* from;
    TUdpProbe* probe;
    std::string data;
    const char* reason;  // the drops line's, or null when it is not counted
  } forged[] = {
      {"carl", &carl.probe, "bob Send Message : X", "plain in a private peer's name"},
      {"carl", &carl.probe, "bobSend Message : X", "plain in a private peer's name"},
      {"carl", &carl.probe, "bob : Noop Message", "plain in a private peer's name"},
      {"stranger", &stranger, "bob Send Message : X", "plain in a private peer's name"},
      {"stranger", &stranger, "bob : Noop Message", "plain in a private peer's name"},
      {"bob", &bob.probe, "bob Send Message : X", "plain in a private peer's name"},
      {"bob", &bob.probe, "bobSend Message : X", "plain in a private peer's name"},
      // What our own clients send with each hello: dropped, not counted.
      {"bob", &bob.probe, "bob : Noop Message", nullptr},
      {"bob", &bob.probe, flipped, "broken"},
  };
  for (const auto& c : forged) {
    const std::size_t logged = window.tcp_log.size();
    c.probe->SendTo(port, c.data);
    if (c.reason) {
      // Each drop writes its line at once: a minute passes between the cases.
      EXPECT_TRUE(PumpUntil([&] { return window.tcp_log.size() > logged; }, 1s))
          << c.from << ": " << c.data;
      EXPECT_EQ(Dropped({window.tcp_log.back()}, c.reason), 1u) << c.from << ": " << c.data;
    } else {
      PumpFor(30ms);
      EXPECT_EQ(window.tcp_log.size(), logged) << c.from << ": " << c.data;
    }
    now += kPrivateDropInterval;
  }
  EXPECT_TRUE(window.udp_log.empty()) << window.udp_log.front();

  const struct {
    TUdpProbe* probe;
    std::string data;
    std::string shown;
  } plain[] = {
      {&carl.probe, "carl Send Message : X", "carl Send Message : X"},
      {&carl.probe, "carlSend Message : X", "carlSend Message : X"},
      {&carl.probe, "carl : Noop Message", "carl : Noop Message"},
      // A 0x00 in the text: still basic, cut there as any line.
      {&carl.probe, std::string("carl Send Message : a\0b", 23), "carl Send Message : a"},
      {&bo, "bo Send Message : X", "bo Send Message : X"},
      {&bo, "boSend Message : X", "boSend Message : X"},
      {&bo, "bo : Noop Message", "bo : Noop Message"},
  };
  for (const auto& c : plain) {
    const std::size_t shown = window.udp_log.size();
    c.probe->SendTo(port, c.data);
    EXPECT_TRUE(PumpUntil([&] { return window.udp_log.size() > shown; }, 1s)) << c.shown;
    EXPECT_EQ(window.udp_log.back(), c.shown);
  }
}

// A socket the test sends from, counting bytes each way: what it sent the client, and what the
// client sent it.
struct TCounted {
  TUdpProbe& probe;
  std::size_t to_client = 0;
  std::size_t from_client = 0;
  void Send(int port, const std::string& data) {
    probe.SendTo(port, data);
    to_client += data.size();
  }
  void Drain() {
    while (const auto d = probe.Receive(0ms)) from_client += d->data.size();
  }
};

class AmplificationFixture : public PrivateFixture {
 protected:
  // Sends `count` messages of `size` bytes to bob, each once: the bytes of their first sends.
  std::size_t Unsettled(std::size_t count, std::size_t size) {
    window.selected = 0;
    window.texts[TEditId::Message] = std::string(size, 'm');
    TCounted at_bob{bob.probe};
    for (std::size_t i = 0; i < count; ++i) {
      form->BtnSendMsgClick();
      at_bob.Drain();  // as it comes: a socket's buffer holds less than the whole backlog
    }
    EXPECT_EQ(at_bob.from_client, count * PrivateDatagramSize(3, kNumberedFields + size));
    return at_bob.from_client;
  }
  // bob's acknowledgement: nothing settled, `held` numbers held.
  std::string Ack(const std::vector<std::uint64_t>& held) {
    TAckBlock ack;
    for (const std::uint64_t n : held) ack.held.set(n - 1);
    return SealPrivate(*bob.channel, "bob", bob.secret, EPrivateKind::Ack, EncodeAck(ack)).datagram;
  }
  std::string Hello() { return SealPrivateHello(*bob.channel, "bob", bob.secret).datagram; }
  // Each datagram of the script goes 1 ms after the one before from its socket, and the client
  // is served between them; what the client sends the `watched` sockets is counted as it comes.
  void Play(const std::vector<std::pair<TCounted*, std::string>>& script,
            const std::vector<TCounted*>& watched) {
    const int port = form->UDPServer().LocalPort();
    const auto drain = [&] {
      for (TCounted* c : watched) c->Drain();
    };
    for (const auto& [from, data] : script) {
      from->Send(port, data);
      now += 1ms;
      PumpFor(1ms);
      drain();
    }
    for (int i = 0; i < 50; ++i) {
      PumpFor(2ms);
      drain();
    }
  }
  static void Report(const char* what, const TCounted& c) {
    std::cout << what << ": sent " << c.to_client << " B, got back " << c.from_client << " B (x"
              << (c.to_client ? static_cast<double>(c.from_client) / c.to_client : 0.0) << ")\n";
  }
};

// bob may have sent plain before our key reached him: his plain line from where he is listed
// shows within kPlainRaceGrace of his key's arrival here, and from elsewhere never.
TEST_F(PrivateFixture, APlainLineSentBeforeOurKeyReachedThePeerShowsFromItsEndpointOnly) {
  ConnectPrivate();  // bob's key came at `now`
  const int port = form->UDPServer().LocalPort();
  now += kPlainRaceGrace - 1ms;
  carl.probe.SendTo(port, "bob Send Message : from carl");
  bob.probe.SendTo(port, "bob Send Message : raced the key");
  ASSERT_TRUE(PumpUntil([&] { return !window.udp_log.empty(); }));
  PumpFor(30ms);
  EXPECT_EQ(window.udp_log, Lines{"bob Send Message : raced the key"});
  now += 1ms;
  bob.probe.SendTo(port, "bob Send Message : after the grace");
  PumpFor(50ms);
  EXPECT_EQ(window.udp_log, Lines{"bob Send Message : raced the key"});
}

// What may go to an endpoint at someone else's word: exactly kReplyFactor times what came from
// it, and only the kMaxCreditEndpoints endpoints heard last are counted.
TEST(ReplyCredit, ThreeTimesWhatCameAndTheNewestEndpointsOnly) {
  TReplyCredit credit;
  const auto at = [](int n) { return TUdpEndpoint{0x7f000001, static_cast<std::uint16_t>(n)}; };
  EXPECT_FALSE(credit.Take(at(1), 1)) << "nothing came from there";
  credit.Received(at(1), 100);
  EXPECT_TRUE(credit.Take(at(1), kReplyFactor * 100 - 1));
  EXPECT_TRUE(credit.Take(at(1), 1));
  EXPECT_FALSE(credit.Take(at(1), 1)) << "one byte past the bound";
  credit.Received(at(1), 1);
  EXPECT_TRUE(credit.Take(at(1), kReplyFactor));

  for (int n = 2; n <= static_cast<int>(kMaxCreditEndpoints); ++n) credit.Received(at(n), 10);
  EXPECT_EQ(credit.Left(at(2)), kReplyFactor * 10) << "within the bound, every one counted";
  credit.Received(at(0), 10);
  EXPECT_EQ(credit.Left(at(1)), 0u) << "the oldest is forgotten for the newest";
  EXPECT_EQ(credit.Left(at(2)), kReplyFactor * 10);
  EXPECT_EQ(credit.Left(at(0)), kReplyFactor * 10);
}

// bob's plain punch from where he is listed shows only with one of his sealed datagrams from
// there within kPunchProofWait, before or after it, as his client sends a hello with each punch;
// a punch lost on the way shows nothing, whatever came sealed.
TEST_F(PrivateFixture, APrivatePeersPunchShowsOnlyWithItsSealedProofFromThere) {
  ConnectPrivate();
  const auto hello = [&] {
    SendTo(bob, SealPrivateHello(*bob.channel, "bob", bob.secret).datagram);
  };
  const auto punch = [&] { SendTo(bob, "bob : Noop Message"); };
  const struct {
    const char* what;
    bool hello_first;
    std::chrono::milliseconds apart;
    bool shown;
  } cases[] = {
      {"punch, then its hello", false, 0ms, true},
      {"hello, then the punch", true, 0ms, true},
      {"the hello just within the wait", false, kPunchProofWait - 1ms, true},
      {"the hello at the wait's end", false, kPunchProofWait, false},
      {"the punch at the wait's end after a hello", true, kPunchProofWait, false},
  };
  for (const auto& c : cases) {
    now += 1h;  // nothing of the case before counts
    c.hello_first ? hello() : punch();
    PumpFor(20ms);
    now += c.apart;
    c.hello_first ? punch() : hello();
    PumpFor(30ms);
    EXPECT_EQ(window.udp_log, c.shown ? Lines{"bob : Noop Message"} : Lines{}) << c.what;
    window.udp_log.clear();
  }
}

// For each hostile behaviour of a peer that holds the keys, the bytes the client sends towards
// each address stay within kReplyFactor times what came from it (its own messages' first sends
// aside), within the half second played: before any resend timer (kFirstResend), so every byte
// that goes is one the peer's datagrams asked for.
TEST_F(AmplificationFixture, NoPeerMakesTheClientSendMoreThanThreeTimesWhatItSent) {
  ConnectPrivate();
  TCounted at_bob{bob.probe};
  TUdpProbe third_probe(0, "127.0.0.3");
  TCounted third{third_probe};

  // (a) 500 acknowledgements holding the last of 100 unsettled messages of 1,000 bytes, and
  // numbers never sent: the resends they ask for are paid for, not the whole backlog each time.
  Unsettled(100, 1000);
  std::vector<std::uint64_t> held = {100};
  for (std::uint64_t n = 101; n <= kAckWindow; ++n) held.push_back(n);
  std::vector<std::pair<TCounted*, std::string>> script;
  for (int i = 0; i < 500; ++i) script.emplace_back(&at_bob, Ack(held));
  Play(script, {&at_bob, &third});
  Report("(a) acks holding unsent numbers", at_bob);
  EXPECT_LE(at_bob.from_client, kReplyFactor * at_bob.to_client);

  // (b) the same from a third address, which the acknowledgements open from.
  for (auto& step : script) step = {&third, Ack(held)};
  Play(script, {&at_bob, &third});
  Report("(b) the same from a third address", third);
  EXPECT_LE(third.from_client, kReplyFactor * third.to_client);
  EXPECT_EQ(form->Peers()[0].Port, bob.probe.Port()) << "moved without a path check";

  // (c) hellos alone, from 20 new endpoints, once a path check may go again.
  now += kChallengeEvery;
  std::vector<std::unique_ptr<TUdpProbe>> probes;
  std::vector<TCounted> news;
  for (int i = 0; i < 20; ++i) probes.push_back(std::make_unique<TUdpProbe>(0, "127.0.0.4"));
  for (auto& p : probes) news.push_back({*p});
  script.clear();
  for (int i = 0; i < 500; ++i) script.emplace_back(&news[i % news.size()], Hello());
  std::vector<TCounted*> watched;
  for (TCounted& c : news) watched.push_back(&c);
  Play(script, watched);
  TCounted all_new{third_probe};
  for (TCounted& c : news) {
    EXPECT_LE(c.from_client, kReplyFactor * c.to_client);
    all_new.to_client += c.to_client;
    all_new.from_client += c.from_client;
  }
  Report("(c) hellos from new endpoints", all_new);
}

// (d) Three unsettled messages and a peer that acknowledges as fast as it can, holding the last:
// the two before it go again at most as the peer's own bytes pay.
TEST_F(AmplificationFixture, ThreeUnsettledMessagesAreNotAmplified) {
  ConnectPrivate();
  TCounted at_bob{bob.probe};
  Unsettled(3, 100);
  std::vector<std::pair<TCounted*, std::string>> script;
  for (int i = 0; i < 500; ++i) script.emplace_back(&at_bob, Ack({3}));
  Play(script, {&at_bob});
  Report("(d) 3 unsettled messages", at_bob);
  EXPECT_LE(at_bob.from_client, kReplyFactor * at_bob.to_client);
  EXPECT_GT(at_bob.from_client, 0u) << "the missing ones are resent early at all";
}

}  // namespace
