// Our clients and a client of the basic protocol in one group, on the real server in-process on
// loopback: ours chat privately with each other, and the basic one sees only the datagrams and
// frames it always knew, in both ways the server can list users.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FakeWindow.h"
#include "KeepalivePlan.h"
#include "OfflineResolver.h"
#include "PrivateFrames.h"
#include "RendezvousServer.h"
#include "SocketError.h"
#include "TestClient.h"
#include "UiQueue.h"
#include "uNATClient.h"
#include "uP2PCommon.h"

namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

bool Contains(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// One of our clients: the core with a fake window, on the test's clock, its UDP endpoint at a
// free port so that the server can take 22015.
struct TOurClient {
  TFakeWindow window;
  std::unique_ptr<TFrmP2PClient> form;

  TOurClient(TUiQueue& queue, const std::string& id, int server_port,
             const TKeepaliveTiming& timing) {
    form = std::make_unique<TFrmP2PClient>(
        window, queue, [] { return Lines{"127.0.0.1"}; }, timing);
    form->FormCreate();
    form->TCPClient().Port = server_port;
    form->TCPClient().Resolver = &OfflineResolver();
    form->UDPServer().Resolver = &OfflineResolver();
    form->UDPServer().DefaultPort = 0;
    window.texts[TEditId::UserId] = id;
    window.texts[TEditId::ServerHost] = "127.0.0.1";
  }
  ~TOurClient() { form.reset(); }  // the form first: it stops the workers that reach the window

  int RowOf(const std::string& user) const {
    const auto it = std::find(window.users.begin(), window.users.end(), user);
    return it == window.users.end() ? -1 : static_cast<int>(it - window.users.begin());
  }
  bool PrivateWith(const std::string& user) const {
    return window.private_rows.count(RowOf(user)) == 1;
  }
  void SendTo(const std::string& user, const std::string& text) {
    window.selected = RowOf(user);
    window.texts[TEditId::Message] = text;
    form->BtnSendMsgClick();
  }
  void SendAll(const std::string& text) {
    window.texts[TEditId::Message] = text;
    form->BtnSendAllMsgClick();
  }
};

// A client of the basic protocol, scripted: it writes the login frame and nothing else on TCP,
// registers when told to (command 16), reads every frame and acts on sets only (it punches the
// users listed); on UDP it sends and records the basic datagrams.
struct TBasicClient {
  std::string id;
  TTestClient tcp;
  TUdpSocket udp;
  std::vector<std::uint8_t> commands;  // of every frame received, in order
  std::map<std::string, int> listed;   // id -> port, from the last set
  std::vector<TUdpSocket::TDatagram> datagrams;

  TBasicClient(int tcp_port, std::string user_id) : id(std::move(user_id)), tcp(tcp_port) {
    tcp.Login(id);
  }

  // Takes whatever has arrived, waiting a moment at most.
  void Poll() {
    // 2 ms: the reader rounds what is left down to whole milliseconds, and polls only above 0.
    while (const auto f = tcp.Next(2ms)) {
      commands.push_back(f->cmd);
      if (f->cmd == CMD_OPEN_UDP) udp.SendTo(SERVER_UDP_PORT, Registration(id));
      if (f->cmd == CMD_CONN_INFO_SET) Apply(f->payload);
    }
    while (auto d = udp.Receive(0ms)) datagrams.push_back(std::move(*d));
  }
  // The basic client's send: the text to the port the last set lists the user at.
  void SendTo(const std::string& user, const std::string& data) {
    udp.SendTo(listed.at(user), data);
  }
  // What came from the port the last set lists the user at.
  Lines From(const std::string& user) const {
    Lines out;
    const auto it = listed.find(user);
    for (const auto& d : datagrams)
      if (it != listed.end() && d.from_port == it->second) out.push_back(d.data);
    return out;
  }
  bool Got(const std::string& user, const std::string& data) const {
    return Contains(From(user), data);
  }

 private:
  void Apply(const std::string& set) {
    Lines lines;
    for (std::size_t at = 0; at < set.size();) {
      const std::size_t end = set.find("\r\n", at);
      if (end == std::string::npos) break;
      lines.push_back(set.substr(at, end - at));
      at = end + 2;
    }
    listed.clear();
    for (std::size_t k = 0; k + 2 < lines.size(); k += 3)
      listed[lines[k]] = std::stoi(lines[k + 2]);
    // The basic client punches everyone a set lists; through the relay this also teaches the
    // path to bob, without which nothing reaches him.
    for (const auto& [user, port] : listed)
      if (user != id) udp.SendTo(port, id + " : Noop Message");
  }
};

class MixedChatTest : public ::testing::TestWithParam<ERelayMode> {
 protected:
  TUiQueue queue;  // constructed on the test thread, which is therefore the UI thread
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point() + 1h;
  TKeepaliveTiming timing;
  TServerOptions options;
  std::unique_ptr<TRendezvousServer> server;
  std::thread thread;

  void SetUp() override {
    TServerOptions& o = options;
    o.bind_address = "127.0.0.1";
    o.tcp_port = 0;
    // Our client registers at the fixed port, on the host it connected to.
    o.udp_port = SERVER_UDP_PORT;
    o.relay = GetParam();
    // Sets follow each login quickly; the pacing has tests of its own.
    o.set_interval = 10ms;
    if (o.relay == ERelayMode::All) {
      TUdpSocket free_port;  // the relay skips any port of its range taken since
      o.relay_first_port = static_cast<std::uint16_t>(free_port.Port());
      o.relay_last_port = static_cast<std::uint16_t>(std::min(free_port.Port() + 63, 65535));
    }
    try {
      server = std::make_unique<TRendezvousServer>(o);
    } catch (const EP2PError& e) {
      GTEST_SKIP() << "UDP port 22015 is taken on this machine: " << e.what();
    }
    // A restart listens where this one did.
    options.tcp_port = server->TcpPort();
    thread = std::thread([this] { server->Run(); });
    timing.now = [this] { return now; };
    timing.tick = 2ms;
    timing.reconnect_tick = 2ms;
  }
  void TearDown() override { StopServer(); }

  // The server ends as a killed one does for its clients: every connection closes at once.
  void StopServer() {
    if (!thread.joinable()) return;
    server->Stop();
    thread.join();
    server.reset();
  }
  void RestartServer() {
    server = std::make_unique<TRendezvousServer>(options);
    thread = std::thread([this] { server->Run(); });
  }

  std::unique_ptr<TOurClient> Ours(const std::string& id) {
    auto c = std::make_unique<TOurClient>(queue, id, server->TcpPort(), timing);
    c->form->SetTCPActive(true);
    return c;
  }
  // Serves both for a while, for what must not come.
  void Serve(TBasicClient& basic, std::chrono::milliseconds d) {
    Until(
        basic, [] { return false; }, d);
  }
  // Serves our clients' hand-offs and the basic client's sockets until pred holds.
  template <class Pred>
  bool Until(TBasicClient& basic, Pred pred, std::chrono::milliseconds wait = 5s) {
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
      basic.Poll();
      if (pred()) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      queue.WaitAndRunPending(5ms);
    }
  }
};

