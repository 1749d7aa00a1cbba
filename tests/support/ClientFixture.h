// A client window logic wired to a fake window, a UI queue run by the test thread and a fake
// server on loopback.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "FakeServer.h"
#include "FakeWindow.h"
#include "OfflineResolver.h"
#include "Pump.h"
#include "uNATClient.h"
#include "uP2PCommon.h"

class ClientFixture : public ::testing::Test {
 protected:
  TUiQueue queue;  // constructed on the test thread, which is therefore the UI thread
  TFakeWindow window;
  TFakeServer server;
  std::unique_ptr<TFrmP2PClient> form;
  TKeepaliveTiming timing;  // a fixture may set it before this SetUp runs
  TClientFiles files;       // likewise: no folder, nothing written

  void SetUp() override {
    form = std::make_unique<TFrmP2PClient>(
        window, queue,
        [] {
          return std::vector<std::string>{"10.0.0.5", "10.0.0.6"};
        },
        timing, files);
    form->FormCreate();
    form->TCPClient().Port = server.Port();
    // Names go to the tests' own resolver, never to the machine's.
    form->TCPClient().Resolver = &OfflineResolver();
    form->UDPServer().Resolver = &OfflineResolver();
    window.texts[TEditId::UserId] = "abc";
    window.texts[TEditId::ServerHost] = "127.0.0.1";
  }
  void TearDown() override { form.reset(); }

  // The user's click: the box toggles, then its handler runs.
  void Click() {
    window.checked = !window.checked;
    form->chkTCPActiveClick();
  }

  // Ticks the box and lets the server take the login; the connection is then up.
  void ConnectAndLogin() {
    Click();
    ASSERT_TRUE(window.checked);
    ASSERT_TRUE(server.Accept());
    ASSERT_EQ(server.Read(16 + 8).size(), 24u);
  }

  // The server has the client open its UDP endpoint (command 16); returns once it listens.
  void OpenEndpoint() {
    server.Write(Frame(CMD_OPEN_UDP, 0));
    ASSERT_TRUE(PumpUntil([&] { return form->UDPServer().Active(); }));
  }

  // Sends a connection-info set and returns once it is applied (its server log line is in);
  // the number of server log lines before it.
  std::size_t ApplySet(const std::string& payload) {
    const std::size_t before = window.tcp_log.size();
    server.Write(Frame(CMD_CONN_INFO_SET, static_cast<std::int32_t>(payload.size()), payload));
    EXPECT_TRUE(PumpUntil([&] { return window.tcp_log.size() > before; }));
    return before;
  }

  template <class Pred>
  bool PumpUntil(Pred pred) {
    return ::PumpUntil(queue, pred);
  }
  void PumpFor(std::chrono::milliseconds d) { ::PumpFor(queue, d); }
};
