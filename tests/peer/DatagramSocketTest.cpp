// Tests of the UDP endpoint on 127.0.0.1: binding, the listener and sends.
//
// The test thread constructs the TUiQueue and so is the UI thread; it runs the handed-off
// datagrams with WaitAndRunPending in bounded loops. Every test closes the queue before the
// endpoint is destroyed, the precondition documented in DatagramSocket.h.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DatagramSocket.h"
#include "OfflineResolver.h"
#include "SocketError.h"
#include "UdpProbe.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kTimeout = 5s;
constexpr const char* kBindFailedText =
    "Could not bind socket. Address and port are already in use.";

sockaddr_in Address(in_addr_t host, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(host);
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  return sa;
}

// A UDP socket bound to host:port without any reuse option, or an invalid TFd when the bind
// fails.
TFd BindUdp(in_addr_t host, int port) {
  TFd fd = OpenSocket(SOCK_DGRAM);
  const sockaddr_in sa = Address(host, port);
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return TFd();
  return fd;
}

int BoundPort(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

// A port that nobody holds at the moment (the system picks it; the socket is closed again).
int FreeUdpPort() {
  const TFd fd = BindUdp(INADDR_ANY, 0);
  return fd.Valid() ? BoundPort(fd.Get()) : 0;
}

// The first port p in [lo, hi] such that p .. p+count-1 can all be bound on 0.0.0.0; 0 if none.
int FreePortRun(int lo, int hi, int count) {
  for (int p = lo; p + count - 1 <= hi; ++p) {
    bool all = true;
    for (int i = 0; i < count && all; ++i) all = BindUdp(INADDR_ANY, p + i).Valid();
    if (all) return p;
  }
  return 0;
}

// The descriptor of the endpoint's socket, found among this process's descriptors as the UDP
// socket bound to 0.0.0.0:port; -1 if there is none.
int FindUdpSocket(int port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (...) {
      continue;
    }
    int type = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_DGRAM) continue;
    sockaddr_in sa{};
    socklen_t salen = sizeof sa;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &salen) != 0) continue;
    if (sa.sin_family == AF_INET && ntohs(sa.sin_port) == port &&
        sa.sin_addr.s_addr == htonl(INADDR_ANY))
      return fd;
  }
  return -1;
}

std::string AllByteValues() {
  std::string s;
  for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
  return s;
}

class DatagramSocketTest : public ::testing::Test {
 protected:
  DatagramSocketTest() : server_(std::make_unique<TDatagramSocket>(queue_)) {
    server_->Resolver = &OfflineResolver();  // names never reach the machine's resolver
    server_->OnUDPRead = [this](const std::string& data, const TUdpEndpoint& from) {
      received_.push_back(data);
      sources_.push_back(from);
      handler_threads_.push_back(std::this_thread::get_id());
    };
  }
  // The precondition of ~TDatagramSocket: close the queue first.
  ~DatagramSocketTest() override {
    queue_.Close();
    server_.reset();
  }

  // Opens the endpoint on a free high port and returns it.
  int OpenOnFreePort() {
    server_->DefaultPort = FreeUdpPort();
    server_->Open();
    return server_->LocalPort();
  }

  // Runs the UI queue until done() holds or the time-out has passed; returns done().
  bool PumpUntil(const std::function<bool()>& done, Clock::duration timeout = kTimeout) {
    const auto deadline = Clock::now() + timeout;
    while (!done() && Clock::now() < deadline) queue_.WaitAndRunPending(20ms);
    return done();
  }

  // Waits (without running the queue) until the listener has queued a hand-off.
  bool WaitForPendingHandOff() {
    const auto deadline = Clock::now() + kTimeout;
    while (!queue_.HasPending() && Clock::now() < deadline) std::this_thread::sleep_for(2ms);
    return queue_.HasPending();
  }

  TUiQueue queue_;
  std::unique_ptr<TDatagramSocket> server_;
  std::vector<std::string> received_;
  std::vector<TUdpEndpoint> sources_;
  std::vector<std::thread::id> handler_threads_;
};

TEST_F(DatagramSocketTest, DatagramReachesOnUDPReadOnTheUiThreadWithExactBytes) {
  const int port = OpenOnFreePort();
  ASSERT_TRUE(server_->Active());
  ASSERT_NE(port, 0);
  server_->Open();  // already open: nothing happens
  EXPECT_EQ(server_->LocalPort(), port);

  const std::string bytes = std::string("A\0B\r\n", 5) + AllByteValues();
  TUdpProbe peer(0);  // plays the peer
  peer.SendTo(port, bytes);
  peer.SendTo(port, "");  // an empty datagram is delivered as an empty text

  ASSERT_TRUE(PumpUntil([&] { return received_.size() == 2; }));
  EXPECT_EQ(received_[0], bytes);
  EXPECT_EQ(received_[1], "");
  for (const auto& id : handler_threads_) EXPECT_EQ(id, std::this_thread::get_id());
  const TUdpEndpoint peer_endpoint{INADDR_LOOPBACK, static_cast<std::uint16_t>(peer.Port())};
  for (const auto& from : sources_) EXPECT_EQ(from, peer_endpoint);
}

