// Relay bookkeeping, without sockets: which relay port each user owns, the mapping each user's
// router gave it towards other users' relay ports (TRelayMappings, learned from the datagrams
// that name their sender), the datagrams held until a receiver's mapping is known, and each
// sender's budget. The socket side feeds it datagrams and sends what it says.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "HeldDatagrams.h"
#include "PrivateFrames.h"
#include "ProofWaits.h"
#include "Registry.h"
#include "RelayMappings.h"
#include "SenderNames.h"
#include "TokenBucket.h"

// The relay's bound per sending user (protocol/RelayLimit.h says why these values), shared with
// our client, which keeps what it sends through the relay below it.
inline constexpr TRate kRelayRate = kRelayForwardLimit;

// Larger datagrams are dropped, not forwarded: the client drops whole every datagram above
// this size, so forwarding one would spend the receiver's bandwidth on nothing.
inline constexpr std::size_t kMaxRelayDatagram = 8192;

// A keepalive (an empty datagram) that reaches a user's port is forwarded to that user, if it never
// sent one itself, when its path towards the sender's port has been quiet this long: neither its
// own datagram went there nor a forwarded keepalive came from there. A client that speaks only the
// basic protocol sends no keepalives, and its router forgets the relay's path after its UDP
// timeout, commonly 30 s; the peer's client sends a keepalive every 15 to 16 s (its period, asked
// every second). So the first forwarded one reaches the path at most 10 + 16 = 26 s after the
// path's last datagram, and every later one passes, as they come 15 s apart: at most one per path
// per 10 s, each charged to the sender's budget. (15 s would let the first wait up to 31 s, and
// jitter drop every other one.) A client that sends keepalives keeps every path itself (quiet for
// 16 s at most); forwarding to it would add a datagram to a third of the peer's keepalives.
inline constexpr std::chrono::milliseconds kForwardKeepaliveAfter{10000};

enum class ERelay {
  Forwarded,       // send the datagram (a keepalive too) from `from_port` to `to`
  Held,            // the receiver's mapping is not known yet: forwarded once it is
  Absorbed,        // a punch on a path already known and in use: it teaches nothing
  Stranger,        // neither from a known mapping nor naming a user from its login address
  AwaitsProof,     // plain, naming a user who proves: waits for its proof from the same source
  Unproven,        // naming a user who proves, without its fresh proof, and it cannot wait
  PathInUse,       // names a user (sender) from a port refused for it: see ERouter
  Keepalive,       // empty, absorbed: it only keeps the sender's router mapping open
  PeerNotPunched,  // the receiver's mapping is not known and nothing more can be held
  OverRate,        // the sender's budget is spent
  NoSuchPort,
};

// What the relay knows of a user's router, by which it weighs the datagrams that name the user
// from its login address. The registered endpoint (its mapping towards the server's UDP port,
// confirmed over TCP when it moves) is where only the user, or a spoofer of source addresses,
// can send from; any other port of the address is open to whoever shares it (a carrier-grade
// NAT shares one address among thousands).
//  - Unknown (mode all, or auto before the user is decided): a datagram from the registered
//    endpoint outranks another port's: it replaces a mapping learned from another port, also
//    one in use. A mapping equal to the registered endpoint is not replaced by another port
//    through relay datagrams at all, however quiet: a real move is proven over TCP (the
//    registry's check of the claim), which forgets the user's mappings.
//  - OnePort (auto: Direct): the router keeps one port for every destination, so a datagram
//    from another port is not the user's own: it is not learned, whatever the table holds.
//  - PerDestination (auto): the router gives each destination its own port, so the registered
//    endpoint is a port like any other. Every mapping, the endpoint's too, is kept while in
//    use (kPathInUseWindow) and taken by the first port that names the user once quiet.
// Every router: a path in use is not taken by another port of the address unless it outranks.
// What this cannot tell apart: a symmetric router's ports from a stranger on its address who
// names the user first. So that stranger keeps the path while it keeps it in use; in auto it
// also makes an undecided user PerDestination, whatever its router, and then keeps every path
// it took first. And a symmetric user's real ports from a spoofer of its registered endpoint:
// in all the spoofer outranks them; in auto it keeps, while in use, the paths it took first.
enum class ERouter {
  Unknown,
  OnePort,
  PerDestination,
};

