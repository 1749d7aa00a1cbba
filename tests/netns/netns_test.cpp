#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>

#include "FakeServer.h"
#include "NetnsFixture.h"
#include "uP2PCommon.h"

namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

TEST_F(NetnsFixture, LoginAndRegistrationCrossTheLinkFromTheClientsAddress) {
  Click();
  EXPECT_EQ(window.tcp_log, (Lines{"Connecting to 10.231.0.1.", "Connected."}));
  ASSERT_TRUE(server->Accept());
  EXPECT_EQ(server->ClientAddress(), kClientAddr);
  // Command 0, id length 3, "abc" padded to 10 bytes, DataSize 10; then the client's address.
  const std::string login = std::string(
                                "\x00\x03"
                                "abc\0\0\0\0\0\0\0"
                                "\x0a\0\0\0",
                                16) +
                            kClientAddr;
  EXPECT_EQ(server->Read(login.size()), login);

  server->Write(Frame(CMD_OPEN_UDP, 0));
  const auto registration = ServerReceive();
  ASSERT_TRUE(registration.has_value());
  EXPECT_EQ(registration->data, "$20,abc");
  EXPECT_EQ(registration->from_address, kClientAddr);
  // It leaves from the endpoint's own socket, which had 22015: free in the client's namespace.
  EXPECT_EQ(registration->from_port, form->UDPServer().LocalPort());
  EXPECT_EQ(registration->from_port, SERVER_UDP_PORT);

  // The endpoint takes datagrams arriving over the link, not only on loopback.
  udp->SendTo(kClientAddr, registration->from_port, "bob : Noop Message");
  ASSERT_TRUE(PumpUntil([&] { return !window.udp_log.empty(); }));
  EXPECT_EQ(window.udp_log, (Lines{"bob : Noop Message"}));

  Click();
  EXPECT_TRUE(server->WaitEnd()) << "the client sent more than the login frame";
}

TEST_F(NetnsFixture, HostWithoutRouteFailsTheConnectAndUnticks) {
  // The client's namespace has no default route: the kernel refuses the connect, nothing is sent.
  window.texts[TEditId::ServerHost] = "10.232.0.1";
  Click();
  EXPECT_FALSE(window.checked);
  EXPECT_FALSE(form->HasListenThread());
  EXPECT_EQ(window.tcp_log,
            (Lines{"Connecting to 10.232.0.1.", "Error while connecting : Socket Error # " +
                                                    std::to_string(ENETUNREACH) +
                                                    "\r\nNetwork is unreachable."}));
}

TEST_F(NetnsFixture, ServerCloseAcrossTheLinkUnticksTheBoxAndLogsOnce) {
  Click();
  ASSERT_TRUE(window.checked);
  ASSERT_TRUE(server->Accept());
  const std::size_t login_size = 16 + std::string(kClientAddr).size();
  ASSERT_EQ(server->Read(login_size).size(), login_size);
  server->CloseClient();
  ASSERT_TRUE(PumpUntil([&] { return !window.checked; }));
  PumpFor(100ms);  // a second report would show up now
  EXPECT_EQ(window.tcp_log, (Lines{"Connecting to 10.231.0.1.", "Connected.", "Disconnected."}));
  EXPECT_FALSE(form->HasListenThread());
}

TEST_F(NetnsFixture, ADeadPathEndsTheConnectionAsTheServersCloseDoes) {
  // The product's times (about 70 s to notice) shortened, so the test waits seconds: the first
  // probe after 1 s of quiet, the connection ended once 3 s pass without an answer.
  form->TCPClient().Keepalive = {1s, 1s, 3, 3s};
  Click();
  ASSERT_TRUE(window.checked);
  ASSERT_TRUE(server->Accept());
  const std::size_t login_size = 16 + std::string(kClientAddr).size();
  ASSERT_EQ(server->Read(login_size).size(), login_size);
  ASSERT_TRUE(netns->SetLinkUp(false));

  // The reader's read fails as when the server closes: unticked, "Disconnected." once.
  const auto cut = std::chrono::steady_clock::now();
  EXPECT_TRUE(PumpUntil([&] { return !window.checked; }, 30s)) << "the dead path went unnoticed";
  std::printf("noticed %.1f s after the cut\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - cut).count());
  PumpFor(100ms);  // a second report would show up now
  EXPECT_EQ(window.tcp_log, (Lines{"Connecting to 10.231.0.1.", "Connected.", "Disconnected."}));
  EXPECT_FALSE(form->HasListenThread());
  EXPECT_FALSE(form->TCPClient().IsOpen());
}

}  // namespace
