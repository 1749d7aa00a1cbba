// Sends the clients' queued punches (TSimClient::DeferPunches) a slice at a time, a few from
// each client in turn, as many machines would send theirs side by side; between slices the
// load program reads what arrived, so its own punching does not hold back the sets.
#pragma once

#include <memory>
#include <vector>

#include "SimClient.h"

class TPunchPump {
 public:
  // Per client and turn: small enough that all clients' rounds go out side by side.
  static constexpr std::size_t kPerClient = 64;
  // Per call: a slice of the loop's time, after which it reads again.
  static constexpr auto kSlice = std::chrono::milliseconds(2);

  // True when punches are still queued.
  bool Run(std::vector<std::unique_ptr<TSimClient>>& clients) {
    if (clients.empty()) return false;
    const auto until = TClock::now() + kSlice;
    std::size_t idle = 0;  // clients in a row with nothing queued
    while (idle < clients.size() && TClock::now() < until) {
      TSimClient& c = *clients[cursor_];
      cursor_ = (cursor_ + 1) % clients.size();
      idle = c.SendQueuedPunches(kPerClient) > 0 ? 0 : idle + 1;
    }
    return idle < clients.size();
  }

 private:
  std::size_t cursor_ = 0;
};
