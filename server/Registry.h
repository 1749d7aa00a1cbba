// Who is logged in, where each user's UDP endpoint is, and the connection-info set built from
// them. Pure bookkeeping: the socket side feeds it events and sends what it yields.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using TConnId = std::uint64_t;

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
  SameEndpoint,     // a repeat: nothing changed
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
  // The connection logs in with id from address (network byte order).
  ELogin Login(TConnId conn, const std::string& id, std::uint32_t address);
  ERegistration Register(std::string_view id, TEndpoint from);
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

 private:
  struct TUser {
    std::string id;
    std::uint32_t address;
    std::optional<TEndpoint> endpoint;
  };

  // Connection ids grow with every accepted connection, so this order is the login order
  // among the connections that are logged in.
  std::map<TConnId, TUser> users_;
  std::map<std::string, TConnId, std::less<>> by_id_;
  bool changed_ = false;
};
