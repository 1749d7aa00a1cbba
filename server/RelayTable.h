// Relay bookkeeping, without sockets: which relay port each user owns, the mapping each user's
// router gave it towards every other user's relay port (learned from hole punches), and each
// sender's budget. The socket side feeds it datagrams and sends what it says.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Registry.h"
#include "TokenBucket.h"

// The relay forwards what one user sends to others; these bound it per sending user, so the
// server cannot be used to flood anyone. A busy sender's legitimate bursts are a set's round of
// punches plus a send-to-all: two datagrams per listed user; 200 covers a hundred users. The
// steady rate is far above typing and repeated sets yet small for any link: 50 datagrams and
// 64 KiB per second (half a megabit), with 256 KiB of burst (32 datagrams of the largest size).
inline constexpr TRate kRelayRate{
    .datagrams_per_second = 50,
    .datagram_burst = 200,
    .bytes_per_second = 64 * 1024,
    .byte_burst = 256 * 1024,
};

// Larger datagrams are dropped, not forwarded: the client drops whole every datagram above
// this size, so forwarding one would spend the receiver's bandwidth on nothing.
inline constexpr std::size_t kMaxRelayDatagram = 8192;

// The punch a client sends every listed user: its own id, then this.
inline constexpr std::string_view kPunchSuffix = " : Noop Message";

enum class ERelay {
  Forwarded,       // send the datagram from `from_port` to `to`
  Stranger,        // neither from a learned mapping nor a user's punch from its login address
  Keepalive,       // empty: it only keeps the sender's router mapping open
  PeerNotPunched,  // the port's owner has not punched the sender's relay port yet
  OverRate,        // the sender's budget is spent
  NoSuchPort,
};

struct TRelayResult {
  ERelay outcome = ERelay::NoSuchPort;
  TConnId owner = 0;     // the user who owns the port the datagram arrived at
  TConnId sender = 0;    // the user it came from, when known
  bool learned = false;  // the datagram was the sender's punch from a new mapping
  // OverRate only: the first datagram dropped since the sender last passed.
  bool started_dropping = false;
  std::uint16_t from_port = 0;  // Forwarded: the sender's relay port
  TEndpoint to;                 // Forwarded: the owner's mapping towards from_port
};

class TRelayTable {
 public:
  using TClock = std::chrono::steady_clock;

  // Ports first..last, both included (first <= last).
  TRelayTable(std::uint16_t first, std::uint16_t last);

  enum class EBind {
    Bound,
    PortTaken,  // try the next port
    GiveUp,     // no port can be bound now (e.g. out of descriptors)
  };
  // Gives the user a port of the range: bind(port) is tried on the free ports in turn, from
  // after the last port given, until it returns Bound. Nothing when no port could be bound; the
  // user then has no port and the next Open tries again.
  std::optional<std::uint16_t> Open(TConnId user, const std::string& id,
                                    std::uint32_t login_address, TClock::time_point now,
                                    const std::function<EBind(std::uint16_t)>& bind);
  // Forgets the user, its port, its mappings and every mapping towards its port. Returns the
  // port it had.
  std::optional<std::uint16_t> Close(TConnId user);

  std::optional<std::uint16_t> PortOf(TConnId user) const;
  std::vector<TConnId> Users() const;
  std::optional<std::string_view> IdOf(TConnId user) const;

  // A datagram of data arrived at port from `from`.
  TRelayResult Receive(std::uint16_t port, TEndpoint from, std::string_view data,
                       TClock::time_point now);

  // The set for clients that reach the relay at address: the listed users who have a port, in
  // the given order, each at address and its port.
  std::string SetText(const std::vector<TListedUser>& listed, std::uint32_t address) const;

 private:
  struct TUser {
    std::string id;
    std::uint32_t login_address;
    std::uint16_t port;
    TTokenBucket budget;
    bool dropping = false;
    // Other users' mappings towards this user's port, and the reverse.
    std::map<TConnId, TEndpoint> mapped;
    std::map<std::uint64_t, TConnId> by_source;
  };

  // The user whose punch this datagram is, when it is one from that user's login address.
  TConnId PunchSender(std::string_view data, TEndpoint from, TConnId owner) const;
  static void Unmap(TUser& owner, TConnId sender);

  std::uint16_t first_;
  std::uint16_t last_;
  std::uint16_t cursor_;
  std::map<TConnId, TUser> users_;
  std::map<std::uint16_t, TConnId> by_port_;
  std::map<std::string, TConnId, std::less<>> by_id_;
};
