// A user whose path dies without a close while a set is in flight to it: the server must give
// its id back within the user timeout, not after the kernel's retransmissions (about 16 min).
// Needs root: the path is cut by nftables inside a network namespace of the test's own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "RendezvousServer.h"
#include "TestClient.h"
#include "uP2PCommon.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kTestUserTimeout = 1000ms;
// Far above the user timeout plus the retransmission it waits for, far below 16 minutes.
constexpr auto kFreedWithin = 30s;

// Exit codes of the child, for the parent's message.
enum EChild { kFreed = 0, kNoNamespace = 10, kNoLoopback, kNoLogin, kNoCut, kNotFreed };

// Logs in as id from 127.0.0.2 (the address whose packets will be dropped); the socket or -1.
int LogInFromSecondAddress(int port, const std::string& id) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  const std::string login = LoginFrame(id);
  if (::send(fd, login.data(), login.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(login.size()))
    return -1;
  char header[kHeaderSize];
  if (::recv(fd, header, sizeof header, MSG_WAITALL) != static_cast<ssize_t>(sizeof header) ||
      header[0] != CMD_OPEN_UDP)
    return -1;
  return fd;
}

EChild RunInOwnNamespace() {
  if (::unshare(CLONE_NEWNET) != 0) return kNoNamespace;
  if (std::system("ip link set lo up") != 0) return kNoLoopback;
  TServerOptions o;
  o.bind_address = "127.0.0.1";
  o.tcp_port = 0;
  o.udp_port = 0;
  o.tcp_user_timeout = kTestUserTimeout;
  o.relay = ERelayMode::Off;
  TRendezvousServer server(o);
  std::thread run([&] { server.Run(); });
  const auto finish = [&](EChild result) {
    server.Stop();
    run.join();
    return result;
  };

  const int dead = LogInFromSecondAddress(server.TcpPort(), "dead");
  if (dead < 0) return finish(kNoLogin);
  TUdpSocket dead_udp("127.0.0.2");
  dead_udp.SendTo(server.UdpPort(), Registration("dead"));
  TTestClient alive(server.TcpPort());
  alive.Login("alive");
  if (!alive.Next()) return finish(kNoLogin);

  // The path to and from 127.0.0.2 dies; alice's registration then sends dead a set that is
  // never acknowledged.
  if (std::system("nft add table inet vanish && "
                  "nft add chain inet vanish out '{ type filter hook output priority 0; }' && "
                  "nft add rule inet vanish out ip daddr 127.0.0.2 drop && "
                  "nft add rule inet vanish out ip saddr 127.0.0.2 drop") != 0)
    return finish(kNoCut);
  TUdpSocket alive_udp;
  alive_udp.SendTo(server.UdpPort(), Registration("alive"));

  // The real user comes back from a working address: refused while the id is held.
  const auto deadline = std::chrono::steady_clock::now() + kFreedWithin;
  while (std::chrono::steady_clock::now() < deadline) {
    TTestClient again(server.TcpPort());
    again.Login("dead");
    const auto frame = again.Next();
    if (frame && frame->cmd == CMD_OPEN_UDP) {
      ::close(dead);
      return finish(kFreed);
    }
    std::this_thread::sleep_for(200ms);
  }
  ::close(dead);
  return finish(kNotFreed);
}

TEST(VanishedUserTest, DeadPathWithASetInFlightFreesTheIdWithinTheUserTimeout) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root: cuts a path with nftables in a network namespace of its own";
  if (std::system("command -v nft >/dev/null 2>&1 && command -v ip >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "needs nft (nftables) and ip (iproute2)";
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(RunInOwnNamespace());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child did not exit normally";
  switch (WEXITSTATUS(status)) {
    case kFreed:
      break;
    case kNotFreed:
      ADD_FAILURE() << "the dead user still held its id after " << kFreedWithin.count() << " s";
      break;
    default:
      ADD_FAILURE() << "set-up failed in the child, code " << WEXITSTATUS(status);
  }
}

}  // namespace
