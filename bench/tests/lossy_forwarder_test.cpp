// The lossy path of the stream bench: a datagram that reached the wrong socket, came from the
// wrong place or was dropped at another rate would skew the delivery figures.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "Fd.h"
#include "Loopback.h"
#include "LossyForwarder.h"
#include "SetServer.h"

namespace {

void SendTo(const TFd& fd, int port, const std::string& data) {
  const sockaddr_in to = Loopback(port);
  ASSERT_EQ(::sendto(fd.Get(), data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                     sizeof to),
            static_cast<ssize_t>(data.size()));
}

struct TReceived {
  std::string data;
  int from_port;
};

std::optional<TReceived> Receive(const TFd& fd, int timeout_ms = 2000) {
  pollfd pf{fd.Get(), POLLIN, 0};
  if (::poll(&pf, 1, timeout_ms) <= 0) return std::nullopt;
  char buf[256];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  const ssize_t n =
      ::recvfrom(fd.Get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return std::nullopt;
  return TReceived{std::string(buf, static_cast<std::size_t>(n)), ntohs(from.sin_port)};
}

// Waits until the forwarder has drawn for `total` datagrams from a to b.
bool DrawnFor(const TLossyForwarder& path, std::uint64_t total) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (path.AToB().passed + path.AToB().dropped < total) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

TEST(LossyForwarder, EachSideHearsTheOtherFromWhereItListsIt) {
  int a_port = 0, b_port = 0;
  const TFd a = BoundUdpSocket(a_port);
  const TFd b = BoundUdpSocket(b_port);
  TLossyForwarder path(a_port, b_port, 1);
  SendTo(a, path.PortOfB(), "to b");
  const auto at_b = Receive(b);
  ASSERT_TRUE(at_b);
  EXPECT_EQ(at_b->data, "to b");
  EXPECT_EQ(at_b->from_port, path.PortOfA());
  SendTo(b, path.PortOfA(), "to a");
  const auto at_a = Receive(a);
  ASSERT_TRUE(at_a);
  EXPECT_EQ(at_a->data, "to a");
  EXPECT_EQ(at_a->from_port, path.PortOfB());
  EXPECT_EQ(path.AToB().passed, 1u);
  EXPECT_EQ(path.BToA().passed, 1u);

  // Someone else sending to either socket reaches nobody.
  int c_port = 0;
  const TFd c = BoundUdpSocket(c_port);
  SendTo(c, path.PortOfB(), "stranger");
  SendTo(c, path.PortOfA(), "stranger");
  EXPECT_FALSE(Receive(b, 200));
  EXPECT_FALSE(Receive(a, 200));
}

TEST(LossyForwarder, DropsAtTheLossRateAndTheSameDatagramsForTheSameSeed) {
  constexpr std::uint64_t kSent = 2000;
  struct TCase {
    double loss;
    std::uint64_t least, most;  // dropped: the rate within five standard deviations
  };
  for (const TCase& t :
       {TCase{0.0, 0, 0}, TCase{0.05, 50, 150}, TCase{0.25, 403, 597}, TCase{1.0, kSent, kSent}}) {
    SCOPED_TRACE(t.loss);
    std::uint64_t dropped[2] = {};
    for (std::uint64_t& d : dropped) {
      int a_port = 0, b_port = 0;
      const TFd a = BoundUdpSocket(a_port);
      const TFd b = BoundUdpSocket(b_port);
      TLossyForwarder path(a_port, b_port, 7);
      path.SetLoss(t.loss);
      // In steps that the forwarder's socket holds whole: the kernel drops none of them.
      for (std::uint64_t k = 0; k < kSent; ++k) {
        SendTo(a, path.PortOfB(), "m" + std::to_string(k));
        if (k % 64 == 63) ASSERT_TRUE(DrawnFor(path, k + 1));
      }
      ASSERT_TRUE(DrawnFor(path, kSent));
      d = path.AToB().dropped;
      EXPECT_GE(d, t.least);
      EXPECT_LE(d, t.most);
      EXPECT_EQ(path.AToB().passed, kSent - d);
    }
    EXPECT_EQ(dropped[0], dropped[1]);
  }
}

}  // namespace
