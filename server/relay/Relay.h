// The relay: a UDP socket per listed user, the sets that list users at them, and the
// forwarding between users (TRelayTable). It registers its sockets and its timer with the event
// loop and logs what it does summed per interval (TSummedLog); the server only tells it who is
// listed and asks it for the set's text. In auto it also picks each pair's path (TPathPlan).
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "EventLoop.h"
#include "Fd.h"
#include "PathPlan.h"
#include "RelayTable.h"
#include "SummedLog.h"

struct TRelaySettings {
  std::uint16_t first_port;
  std::uint16_t last_port;
  std::size_t ports_per_address;
  in_addr bind_address;
  // Written in sets when not empty; else the address each client reached the server at.
  std::string public_address;
  std::chrono::milliseconds log_interval;
  // Auto: each pair is listed directly where the routers allow it (TPathPlan), else relayed.
  bool choose_paths = false;
};

class TRelay {
 public:
  TRelay(TEventLoop& loop, const TRelaySettings& settings);
  ~TRelay();
  TRelay(const TRelay&) = delete;
  TRelay& operator=(const TRelay&) = delete;

  // The start-up log lines: the relay's bounds.
  void LogSettings() const;
  // A listed user who can get no relay port, and why (AddressFull or NoPort).
  struct TNoPort {
    TConnId user;
    TRelayTable::EOpen why;
  };
  // Gives every listed user a relay port if it can, and closes the ports of users who left.
  // In auto, a user who gets none is listed at its own endpoint, and logged once; in all, which
  // promises to show no user's address, it is returned, for the server to refuse.
  std::vector<TNoPort> Sync(const std::vector<TListedUser>& listed);
  // The user proved that its router moved it from `from` to `to`: its mappings follow it
  // (TRelayTable::Moved).
  void Moved(TConnId user, TEndpoint from, TEndpoint to) {
    table_.Moved(user, from, to, TEventLoop::TClock::now());
  }
  // Called with a user and where a datagram naming it came from, when that datagram was
  // refused (the user's path in use comes from another port) or taught a mapping of it: its
  // router may have moved it, which the server then asks it about.
  using TMoveHint = std::function<void(TConnId user, TEndpoint from)>;
  void OnMoveHint(TMoveHint hint) { move_hint_ = std::move(hint); }
  // The user answered the private chat's offer with this secret: its mappings are learned only
  // from what it proves (TRelayTable::Receive). Forgotten when it leaves.
  void SetSecret(TConnId user, const TRelaySecret& secret) { table_.SetSecret(user, secret); }
  void ForgetSecret(TConnId user) { table_.ForgetSecret(user); }
  // The address written in the set that the client on this TCP socket gets.
  std::optional<std::uint32_t> SetAddressFor(int tcp_fd) const;
  // What the set of the user on this connection depends on besides the address (auto).
  std::uint64_t ViewOf(TConnId user) const { return plan_ ? plan_->ViewOf(user) : 0; }
  std::string SetText(const std::vector<TListedUser>& listed, std::uint32_t address,
                      std::uint64_t view) const;
  // A client's report that nothing arrives from the listed peer on its listed path (auto:
  // TPathPlan::Reported).
  TPathPlan::EReport Reported(TConnId reporter, std::string_view peer);
  // A pair's path changed since the last call: the sets must go out again.
  bool TakeChanged() { return plan_ && plan_->TakeChanged(); }
  // Datagrams forwarded between users since the start, held ones once they went out.
  std::uint64_t Relayed() const { return relayed_; }
  // The pairs of the listed users (listed of them) by path.
  TPairCounts Pairs(std::size_t listed) const;
  // Closes every port and logs what is still summed.
  void CloseAll();

 private:
  TRelayTable::EBind OpenSocket(std::uint16_t port);
  void CloseUser(TConnId user);
  void Receive(std::uint16_t port);
  // Sums what the datagram's outcome and the expired waits call for in the log.
  void Account(const TRelayResult& r, TEventLoop::TClock::time_point now);
  void SendFrom(std::uint16_t port, TEndpoint to, std::string_view data);
  std::string IdOf(TConnId user) const;
  void RunTimer(TEventLoop::TClock::time_point now);
  std::optional<TEventLoop::TClock::time_point> NextTimer() const;
  void LogPlan(TEventLoop::TClock::time_point now, bool all = false);

  TEventLoop& loop_;
  TRelaySettings settings_;
  TRelayTable table_;
  std::optional<TPathPlan> plan_;
  // Auto: what the plan's classes tell the table of each user's router; empty in all.
  std::function<ERouter(TConnId)> router_of_;
  std::unordered_map<std::uint16_t, TFd> sockets_;
  // Listed users who got no port; kept so that each is logged once.
  std::unordered_set<TConnId> without_port_;
  TSummedLog log_;
  std::uint64_t relayed_ = 0;
  TMoveHint move_hint_;
};
