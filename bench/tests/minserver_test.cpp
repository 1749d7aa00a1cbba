// The burst's reference must do what the protocol asks of a server, or comparing the server
// with it means nothing: command 16 for each login, no set before all N have registered, then
// one set listing all N at the endpoints their registrations came from, and nothing more.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "ChildProcess.h"
#include "ListeningChild.h"
#include "TestClient.h"
#include "uP2PCommon.h"

namespace {

// Long enough for a loopback frame that was wrongly sent to arrive; short for a test that
// waits for nothing to come.
constexpr auto kNothingWait = std::chrono::milliseconds(300);

using TEntry = std::tuple<std::string, std::string, std::string>;

// The set's "id\r\nhost\r\nport\r\n" triples, sorted: the reference lists users in any order.
std::vector<TEntry> Entries(const std::string& payload) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < payload.size();) {
    const std::size_t end = payload.find("\r\n", at);
    if (end == std::string::npos) {
      lines.push_back("<unterminated>" + payload.substr(at));
      break;
    }
    lines.push_back(payload.substr(at, end - at));
    at = end + 2;
  }
  std::vector<TEntry> out;
  for (std::size_t i = 0; i + 2 < lines.size(); i += 3)
    out.emplace_back(lines[i], lines[i + 1], lines[i + 2]);
  if (lines.size() % 3 != 0) out.emplace_back("<partial>", "", "");
  std::sort(out.begin(), out.end());
  return out;
}

class MinServer : public ::testing::Test {
 protected:
  void SetUp() override {
    tcp_ = FreeLoopbackPort(SOCK_STREAM);
    udp_ = FreeLoopbackPort(SOCK_DGRAM);
    std::string error;
    ASSERT_TRUE(StartListening(proc_,
                               {P2P_MINSERVER_PATH, "--clients", "3", "--tcp-port",
                                std::to_string(tcp_), "--udp-port", std::to_string(udp_)},
                               log_, error))
        << error;
  }
  void TearDown() override {
    proc_.Stop();
    std::remove(log_.c_str());
  }

  TChildProcess proc_;
  const std::string log_ = "/tmp/p2p-minserver-test-" + std::to_string(::getpid()) + ".log";
  int tcp_ = 0;
  int udp_ = 0;
};

TEST_F(MinServer, AnswersEachLoginAndListsEveryoneOnceAllHaveRegistered) {
  const std::vector<std::string> ids{"alice", "bob", "carol"};
  std::vector<std::unique_ptr<TTestClient>> clients;
  std::vector<std::unique_ptr<TUdpSocket>> udp;
  for (const std::string& id : ids) {
    clients.push_back(std::make_unique<TTestClient>(tcp_));
    clients.back()->Login(id);
    const auto open_udp = clients.back()->Next();
    ASSERT_TRUE(open_udp) << id;
    EXPECT_EQ(open_udp->cmd, CMD_OPEN_UDP);
    EXPECT_EQ(open_udp->size, 0);
    udp.push_back(std::make_unique<TUdpSocket>());
    ASSERT_TRUE(udp.back()->Bound());
  }

  // Two of three, a stranger's id and a repeat: not yet everyone.
  udp[0]->SendTo(udp_, Registration("alice"));
  udp[1]->SendTo(udp_, Registration("bob"));
  udp[1]->SendTo(udp_, Registration("bob"));
  TUdpSocket stranger;
  stranger.SendTo(udp_, Registration("mallory"));
  EXPECT_FALSE(clients[0]->Next(kNothingWait)) << "a set before all three registered";

  udp[2]->SendTo(udp_, Registration("carol"));
  std::vector<TEntry> expected;
  for (std::size_t i = 0; i < ids.size(); ++i)
    expected.emplace_back(ids[i], "127.0.0.1", std::to_string(udp[i]->Port()));
  std::sort(expected.begin(), expected.end());
  for (std::size_t i = 0; i < clients.size(); ++i) {
    const auto set = clients[i]->NextSet();
    ASSERT_TRUE(set) << ids[i];
    EXPECT_EQ(Entries(*set), expected) << ids[i];
  }

  // One set, once: a later registration sends nothing more.
  udp[0]->SendTo(udp_, Registration("alice"));
  EXPECT_FALSE(clients[1]->Next(kNothingWait));
}

}  // namespace
