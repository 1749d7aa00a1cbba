// A client window logic wired to a fake window, a UI queue run by the test thread and a fake
// server on loopback.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "FakeServer.h"
#include "FakeWindow.h"
#include "uNATClient.h"

class ClientFixture : public ::testing::Test {
 protected:
  TUiQueue queue;  // constructed on the test thread, which is therefore the UI thread
  TFakeWindow window;
  TFakeServer server;
  std::unique_ptr<TFrmP2PClient> form;

  void SetUp() override {
    form = std::make_unique<TFrmP2PClient>(window, queue, [] {
      return std::vector<std::string>{"10.0.0.5", "10.0.0.6"};
    });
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

  // Runs handed-off work until pred holds; false after 5 s.
  template <class Pred>
  bool PumpUntil(Pred pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      queue.WaitAndRunPending(std::chrono::milliseconds(10));
    }
    return true;
  }
  // Keeps serving the queue for a while, for checks that something does not happen.
  void PumpFor(std::chrono::milliseconds d) {
    const auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end)
      queue.WaitAndRunPending(std::chrono::milliseconds(10));
  }
};