// alice and carol are ours, bob speaks the basic protocol. Whatever ours do (punch, a message to
// bob, messages to all, keepalives), bob gets only datagrams of the basic protocol and frames
// 16, 17 and 32; ours show bob's datagrams as they always did and keep him without the lock,
// while the two of them are private with each other.
TEST_P(MixedChatTest, TheBasicClientSeesOnlyBasicDatagramsBesidePrivateOnes) {
  auto alice = Ours("alice");
  auto carol = Ours("carol");
  TBasicClient bob(server->TcpPort(), "bob");
  const auto all_listed = [&] {
    for (TOurClient* c : {alice.get(), carol.get()})
      if (c->window.users.size() != 2 || c->RowOf("bob") < 0) return false;
    return bob.listed.size() == 3;
  };
  ASSERT_TRUE(Until(bob, all_listed)) << "alice lists " << alice->window.users.size();
  ASSERT_TRUE(Until(bob, [&] {
    return alice->PrivateWith("carol") && carol->PrivateWith("alice");
  })) << "alice and carol never got each other's keys";
  EXPECT_EQ(alice->window.private_rows.at(alice->RowOf("carol")),
            carol->window.private_rows.at(carol->RowOf("alice")));
  ASSERT_TRUE(Until(bob, [&] {
    return Contains(alice->window.udp_log, "bob : Noop Message") &&
           Contains(carol->window.udp_log, "bob : Noop Message");
  })) << "bob's punches never reached ours";
  // Direct, ours punch bob once they list him; through the relay those punches may come before
  // bob's punch taught the relay his path, and are then dropped there.
  if (GetParam() == ERelayMode::Off) {
    EXPECT_TRUE(Until(bob, [&] {
      return bob.Got("alice", "alice : Noop Message") && bob.Got("carol", "carol : Noop Message");
    })) << "ours never punched bob";
  }

  // bob chats as the basic client does.
  bob.SendTo("alice", "bob Send Message : yo");
  bob.SendTo("alice", "bobSend Message : yo all");
  bob.SendTo("carol", "bobSend Message : yo all");
  EXPECT_TRUE(Until(bob,
                    [&] {
                      return Contains(alice->window.udp_log, "bob Send Message : yo") &&
                             Contains(alice->window.udp_log, "bobSend Message : yo all") &&
                             Contains(carol->window.udp_log, "bobSend Message : yo all");
                    }))
      << "alice shows " << ::testing::PrintToString(alice->window.udp_log);

  alice->SendTo("bob", "hi");
  alice->SendAll("hi");
  carol->SendAll("hey");
  EXPECT_TRUE(Until(bob, [&] {
    return bob.Got("alice", "alice Send Message : hi") &&
           bob.Got("alice", "aliceSend Message : hi") &&
           bob.Got("carol", "carolSend Message : hey");
  }));
  EXPECT_TRUE(Until(bob, [&] {
    return Contains(carol->window.udp_log, "aliceSend Message : hi") &&
           Contains(alice->window.udp_log, "carolSend Message : hey");
  })) << "the sealed messages between ours";
  // Between ours they are acknowledged, and nothing of it reaches bob.
  now += kAckDelay;
  EXPECT_TRUE(Until(bob, [&] {
    return alice->form->ReliableChat().Unsettled() == 0 &&
           carol->form->ReliableChat().Unsettled() == 0;
  })) << "ours never acknowledged each other's messages";
  // A keepalive round: bob gets empty datagrams, as from any client of before. The relay absorbs
  // them until a path has been quiet for seconds of its own clock (kForwardKeepaliveAfter), but
  // carries on whatever else ours would send instead.
  now += kKeepalivePeriod;
  if (GetParam() == ERelayMode::Off) {
    EXPECT_TRUE(Until(bob, [&] { return bob.Got("alice", "") && bob.Got("carol", ""); }));
  }
  Serve(bob, 300ms);  // whatever else would come

  const std::map<std::string, std::set<std::string>> allowed = {
      {"alice", {"alice : Noop Message", "alice Send Message : hi", "aliceSend Message : hi", ""}},
      {"carol", {"carol : Noop Message", "carolSend Message : hey", ""}},
  };
  const std::map<std::string, Lines> chat = {
      {"alice", {"alice Send Message : hi", "aliceSend Message : hi"}},
      {"carol", {"carolSend Message : hey"}},
  };
  for (const auto& [from, forms] : allowed) {
    Lines chat_got;
    for (const std::string& d : bob.From(from)) {
      EXPECT_EQ(d.find('\0'), std::string::npos) << "the private form from " << from;
      EXPECT_EQ(forms.count(d), 1u) << "from " << from << ": " << ::testing::PrintToString(d);
      if (d.find("Send Message : ") != std::string::npos) chat_got.push_back(d);
    }
    EXPECT_EQ(chat_got, chat.at(from)) << "each message once, from " << from;
  }
  std::set<int> ours_ports = {bob.listed.at("alice"), bob.listed.at("carol")};
  for (const auto& d : bob.datagrams)
    EXPECT_EQ(ours_ports.count(d.from_port), 1u)
        << "a datagram from port " << d.from_port << ": " << ::testing::PrintToString(d.data);
  for (const std::uint8_t cmd : bob.commands)
    EXPECT_TRUE(cmd == CMD_OPEN_UDP || cmd == CMD_CONN_INFO_SET || cmd == CMD_PRIVATE_OFFER)
        << "bob got frame " << int{cmd};
  EXPECT_TRUE(std::count(bob.commands.begin(), bob.commands.end(), CMD_PRIVATE_OFFER) == 1)
      << "bob was offered once";

  // Ours show each datagram, sealed or plain, as the plain one reads, and nothing else.
  const std::set<std::string> shown_by_alice = {"bob : Noop Message", "bob Send Message : yo",
                                                "bobSend Message : yo all", "carol : Noop Message",
                                                "carolSend Message : hey"};
  for (const std::string& line : alice->window.udp_log)
    EXPECT_EQ(shown_by_alice.count(line), 1u) << ::testing::PrintToString(line);
  EXPECT_FALSE(alice->PrivateWith("bob"));
  EXPECT_FALSE(carol->PrivateWith("bob"));
  EXPECT_EQ(alice->window.private_rows.size(), 1u);
  EXPECT_EQ(carol->window.private_rows.size(), 1u);
}