struct TRelayResult {
  ERelay outcome = ERelay::NoSuchPort;
  TConnId owner = 0;     // the user who owns the port the datagram arrived at
  TConnId sender = 0;    // the user it came from, when known
  bool learned = false;  // the datagram taught the sender's mapping towards this port
  // PathInUse only: refused for the sender's registered endpoint, not for a path's use.
  bool endpoint_holds = false;
  // OverRate only: the first datagram dropped since the sender last passed.
  bool started_dropping = false;
  std::uint16_t from_port = 0;  // Forwarded: the sender's relay port
  TEndpoint to;                 // Forwarded: the owner's mapping towards from_port
  // Forwarded: the sender's plain datagrams that waited for this proof (kProofWait) go first,
  // from the same port to the same mapping.
  std::vector<std::string> proven_first;
  // Plain datagrams in the sender's name from other sources, which waited for this proof in
  // vain: dropped.
  std::size_t unproven_dropped = 0;
  // The owner's datagrams to the sender that waited for this mapping: each goes from the
  // port the datagram arrived at to the source it came from. Released ones over the owner's
  // budget are dropped and counted.
  std::vector<std::string> released;
  std::size_t released_over_rate = 0;
};

class TRelayTable {
 public:
  using TClock = std::chrono::steady_clock;

  // Ports first..last, both included (first <= last); at most per_address of them held by
  // users of one login address.
  TRelayTable(std::uint16_t first, std::uint16_t last, std::size_t per_address);

  enum class EBind {
    Bound,
    PortTaken,  // try the next port
    GiveUp,     // no port can be bound now (e.g. out of descriptors)
  };
  enum class EOpen {
    Opened,       // the user has a port (also when it had one already)
    AddressFull,  // its login address holds per_address ports
    NoPort,       // no port of the range could be bound
  };
  // Gives the user a port of the range: bind(port) is tried on the free ports in turn, from
  // after the last port given, until it returns Bound. A user without a port tries again at
  // the next Open.
  EOpen Open(TConnId user, const std::string& id, std::uint32_t login_address,
             TClock::time_point now, const std::function<EBind(std::uint16_t)>& bind);
  // Forgets the user, its port, its mappings, every mapping towards its port and what was held
  // for it or from it. Returns the port it had.
  std::optional<std::uint16_t> Close(TConnId user);
  // The user proved (over its TCP connection) that its router moved it from `from` to `to`:
  // its mappings that were `from` follow it, the others are learned again from what it sends
  // next (TRelayMappings::Moved).
  void Moved(TConnId user, TEndpoint from, TEndpoint to, TClock::time_point now) {
    mappings_.Moved(user, from, to, now);
  }
  // The user's registered endpoint: its datagrams from there outrank other ports (ERouter).
  void SetEndpoint(TConnId user, TEndpoint endpoint);
  // The user answered the private chat's offer: from now on the relay takes its mappings only
  // from what it proves with this secret (see Receive). Kept until ForgetSecret (it left),
  // whether or not the user holds a port.
  void SetSecret(TConnId user, const TRelaySecret& secret);
  void ForgetSecret(TConnId user) { proven_.erase(user); }

  std::optional<std::uint16_t> PortOf(TConnId user) const;
  std::vector<TConnId> Users() const;
  std::optional<std::string_view> IdOf(TConnId user) const;
  TConnId OwnerOf(std::uint16_t port) const {
    const auto it = by_port_.find(port);
    return it == by_port_.end() ? 0 : it->second;
  }

  // A datagram of data arrived at port from `from`. router_of tells what is known of a user's
  // router (auto); without it every router is Unknown (mode all).
  //
  // A user with a secret (SetSecret) is one of our clients, which proves its private datagrams
  // (PrivateDatagram.h) to every peer that has a secret too, so at the port of such a peer the
  // relay need not guess by ports who sent what names it (at the port of a peer of the basic
  // protocol the rules for all users hold). There, a datagram naming it from a port other than
  // its own path towards `port` (the one its proof taught, or its registered endpoint) teaches
  // that path only when it carries the user's proof and a counter newer than the last the
  // relay took from the user at this port (counters run per pair, and the port names the
  // receiver), or carries the proof and comes from the registered endpoint (its own port: a
  // replay from there teaches nothing false); such a datagram is the user's own, sent now, and
  // outranks any mapping in use. Its plain datagrams teach a path only from the registered
  // endpoint and only where none is known; from elsewhere they wait up to kProofWait for its
  // proof from the same source (AwaitsProof) and then go on just before it, or are dropped.
  // The first proof wins: a stranger who names the user first, plain or with a forged or
  // stale proof (Unproven), gets no path and nothing forwarded either way. From its own path,
  // plain or proven, a datagram is forwarded as always.
  TRelayResult Receive(std::uint16_t port, TEndpoint from, std::string_view data,
                       TClock::time_point now,
                       const std::function<ERouter(TConnId)>& router_of = {});
  // Drops held and waiting datagrams whose time is up; when the next one is due.
  void ExpireHeld(TClock::time_point now) {
    held_.Expire(now);
    waits_.Expire(now);
  }
  std::optional<TClock::time_point> NextHeldExpiry() const;
  // Plain datagrams whose named sender's proof did not come within kProofWait, dropped since the
  // last call, by the owner of the port they came to.
  std::vector<std::pair<TConnId, std::size_t>> TakeUnproven();

