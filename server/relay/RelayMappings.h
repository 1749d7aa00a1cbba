// Where each relayed user's router maps it towards other users' relay ports, learned from the
// datagrams the user sends there. Most routers keep one outside port for every destination:
// such a user costs one entry (its common mapping) and a bit per relay port it was seen at;
// only a mapping that differs from the common one (a router that gives each destination its
// own port) costs an entry of its own. Pure bookkeeping on a clock the caller gives.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "Registry.h"

// A mapping that the user's own traffic used this recently cannot be replaced by another port
// of the same address: strangers behind the user's router (a carrier-grade NAT shares one
// address among thousands) could otherwise take the path by naming the user. Two keepalive
// periods of the client (15 s each), so a path in use is always within it, and a router that
// really moved the user to a new port is followed once the old one has been quiet this long.
inline constexpr std::chrono::milliseconds kPathInUseWindow{30000};

class TRelayMappings {
 public:
  using TTime = std::chrono::steady_clock::time_point;

  // Relay ports first..last.
  TRelayMappings(std::uint16_t first, std::uint16_t last) : first_(first), last_(last) {}

  // The user's mapping towards the relay port, when known.
  std::optional<TEndpoint> Towards(TConnId user, std::uint16_t port) const;
  // The user whose known mapping towards port is `from`; 0 when none.
  TConnId SenderAt(std::uint16_t port, TEndpoint from) const;

  enum class ELearn {
    Same,     // `from` is the known mapping
    Learned,  // `from` is now the user's mapping towards port
    InUse,    // another mapping towards port is in use: `from` is not taken
  };
  // The user sent a datagram naming itself from `from` to port, at now. `outranks`: `from` is
  // taken even when another mapping towards port is in use (the caller weighed the two).
  ELearn Learn(TConnId user, std::uint16_t port, TEndpoint from, TTime now, bool outranks = false);
  // The user's mapping towards port carried its traffic at now. Returns when it did last
  // before, or nothing when the mapping is not known.
  std::optional<TTime> Touch(TConnId user, std::uint16_t port, TTime now);

  // The user's path towards port was kept open at now: its own datagram went there, or the relay
  // sent it one from there. Its router refreshes the path on either.
  void KeepOpen(TConnId user, std::uint16_t port, TTime now);
  // When the user's path towards port was last kept open; nothing when it never was since its
  // mapping towards port was learned.
  std::optional<TTime> KeptOpen(TConnId user, std::uint16_t port) const;

  // Forgets every mapping of the user (it left).
  void ForgetUser(TConnId user);
  // The user proved that its router moved it from `from` to `to`: every mapping of it that was
  // `from` becomes `to`, in use as of now (a router that keeps one outside port for every
  // destination moved them all, and a user that only listens sends nothing to learn them
  // from); the others are forgotten, to be learned again from what it sends.
  void Moved(TConnId user, TEndpoint from, TEndpoint to, TTime now);
  // Forgets every mapping towards the port (its owner left).
  void ForgetPort(std::uint16_t port);

  // Mapping entries held, common and own ones: what the memory grows with.
  std::size_t Entries() const { return by_common_.size() + by_own_.size(); }

 private:
  struct TMapping {
    TEndpoint at;
    TTime seen;
  };
  struct TUser {
    std::optional<TMapping> common;
    // Mappings towards ports where they differ from the common one.
    std::unordered_map<std::uint16_t, TMapping> own;
    // By port - first: the mapping towards that port is known (own, or else the common one).
    std::vector<bool> known;
    // By port - first: when the path towards that port was last kept open (KeepOpen), kNever
    // when it was not. Per port even for a common mapping: a router's flow to each destination
    // times out on its own. 8 bytes per port up to the highest one the user reached (8 KB in the
    // default range of 1,000 ports).
    std::vector<TTime> kept;
  };
  static constexpr TTime kNever = TTime::min();

  static std::uint64_t Key(TEndpoint e) { return (std::uint64_t{e.address} << 16) | e.port; }
  static std::uint64_t OwnKey(std::uint16_t port, TEndpoint e) {
    return (std::uint64_t{port} << 48) ^ Key(e);
  }
  bool Known(const TUser& u, std::uint16_t port) const;
  void SetKnown(TUser& u, std::uint16_t port, bool on);
  TMapping* Find(TUser& u, std::uint16_t port);
  void DropOwn(TUser& u, std::uint16_t port);
  void SetCommon(TConnId id, TUser& u, TEndpoint at, TTime now);

  std::uint16_t first_;
  std::uint16_t last_;
  std::unordered_map<TConnId, TUser> users_;
  std::unordered_map<std::uint64_t, TConnId> by_common_;  // common mapping -> user
  std::unordered_map<std::uint64_t, TConnId> by_own_;     // (port, own mapping) -> user
};