TEST_F(DatagramSocketTest, DatagramLongerThanBufferSizeIsDroppedWhole) {
  const int port = OpenOnFreePort();
  TUdpProbe peer(0);  // plays the peer
  const std::string exactly_full(8192, 'f');
  peer.SendTo(port, exactly_full);
  peer.SendTo(port, std::string(9000, 'x'));
  peer.SendTo(port, "small");

  // Datagrams are handed over in the order received, so once "small" is there the long one
  // has been seen and dropped.
  ASSERT_TRUE(PumpUntil([&] { return received_.size() >= 2; }));
  queue_.WaitAndRunPending(100ms);
  ASSERT_EQ(received_.size(), 2u);
  EXPECT_EQ(received_[0], exactly_full);
  EXPECT_EQ(received_[1], "small");
}

TEST_F(DatagramSocketTest, FailingHandlerIsDroppedAndReceivingGoesOn) {
  const int port = OpenOnFreePort();
  server_->OnUDPRead = [this](const std::string& data, const TUdpEndpoint&) {
    received_.push_back(data);
    if (data == "first") throw std::runtime_error("handler failed");
  };
  TUdpProbe peer(0);  // plays the peer
  peer.SendTo(port, "first");
  peer.SendTo(port, "second");
  ASSERT_TRUE(PumpUntil([&] { return received_.size() == 2; }));
  EXPECT_EQ(received_[1], "second");
}

TEST_F(DatagramSocketTest, TakenPortFailsWithTheBindTextAndKeepsTheBinding) {
  const int port = FreePortRun(22015, 22030, 2);
  ASSERT_NE(port, 0) << "no two free adjacent ports in 22015..22030";
  const TFd blocker = BindUdp(INADDR_ANY, port);
  ASSERT_TRUE(blocker.Valid());
  server_->DefaultPort = port;

  try {
    server_->Open();
    FAIL() << "Open succeeded on a taken port";
  } catch (const EP2PError& e) {
    EXPECT_STREQ(e.what(), kBindFailedText);
  }
  EXPECT_TRUE(server_->HasBinding());
  EXPECT_FALSE(server_->Active());
  EXPECT_EQ(server_->LocalPort(), 0);

  // A send opens without port search: the same port, the same failure, still closed.
  TUdpProbe peer(0);  // plays the peer
  try {
    server_->Send("127.0.0.1", peer.Port(), "x");
    FAIL() << "Send succeeded although the endpoint cannot be bound";
  } catch (const EP2PError& e) {
    EXPECT_STREQ(e.what(), kBindFailedText);
  }
  EXPECT_TRUE(server_->HasBinding());
  EXPECT_FALSE(server_->Active());
  EXPECT_FALSE(peer.Receive(50ms).has_value());

  // The caller's port search: clear, move one port up, open again.
  server_->ClearBindings();
  EXPECT_FALSE(server_->HasBinding());
  server_->DefaultPort++;
  server_->Open();
  EXPECT_TRUE(server_->Active());
  EXPECT_EQ(server_->LocalPort(), port + 1);

  server_->Send("127.0.0.1", peer.Port(), "after");
  const auto got = peer.Receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->data, "after");
  EXPECT_EQ(got->from_port, port + 1);
}

TEST_F(DatagramSocketTest, SendWhileClosedOpensOnDefaultPortAndLeavesFromIt) {
  ASSERT_EQ(server_->DefaultPort, kUdpDefaultPort);
  // The real default port when it is free, else the next free one of the range.
  const int port = FreePortRun(kUdpDefaultPort, 22030, 1);
  ASSERT_NE(port, 0);
  server_->DefaultPort = port;

  TUdpProbe peer(0);  // plays the peer
  const TUdpEndpoint to = server_->Send("127.0.0.1", peer.Port(), "$20,alice");
  EXPECT_EQ(to, (TUdpEndpoint{INADDR_LOOPBACK, static_cast<std::uint16_t>(peer.Port())}));
  EXPECT_TRUE(server_->Active());
  EXPECT_TRUE(server_->HasBinding());
  EXPECT_EQ(server_->LocalPort(), port);

  const auto got = peer.Receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->data, "$20,alice");
  EXPECT_EQ(got->from_port, port);

  // The endpoint receives on the same socket it sends from.
  peer.SendTo(port, "reply");
  ASSERT_TRUE(PumpUntil([&] { return received_.size() == 1; }));
  EXPECT_EQ(received_[0], "reply");
}