  // The set for clients that reach the relay at address: the listed users in the given order,
  // each at address and its relay port, or at its own endpoint when it has no relay port or
  // `direct` says so.
  std::string SetText(const std::vector<TListedUser>& listed, std::uint32_t address,
                      const std::function<bool(const TListedUser&)>& direct = {}) const;
  // The user's mapping towards the relay port, when known.
  std::optional<TEndpoint> MappingTowards(TConnId user, std::uint16_t port) const {
    return mappings_.Towards(user, port);
  }

  std::size_t MappingEntries() const { return mappings_.Entries(); }
  std::size_t HeldBytes() const { return held_.Bytes(); }

 private:
  struct TUser {
    std::string id;
    std::uint32_t login_address;
    std::uint16_t port;
    TTokenBucket budget;
    bool dropping = false;
    // This user's punches waiting for receivers' mappings, by the receiver's port - first: a
    // bit per pair, as every new pair sends one and the text is the user's id and the suffix.
    // They count as held from punch_round on (a client punches everyone at once).
    std::vector<bool> punch_waiting;
    TClock::time_point punch_round{};
    TEndpoint endpoint{};  // registered; none until SetEndpoint
    // It sent a keepalive: it keeps its own paths alive, and gets none forwarded.
    bool keeps_paths = false;
  };
  // Holds the sender's punch towards port; false when it cannot be held.
  void HoldPunch(TUser& sender, std::uint16_t port, TClock::time_point now);
  // Takes the sender's punch held towards port, if any and still in time.
  bool TakePunch(TUser& sender, std::uint16_t port, TClock::time_point now);

  // The user that this datagram names as its sender, when it came from that user's login
  // address and the user is relayed at another port than this one; 0 otherwise.
  TConnId NamedSender(std::string_view id, TEndpoint from, TConnId owner) const;
  // Weighs a datagram naming the user from `from`, a port other than its known mapping towards
  // port: false when refused (r says why), else learned.
  bool LearnNamed(TConnId user, std::uint16_t port, TEndpoint from, TClock::time_point now,
                  ERouter router, TRelayResult& r);
  // An empty datagram to r.owner from r.sender: Forwarded (r.from_port and r.to set) when the
  // owner sends no keepalives and its path towards the sender's port has been quiet for
  // kForwardKeepaliveAfter, OverRate when the sender's budget is spent, else Keepalive.
  ERelay ForwardKeepalive(TRelayResult& r, TClock::time_point now);
  // Between two users who answered: whether `at`, the user's known mapping towards port, is its
  // own (see Receive). A mapping learned before both answered may be a stranger's.
  bool OwnPath(TConnId user, TConnId owner, std::uint16_t port, TEndpoint at) const;
  // The user's mapping towards the port of peer, when known and its own: datagrams go there.
  std::optional<TEndpoint> OwnMappingTowards(TConnId user, TConnId peer, std::uint16_t port) const {
    const auto to = mappings_.Towards(user, port);
    if (to && !OwnPath(user, peer, port, *to)) return std::nullopt;
    return to;
  }
  // LearnNamed for a user with a secret (see Receive).
  bool LearnProven(TConnId user, std::uint16_t port, TEndpoint from, std::string_view data,
                   bool sealed, TConnId owner, TClock::time_point now);
  // The datagram's counter when it carries the user's proof; nothing otherwise.
  std::optional<std::uint64_t> ProvenCounter(TConnId user, std::string_view data) const;
  // Charges the sender; false, with r's rate fields set, when over its budget.
  bool Charge(TUser& sender, std::size_t bytes, TClock::time_point now, TRelayResult& r);

  std::uint16_t first_;
  std::uint16_t last_;
  std::uint16_t cursor_;
  std::size_t per_address_;
  std::map<TConnId, TUser> users_;
  std::map<std::uint16_t, TConnId> by_port_;
  std::map<std::string, TConnId, std::less<>> by_id_;
  std::unordered_map<std::uint32_t, std::size_t> ports_of_address_;
  TRelayMappings mappings_;
  THeldDatagrams held_;
  TProofWaits waits_;
  // Users who answered the private chat's offer.
  struct TProven {
    TRelaySecret secret{};
    // By relay port: the newest counter taken from the user's proven datagrams there.
    std::unordered_map<std::uint16_t, std::uint64_t> newest;
  };
  std::unordered_map<TConnId, TProven> proven_;
};
