// Who is logged in, where each user's UDP endpoint is, and the connection-info set built from
// them. Pure bookkeeping: the socket side feeds it events and sends what it yields.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using TConnId = std::uint64_t;
using TTime = std::chrono::steady_clock::time_point;

// After a user's endpoint is set, a different one is not taken for this long: each change
// sends the whole set to every listed user, so a user flapping between source ports could
// otherwise make the server send sets without limit. With it, a user causes at most one set
// per listed user per window (plus its first registration). 10 s is far below how often a
// real NAT mapping changes, and shorter than the client's 15 s re-registration, so a real move
// is listed within 10 s: the latest endpoint held back meanwhile is taken when the window ends.
inline constexpr std::chrono::milliseconds kDefaultEndpointChangeWindow = std::chrono::seconds(10);
// A listed endpoint that registered this recently is in use: a registration from another port
// of the same address (anyone behind the user's carrier-grade NAT can send one) does not move
// it without proof. Two re-registration periods of the client (15 s each).
inline constexpr std::chrono::milliseconds kEndpointInUseWindow = std::chrono::seconds(30);
// The proof: command 16 on the user's own TCP connection, which only the user reads; the
// client answers each with one registration from its real endpoint. The check sends it
// kClaimChecks times, evenly over claim_wait, and the claim is taken only if the claimed
// endpoint answered and the endpoint in use answered none: a single answer lost on a lossy path
// would otherwise hand the endpoint to a stranger who keeps claiming it. 3 s is many round trips
// on any real path and lets a user whose router moved it be listed again within 5 s of its
// first datagram from the new port (the relay asks at once, see TRegistry::MayHint).
inline constexpr std::chrono::milliseconds kDefaultClaimWait = std::chrono::seconds(3);
// At 10 % loss all three answers of a user whose endpoint works are lost in 1 check of 1,000
// (with one answer, 1 in 10). After a refusal the endpoint is held (kClaimRefusedHold), so a
// stranger who claims without end gets a check about every 10.5 s: at a steady 10 % loss it
// wins after about 3 hours on average (29 % within the first hour), not after seconds.
inline constexpr int kClaimChecks = 3;
// The endpoint in use answered a check: for this long no other port of its address can claim
// it again. It bounds how often a stranger can try its luck against the user's lost answers;
// a user whose router really moved it right after a refused claim waits this much longer.
inline constexpr std::chrono::milliseconds kClaimRefusedHold = std::chrono::seconds(10);
// A datagram that names the user from another port of its address at a relay port suggests
// that its router moved it; the server then asks it (command 16) at once, rather than at its
// next re-registration up to 15 s later. Strangers behind its address can send such datagrams
// without end, so the user is asked this way at most once per 5 s: a rebinding costs one
// interval at most when a stranger's datagram came just before.
inline constexpr std::chrono::milliseconds kClaimHintInterval = std::chrono::seconds(5);

// An IPv4 address in network byte order and a port in host byte order.
struct TEndpoint {
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  bool operator==(const TEndpoint&) const = default;
};

enum class ELogin {
  Accepted,
  EmptyId,
  // CR, LF or NUL would split or end the set's lines and let one user forge entries for
  // others, so no byte below 0x20 is accepted.
  ControlCharInId,
  // A blank (or any byte up to 0x20) first or last: the relay names a datagram's sender by
  // the id before "Send Message : ", with a blank between for a message to one user, so "V "
  // would read V's messages as its own. A client trims its id; only a hostile one sends this.
  BlankAtEnd,
  IdInUse,  // another connection holds the id; it keeps it
};

// True when the id's first or last byte is a blank or below it: never a user's id.
inline bool IdHasBlankAtEnd(std::string_view id) {
  return !id.empty() && (static_cast<unsigned char>(id.front()) <= 0x20 ||
                         static_cast<unsigned char>(id.back()) <= 0x20);
}

enum class ERegistration {
  NewEndpoint,      // first or changed endpoint: the set changed
  SameEndpoint,     // a repeat: nothing changed (an endpoint waiting to be taken is dropped)
  Deferred,         // a change too soon after the last: taken when the window ends
  UnknownId,        // nobody is logged in with the id
  AddressMismatch,  // the datagram's source address is not the one the user logged in from
  Challenged,       // the endpoint in use is claimed from another port: send the user command 16
  Claimed,          // a claim is being checked or was just refused: nothing changes now
  ClaimRefused,     // the endpoint in use answered the check: the claim is dropped
};

// How a check of a claimed endpoint ended.
struct TClaimEnd {
  TConnId conn;
  std::string id;
  TEndpoint kept;     // the endpoint in use before
  TEndpoint claimed;  // the claim
  // The claimed endpoint (the latest claim) answered and the one in use answered none: it is
  // taken.
  bool moved;
};

