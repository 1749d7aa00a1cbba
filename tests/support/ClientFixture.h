// A client window logic wired to a fake window, a UI queue run by the test thread and a fake
// server on loopback.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "FakeServer.h"
#include "FakeWindow.h"
#include "Pump.h"
#include "uNATClient.h"

class ClientFixture : public ::testing::Test {
 protected:
  TUiQueue queue;  // constructed on the test thread, which is therefore the UI thread
  TFakeWindow window;
  TFakeServer server;
  std::unique_ptr<TFrmP2PClient> form;
  TKeepaliveTiming timing;  // a fixture may set it before this SetUp runs

  void SetUp() override {
    form = std::make_unique<TFrmP2PClient>(
        window, queue,
        [] {
          return std::vector<std::string>{"10.0.0.5", "10.0.0.6"};
        },
        timing);
    form->FormCreate();
    form->TCPClient().Port = server.Port();
    window.texts[TEditId::edUserID] = "abc";
    window.texts[TEditId::edTCPHost] = "127.0.0.1";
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

  template <class Pred>
  bool PumpUntil(Pred pred) {
    return ::PumpUntil(queue, pred);
  }
  void PumpFor(std::chrono::milliseconds d) { ::PumpFor(queue, d); }
};
