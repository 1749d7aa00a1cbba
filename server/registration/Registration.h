// Where each logged-in user is reached: the UDP socket whose registration datagrams give a
// user's public endpoint (TRegistry), command 16 after the login and again while no
// registration came (TOpenUdpRetry), and the checks of an endpoint claimed by another source
// (TClaimLog).
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include "ClaimLog.h"
#include "ClientSessions.h"
#include "EventLoop.h"
#include "Fd.h"
#include "LogRepeats.h"
#include "OpenUdpRetry.h"
#include "Registry.h"

struct TRegistrationSettings {
  std::chrono::milliseconds endpoint_change_window{0};
  std::chrono::milliseconds claim_wait{0};
  std::chrono::milliseconds open_udp_retry_delay{0};
};

class TRegistration {
 public:
  using TClock = std::chrono::steady_clock;
  // A claim ended with the user moved from kept to claimed (its router moved it).
  using TMoved = std::function<void(TConnId id, TEndpoint kept, TEndpoint claimed)>;

  // Reads registrations from udp (bound) on the loop; logs in, and forgets, the sessions' users.
  TRegistration(TEventLoop& loop, TClientSessions& sessions, TFd udp,
                const TRegistrationSettings& settings, TLogRepeats& repeats);
  ~TRegistration();
  TRegistration(const TRegistration&) = delete;
  TRegistration& operator=(const TRegistration&) = delete;

  int Fd() const { return udp_.Get(); }
  TRegistry& Registry() { return registry_; }
  const TRegistry& Registry() const { return registry_; }
  void OnClaimMoved(TMoved moved) { moved_ = std::move(moved); }

  // Reads the registration datagrams waiting, up to a bound per call.
  void ReceiveDatagrams();
  // A datagram naming the user came from another port (the relay saw it): asked again.
  void HintMoved(TConnId id, TEndpoint from);
  // Forgets every user, after the loop stopped.
  void Reset();

 private:
  // Every line but a new endpoint's can be caused without end by datagrams alone, so those are
  // summed when they come too often.
  void HandleRegistration(std::string_view datagram, const sockaddr_in& from);
  void LogClaim(const TClaimLine& line);
  // Deferred endpoint changes, ends and checks of claims, resends of command 16.
  void RunTimers(TClock::time_point now);
  std::optional<TClock::time_point> NextTimer() const;
  void AskAgain(TConnId id);

  TEventLoop& loop_;
  TClientSessions& sessions_;
  TFd udp_;
  TRegistrationSettings settings_;
  TLogRepeats& repeats_;
  TRegistry registry_;
  TClaimLog claims_;
  TOpenUdpRetry open_udp_retry_;
  TMoved moved_;
};