// A user listed in the set, as the relay needs it.
struct TListedUser {
  TConnId conn;
  std::string id;
  std::uint32_t login_address;
  TEndpoint endpoint;
};

class TRegistry {
 public:
  explicit TRegistry(
      std::chrono::milliseconds endpoint_change_window = kDefaultEndpointChangeWindow,
      std::chrono::milliseconds claim_wait = kDefaultClaimWait)
      : window_(endpoint_change_window), claim_wait_(claim_wait) {}

  // The connection logs in with id from address (network byte order).
  ELogin Login(TConnId conn, const std::string& id, std::uint32_t address);
  // For a known id, *conn receives the user's connection; for ClaimRefused, *other receives the
  // claim refused, and for Challenged the endpoint in use.
  ERegistration Register(std::string_view id, TEndpoint from, TTime now, TConnId* conn = nullptr,
                         TEndpoint* other = nullptr);
  // Takes the deferred endpoints whose window has ended by now; returns their users' ids and
  // the endpoints taken.
  std::vector<std::pair<std::string, TEndpoint>> TakeDeferred(TTime now);
  // When the next deferred endpoint is due, if any.
  std::optional<TTime> NextDeferred() const;
  // Ends the checks of claimed endpoints whose wait is over by now; refused claims end
  // silently (their refusal was reported by Register).
  std::vector<TClaimEnd> TakeClaimEnds(TTime now);
  std::optional<TTime> NextClaimEnd() const;
  // The users whose check asks again now (command 16, kClaimChecks times per claim in all).
  std::vector<TConnId> TakeClaimChecks(TTime now);
  std::optional<TTime> NextClaimCheck() const;
  // A datagram that names the user came to a relay port from `from`, another port of its
  // address than its listed endpoint: its router may have moved it (see kClaimHintInterval).
  // True when the server should send it command 16 now: then not again within the interval,
  // nor while a claim of it is checked or held; never for its listed endpoint itself.
  bool MayHint(TConnId conn, TEndpoint from, TTime now);
  // The listed endpoint of the user with this id, if any.
  std::optional<TEndpoint> EndpointOf(std::string_view id) const;
  // The id of the connection's user; empty when it has not logged in.
  std::string_view IdOf(TConnId conn) const {
    const auto it = users_.find(conn);
    return it == users_.end() ? std::string_view() : std::string_view(it->second.id);
  }
  // Logged-in users who have not registered yet.
  std::size_t Unregistered() const { return unregistered_; }
  // Forgets the connection's user. Returns its id, or nothing when it had not logged in.
  std::optional<std::string> Leave(TConnId conn);

  // True once after every change of the set since the last call.
  bool TakeChanged();
  // The users with a known endpoint, in login order: id, dotted host and decimal port, each
  // line ended by CR LF.
  std::string SetText() const;
  // The connections of the users listed in the set: those who receive it.
  std::vector<TConnId> Listed() const;
  // The same users, in the same order, with what the relay needs of them.
  std::vector<TListedUser> ListedUsers() const;
  bool HasEndpoint(TConnId conn) const;
  std::size_t UserCount() const { return users_.size(); }
  // The users listed in the set: those with an endpoint.
  std::size_t ListedCount() const { return users_.size() - unregistered_; }

 private:
  struct TUser {
    std::string id;
    std::uint32_t address;
    std::optional<TEndpoint> endpoint;
    TTime changed_at{};                 // when endpoint was last set
    std::optional<TEndpoint> deferred;  // the latest change refused within the window
    TTime seen{};                       // when endpoint last registered
    struct TClaim {
      TEndpoint claimed;
      TTime due;
      int checks = 1;                     // command 16 sent for it so far
      std::optional<TTime> next_check{};  // when it is sent again
      bool claimed_again = false;  // a registration from the claim came after the check began
      bool refused = false;        // the endpoint in use answered: held until due
    };
    std::optional<TClaim> claim;
    std::optional<TTime> hinted;  // when MayHint last said yes
  };
  void SetEndpoint(TConnId conn, TUser& user, TEndpoint endpoint, TTime now);
  // Stops asking again for the user's claim.
  void StopChecks(TConnId conn, TUser& user);

  // Connection ids grow with every accepted connection, so this order is the login order
  // among the connections that are logged in.
  std::map<TConnId, TUser> users_;
  std::map<std::string, TConnId, std::less<>> by_id_;
  // Users with a deferred endpoint, by the time it is due.
  std::set<std::pair<TTime, TConnId>> deferred_;
  // Users whose endpoint is being checked, by the time the check ends.
  std::set<std::pair<TTime, TConnId>> claims_;
  // Users whose check asks again, by when.
  std::set<std::pair<TTime, TConnId>> checks_;
  std::chrono::milliseconds window_;
  std::chrono::milliseconds claim_wait_;
  bool changed_ = false;
  std::size_t unregistered_ = 0;
};
