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
  IdInUse,  // another connection holds the id; it keeps it
};

enum class ERegistration {
  NewEndpoint,      // first or changed endpoint: the set changed
  SameEndpoint,     // a repeat: nothing changed (an endpoint waiting to be taken is dropped)
  Deferred,         // a change too soon after the last: taken when the window ends
  UnknownId,        // nobody is logged in with the id
  AddressMismatch,  // the datagram's source address is not the one the user logged in from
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
      std::chrono::milliseconds endpoint_change_window = kDefaultEndpointChangeWindow)
      : window_(endpoint_change_window) {}

  // The connection logs in with id from address (network byte order).
  ELogin Login(TConnId conn, const std::string& id, std::uint32_t address);
  ERegistration Register(std::string_view id, TEndpoint from, TTime now);
  // Takes the deferred endpoints whose window has ended by now; returns their users' ids and
  // the endpoints taken.
  std::vector<std::pair<std::string, TEndpoint>> TakeDeferred(TTime now);
  // When the next deferred endpoint is due, if any.
  std::optional<TTime> NextDeferred() const;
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

 private:
  struct TUser {
    std::string id;
    std::uint32_t address;
    std::optional<TEndpoint> endpoint;
    TTime changed_at{};                 // when endpoint was last set
    std::optional<TEndpoint> deferred;  // the latest change refused within the window
  };
  void SetEndpoint(TConnId conn, TUser& user, TEndpoint endpoint, TTime now);

  // Connection ids grow with every accepted connection, so this order is the login order
  // among the connections that are logged in.
  std::map<TConnId, TUser> users_;
  std::map<std::string, TConnId, std::less<>> by_id_;
  // Users with a deferred endpoint, by the time it is due.
  std::set<std::pair<TTime, TConnId>> deferred_;
  std::chrono::milliseconds window_;
  bool changed_ = false;
};
