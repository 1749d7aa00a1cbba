// A client window logic in one network namespace and a server stand-in in another, joined by a
// veth link. The test thread stays in the client's namespace for the whole test, so the
// client's sockets, and the threads it starts, are there; the server's sockets are made in the
// server's namespace. Skips without root or the ip tool.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "FakeServer.h"
#include "FakeWindow.h"
#include "NetnsPair.h"
#include "NetnsScope.h"
#include "Pump.h"
#include "UdpProbe.h"
#include "uNATClient.h"

class NetnsFixture : public ::testing::Test {
 protected:
  // Only these two addresses exist on the link; the client's namespace has no other route.
  static constexpr const char* kServerAddr = "10.231.0.1";
  static constexpr const char* kClientAddr = "10.231.0.2";

  // Declared so that destruction runs client, namespace switch-back, server, namespaces.
  TUiQueue queue;  // constructed on the test thread, which is therefore the UI thread
  TFakeWindow window;
  std::unique_ptr<TNetnsPair> netns;
  std::unique_ptr<TFakeServer> server;  // the rendezvous server's TCP side
  std::unique_ptr<TUdpProbe> udp;       // and its UDP port
  std::unique_ptr<TNetnsScope> in_client;
  std::unique_ptr<TFrmP2PClient> form;

  void SetUp() override {
    constexpr const char* kNeeds = "needs root and network namespaces: ";
    if (::geteuid() != 0) GTEST_SKIP() << kNeeds << "not running as root";
    const std::string ip = TNetnsPair::FindIpTool();
    if (ip.empty()) GTEST_SKIP() << kNeeds << "the ip tool (iproute2) is not installed";
    netns = std::make_unique<TNetnsPair>(ip);
    if (!netns->Add()) GTEST_SKIP() << kNeeds << "'ip netns add' was refused";
    ASSERT_TRUE(netns->Link(std::string(kServerAddr) + "/24", std::string(kClientAddr) + "/24"));
    {
      TNetnsScope in_server(netns->Server());
      server = std::make_unique<TFakeServer>(SERVER_TCP_PORT, kServerAddr);
      udp = std::make_unique<TUdpProbe>(SERVER_UDP_PORT, kServerAddr);
    }
    ASSERT_TRUE(udp->Bound());
    in_client = std::make_unique<TNetnsScope>(netns->Client());
    // Nothing the client sends may reach the machine's own network.
    ASSERT_TRUE(ThreadInNetns(netns->Client()));

    form = std::make_unique<TFrmP2PClient>(window, queue,
                                           [] { return std::vector<std::string>{kClientAddr}; });
    form->FormCreate();
    window.texts[TEditId::UserId] = "abc";
    window.texts[TEditId::ServerHost] = kServerAddr;
  }
  void TearDown() override {
    form.reset();
    in_client.reset();
    udp.reset();
    server.reset();
    netns.reset();
  }

  // The user's click: the box toggles, then its handler runs.
  void Click() {
    window.checked = !window.checked;
    form->chkTCPActiveClick();
  }

  template <class Pred>
  bool PumpUntil(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return ::PumpUntil(queue, pred, timeout);
  }
  void PumpFor(std::chrono::milliseconds d) { ::PumpFor(queue, d); }
  // Waits for the server's datagram while serving the UI queue, as the event loop would.
  std::optional<TDatagram> ServerReceive() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
      queue.RunPending();
      if (auto d = udp->Receive(std::chrono::milliseconds(10))) return d;
    }
    return std::nullopt;
  }
};
