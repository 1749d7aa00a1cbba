// The connection-info sets (command 17): every user with a known endpoint receives the set
// when it changes, at most once per set interval (TSetPacer) and within its connection's byte
// budget (TSetBudgets); a set's bytes are built once and shared by every connection that sees
// the same list (TOutputQueue). In relay mode the relay (TRelay) gives each listed user a relay
// port, and the set lists users there. A frame may follow each set on the same budget (the
// private keys), from a source wired in by the owner.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ClientSessions.h"
#include "EventLoop.h"
#include "OutputQueue.h"
#include "Registry.h"
#include "Relay.h"
#include "SetBudgets.h"
#include "SetPacer.h"

struct TSetSettings {
  std::chrono::milliseconds set_interval{0};
  std::int64_t set_bytes_per_second = 0;
  std::int64_t set_byte_burst = 0;
  // For the refusal of a user that can get no relay port.
  std::uint16_t relay_first_port = 0;
  std::uint16_t relay_last_port = 0;
  std::size_t relay_ports_per_address = 0;
};

class TSetDistribution {
 public:
  using TClock = std::chrono::steady_clock;
  // The frame that follows set to this connection, or null when none does.
  using TFollower = std::function<TFrameBytes(TConnId id, const TFrameBytes& set)>;

  // Lists the registry's users. read_registrations reads the datagrams waiting, so that they
  // go into the set being sent.
  TSetDistribution(TEventLoop& loop, TClientSessions& sessions, TRegistry& registry,
                   const TSetSettings& settings, std::function<void()> read_registrations);

  // Relay modes: the users are listed at the relay's ports, along its paths.
  void ListThrough(TRelay& relay) { relay_ = &relay; }

  void FollowEachSetWith(TFollower follower) { follower_ = std::move(follower); }
  // The followers changed: each connection whose last set is not waiting gets its follower
  // again when it differs from the last one sent.
  void ResendFollowers(TClock::time_point now);
  // Forgets what each connection received, after every connection was closed.
  void Clear() { states_.clear(); }

 private:
  struct TSetState {
    // The address written in this client's relay sets, once asked (a syscall saved per set).
    std::optional<std::uint32_t> address;
    // The last set queued for this client and the endpoint generation then: a set that would
    // repeat both is not sent again (a client rebuilds its list on every set).
    TFrameBytes last_set;
    std::uint64_t last_set_endpoints = 0;
    // A newer set that waits for the byte budget; a newer one still replaces it.
    TFrameBytes held_set;
    // The last follower queued, and whether a changed one waits for the budget (no set waits).
    TFrameBytes last_follower;
    bool follower_held = false;
  };

  void SendSets();
  // Relay mode all: closes the listed users who can get no relay port, telling each why, and
  // takes them out of listed.
  void RefuseWithoutPort(const std::vector<TRelay::TNoPort>& refused,
                         std::vector<TListedUser>& listed);
  // Counts a change of a listed user's endpoint since the last set (endpoints_generation_).
  void NoteEndpoints(const std::vector<TListedUser>& listed);
  std::string SetTextAt(const std::vector<TListedUser>& listed, std::uint32_t address,
                        std::uint64_t view) const;
  // Sends the set now if the connection's budget allows, else holds it back in place of any
  // set held before (the newest set wins).
  void OfferSet(TConnId id, TSetState& state, TFrameBytes set, TClock::time_point now);
  // The follower of the connection's last set when it changed since the last one sent, within
  // the byte budget (else it waits, follower_held).
  void OfferFollower(TConnId id, TSetState& state, TClock::time_point now);
  // The sets held back whose connection's budget allows them now.
  void SendHeldSets(TClock::time_point now);

  TClientSessions& sessions_;
  TRegistry& registry_;
  TRelay* relay_ = nullptr;
  TSetSettings settings_;
  std::function<void()> read_registrations_;
  TFollower follower_;
  TSetPacer pacer_;
  TSetBudgets budgets_;
  std::unordered_map<TConnId, TSetState> states_;
  // Each listed user's endpoint at the last set, and a count of the sets at which one had
  // changed: such a set goes out even when its text stays (relay modes), so that clients punch
  // the moved user again.
  std::unordered_map<TConnId, TEndpoint> listed_endpoints_;
  std::uint64_t endpoints_generation_ = 0;
};
