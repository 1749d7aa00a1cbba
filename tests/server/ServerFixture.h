// The server in-process on 127.0.0.1 at free ports, run by its own thread for one test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "PrivateFrames.h"
#include "RendezvousServer.h"
#include "TestClient.h"
#include "uP2PCommon.h"

// Short bounds, so the tests reach them quickly; every client here logs in at once and reads.
inline constexpr std::chrono::milliseconds kTestLoginTimeout{1000};
inline constexpr std::size_t kTestMaxUnsent = 8 * 1024;
// Tests that change the set step by step wait for each set; the pacing has tests of its own.
inline constexpr std::chrono::milliseconds kTestSetInterval{10};
// Tests that move an endpoint wait this long for the check of the move.
inline constexpr std::chrono::milliseconds kTestClaimWait{20};

// A logged-in user with its own UDP socket, as a client program would be.
struct TTestUser {
  TTestUser(int tcp_port, std::string user_id, int rcvbuf = 0)
      : id(std::move(user_id)), tcp(tcp_port, rcvbuf) {}
  std::string id;
  TTestClient tcp;
  TUdpSocket udp;
  std::string offer;  // the payload of the private chat's offer
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TServerOptions o;
    o.bind_address = "127.0.0.1";
    o.tcp_port = 0;
    o.udp_port = 0;
    o.login_timeout = kTestLoginTimeout;
    o.max_unsent_bytes = kTestMaxUnsent;
    // These tests move endpoints at will; the change limit has tests of its own.
    o.endpoint_change_window = std::chrono::milliseconds(0);
    o.set_interval = kTestSetInterval;
    o.claim_wait = kTestClaimWait;
    // These tests read the users' own endpoints in the sets; the relay modes have their own.
    o.relay = ERelayMode::Off;
    Adjust(o);
    server_ = std::make_unique<TRendezvousServer>(o);
    Prepare(*server_);
    thread_ = std::thread([this] { server_->Run(); });
  }
  void TearDown() override { StopServer(); }

  // Lets a test's fixture change the options before the server starts.
  virtual void Adjust(TServerOptions&) {}
  // ... and set up the server before it runs.
  virtual void Prepare(TRendezvousServer&) {}
  // Stops the server and waits until Run() has returned; once only.
  void StopServer() {
    if (!thread_.joinable()) return;
    server_->Stop();
    thread_.join();
  }

  int TcpPort() const { return server_->TcpPort(); }
  int UdpReceiveBuffer() const { return server_->UdpReceiveBuffer(); }
  int UdpPort() const { return server_->UdpPort(); }

  // Connects and logs in as a client of the basic protocol; fails the test unless the answer is
  // command 16 and then the private chat's offer, which such a client ignores.
  std::unique_ptr<TTestUser> LogIn(const std::string& id, int rcvbuf = 0) {
    auto user = std::make_unique<TTestUser>(TcpPort(), id, rcvbuf);
    user->tcp.Login(id);
    const auto frame = user->tcp.Next();
    EXPECT_TRUE(frame && frame->cmd == CMD_OPEN_UDP) << id << " got no command 16";
    const auto offer = user->tcp.Next();
    EXPECT_TRUE(offer && offer->cmd == CMD_PRIVATE_OFFER) << id << " was not offered";
    if (offer) user->offer = offer->payload;
    return user;
  }
  void Register(TTestUser& user) { user.udp.SendTo(UdpPort(), Registration(user.id)); }
  // Registers from a new socket while the old endpoint is in use: the server asks the user
  // over TCP, and the second registration stands for the client's answer from its new port.
  // The move is listed once the check ends.
  void MoveTo(TTestUser& user, TUdpSocket&& socket) {
    user.udp = std::move(socket);
    Register(user);
    Register(user);
  }

 private:
  std::unique_ptr<TRendezvousServer> server_;
  std::thread thread_;
};
