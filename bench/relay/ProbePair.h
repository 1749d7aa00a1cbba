// Two relayed users on a loop and thread of their own, one sending the other stamped chat at
// a steady rate: their latency is the relay's, not the wait behind the load program's own
// work (a round of punches from hundreds of users takes it a good fraction of a second).
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "LoadLoop.h"
#include "SimClient.h"

struct TProbeWindow {
  std::vector<double> latency_us;
  std::size_t sent = 0;
  std::size_t received = 0;
  std::size_t unsendable = 0;  // the sender's set did not list the receiver
};

class TProbePair {
 public:
  // own_net: the second byte of both probes' loopback addresses.
  TProbePair(std::uint8_t own_net, double rate);
  ~TProbePair();
  TProbePair(const TProbePair&) = delete;
  TProbePair& operator=(const TProbePair&) = delete;

  // Logs both in and serves them on a thread until Finish().
  bool Start(const TSimServer& server);
  // Each lists the other.
  bool Ready() const { return ready_.load(); }
  // From start on, sends for windows * window and sorts what arrives by window of sending.
  void Measure(TClock::time_point start, std::chrono::seconds window, int windows);
  // Waits for the sending to end and for kDrain after it; then the windows are final.
  void Finish();
  std::vector<TProbeWindow>& Windows() { return windows_; }

 private:
  void Serve();
  void OnDatagram(std::string_view d);

  double rate_;
  TLoadLoop loop_;
  TSimClient sender_;
  TSimClient receiver_;
  TSimServer server_;
  std::thread thread_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> measuring_{false};
  std::atomic<bool> stop_{false};
  TClock::time_point start_{};
  std::chrono::seconds window_{1};
  std::vector<TProbeWindow> windows_;
  std::vector<int> window_of_;  // by sequence number
  std::vector<bool> arrived_;
};