TEST_F(DatagramSocketTest, SendAcceptsLocalhostAndDottedQuadWithBlanks) {
  OpenOnFreePort();
  TUdpProbe peer(0);  // plays the peer
  server_->Send("LOCALHOST", peer.Port(), "one");
  server_->Send("LocalHost", peer.Port(), "two");
  server_->Send(" 127 . 0 . 0 . 1 ", peer.Port(), "three");
  for (const char* expected : {"one", "two", "three"}) {
    const auto got = peer.Receive();
    ASSERT_TRUE(got.has_value()) << expected;
    EXPECT_EQ(got->data, expected);
  }
}

TEST_F(DatagramSocketTest, PortGoesOnTheWireAsItsLow16Bits) {
  OpenOnFreePort();
  TUdpProbe peer(0);  // plays the peer
  server_->Send("127.0.0.1", 65536 + peer.Port(), "high");
  server_->Send("127.0.0.1", peer.Port() - 65536, "negative");
  for (const char* expected : {"high", "negative"}) {
    const auto got = peer.Receive();
    ASSERT_TRUE(got.has_value()) << expected;
    EXPECT_EQ(got->data, expected);
  }
}

TEST_F(DatagramSocketTest, SentBytesTravelUnchanged) {
  OpenOnFreePort();
  TUdpProbe peer(0);  // plays the peer
  const std::string bytes = std::string("\0\x80\xff", 3) + AllByteValues() + std::string(9000, 'y');
  server_->Send("127.0.0.1", peer.Port(), bytes);  // longer than 8192 but one datagram: no error
  const auto got = peer.Receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->data, bytes);
}

TEST_F(DatagramSocketTest, UnresolvableHostThrowsHostNotFound) {
  OpenOnFreePort();
  try {
    server_->Send("no-such-host.invalid", 9, "x");
    FAIL() << "Send to an unresolvable host succeeded";
  } catch (const EP2PError& e) {
    const std::string what = e.what();
    EXPECT_EQ(what.rfind("Socket Error # ", 0), 0u) << what;
    const std::string tail = "\r\nHost not found.";
    ASSERT_GE(what.size(), tail.size()) << what;
    EXPECT_EQ(what.substr(what.size() - tail.size()), tail) << what;
  }
  EXPECT_TRUE(server_->Active());
}

TEST_F(DatagramSocketTest, DatagramTooLargeForUdpThrowsPackageSizeTooBig) {
  OpenOnFreePort();
  TUdpProbe peer(0);  // plays the peer
  try {
    server_->Send("127.0.0.1", peer.Port(), std::string(70000, 'z'));
    FAIL() << "a 70000-byte datagram was sent";
  } catch (const EP2PError& e) {
    EXPECT_STREQ(e.what(), "Package Size Too Big.");
  }
  EXPECT_TRUE(server_->Active());
}

TEST(DatagramSocketBroadcast, SoBroadcastFollowsBroadcastEnabled) {
  for (const bool enabled : {true, false}) {
    TUiQueue queue;
    TDatagramSocket server(queue);
    server.BroadcastEnabled = enabled;
    server.DefaultPort = FreeUdpPort();
    server.Open();
    const int fd = FindUdpSocket(server.LocalPort());
    ASSERT_GE(fd, 0);
    int value = -1;
    socklen_t len = sizeof value;
    ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_BROADCAST, &value, &len), 0);
    EXPECT_EQ(value != 0, enabled);
    queue.Close();
  }
}

TEST_F(DatagramSocketTest, DestroyingAnIdleActiveEndpointJoins) {
  const int port = OpenOnFreePort();
  std::this_thread::sleep_for(50ms);  // the listener is inside its poll
  queue_.Close();
  server_.reset();
  EXPECT_TRUE(BindUdp(INADDR_ANY, port).Valid()) << "the socket was not closed";
}

TEST_F(DatagramSocketTest, DestroyingWithAPendingDatagramAfterClosingTheQueueJoins) {
  const int port = OpenOnFreePort();
  TUdpProbe peer(0);  // plays the peer
  peer.SendTo(port, "pending");
  ASSERT_TRUE(WaitForPendingHandOff());  // the listener now waits for the UI thread
  queue_.Close();
  server_.reset();
  EXPECT_TRUE(received_.empty());
}

TEST_F(DatagramSocketTest, DatagramHandedOverDuringShutdownIsNotShown) {
  const int port = OpenOnFreePort();
  TUdpProbe peer(0);  // plays the peer
  peer.SendTo(port, "late");
  ASSERT_TRUE(WaitForPendingHandOff());

  // Destroy from another thread while this (UI) thread goes on running the queue.
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    server_.reset();
    destroyed = true;
  });
  std::this_thread::sleep_for(200ms);  // the stop flag is set before the queue runs again
  const bool joined = PumpUntil([&] { return destroyed.load(); });
  if (!joined) queue_.Close();  // do not hang the test run
  destroyer.join();
  EXPECT_TRUE(joined);
  EXPECT_TRUE(received_.empty());
}

}  // namespace