// The server goes away mid-chat and comes back: ours keep each other listed, a direct pair
// chats on meanwhile and a relayed one waits, both log in again by themselves, and the message
// sent meanwhile arrives without a report of loss.
TEST_P(MixedChatTest, OursRideOutTheServersLossAndLogInAgain) {
  auto alice = Ours("alice");
  auto carol = Ours("carol");
  TBasicClient bob(server->TcpPort(), "bob");
  ASSERT_TRUE(Until(bob, [&] {
    return alice->PrivateWith("carol") && carol->PrivateWith("alice");
  })) << "alice and carol never got each other's keys";
  const auto logged = [](const TOurClient& c, const std::string& line) {
    return static_cast<std::size_t>(
        std::count(c.window.tcp_log.begin(), c.window.tcp_log.end(), line));
  };
  StopServer();
  ASSERT_TRUE(Until(bob, [&] {
    return logged(*alice, "Reconnecting in 1 s.") == 1 &&
           logged(*carol, "Reconnecting in 1 s.") == 1;
  }));
  for (TOurClient* c : {alice.get(), carol.get()}) {
    EXPECT_TRUE(c->window.checked);
    EXPECT_EQ(c->window.users.size(), 2u) << "the list is kept";
  }

  // On loopback every peer is listed at the server's address, as a relayed one is: whatever the
  // mode, the message waits for the server to be back.
  alice->SendTo("carol", "while lost");
  Serve(bob, 100ms);

  RestartServer();
  TBasicClient bob_again(server->TcpPort(), "bob");
  now += 1s;  // every first try is due
  ASSERT_TRUE(Until(bob_again,
                    [&] {
                      return logged(*alice, "Connected.") == 2 &&
                             logged(*carol, "Connected.") == 2 && alice->PrivateWith("carol") &&
                             carol->PrivateWith("alice");
                    }))
      << "alice logged " << ::testing::PrintToString(alice->window.tcp_log);
  // Resends go at their timers, which the test's clock moves on.
  ASSERT_TRUE(Until(bob_again,
                    [&] {
                      now += 10ms;
                      return Contains(carol->window.udp_log, "alice Send Message : while lost");
                    }))
      << "alice shows " << ::testing::PrintToString(alice->window.udp_log);
  EXPECT_TRUE(Until(bob_again, [&] {
    now += 10ms;
    return alice->form->ReliableChat().Unsettled() == 0;
  }));
  for (TOurClient* c : {alice.get(), carol.get()}) {
    EXPECT_TRUE(c->window.checked);
    for (const std::string& line : c->window.udp_log)
      EXPECT_EQ(line.rfind("Not delivered", 0), std::string::npos) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, MixedChatTest, ::testing::Values(ERelayMode::Off, ERelayMode::All),
                         [](const auto& info) {
                           return std::string(info.param == ERelayMode::Off ? "Direct" : "Relayed");
                         });

}  // namespace
