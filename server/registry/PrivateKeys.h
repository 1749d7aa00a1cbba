// Private chat's bookkeeping at the server, without sockets: the relay secret each logged-in
// connection was offered (command 32), the public key it answered with (command 34), and the
// keys frame (command 35) that follows a set. A client that speaks only the basic protocol
// never answers: it is offered once and then never named in a keys frame, nor sent one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "PrivateFrames.h"
#include "Registry.h"

class TPrivateKeys {
 public:
  // The connection, logged in as id, was offered private chat with this relay secret.
  void Offer(TConnId conn, const std::string& id, const TRelaySecret& secret);

  enum class EAnswer {
    Recorded,    // the connection's first valid key: it is named in keys frames from now on
    NotOffered,  // the connection was never offered (no login, or the offer could not be made)
    Again,       // it answered before: the first key stands, or peers could be switched to
                 // another key under the same name without a new login
    Broken,      // the payload breaks command 34's layout (wrong size, another version)
  };
  // The payload of the connection's command 34. Only Recorded changes anything.
  EAnswer Answer(TConnId conn, std::string_view payload);

  bool Answered(TConnId conn) const;
  // The id the connection was offered under; empty when it was not.
  std::string IdOf(TConnId conn) const;
  // The secret offered to the connection, when it was offered.
  std::optional<TRelaySecret> SecretOf(TConnId conn) const;
  // The connection left. True when it had answered: keys frames change.
  bool Forget(TConnId conn);

  // The payload of the keys frame that follows a set with this text (command 17's lines, the
  // same for every recipient but for the address): the users among the set's first
  // kMaxPrivateKeys who answered, in the set's order, with their keys. The client applies no
  // user beyond those groups (kMaxPrivateKeys), so naming one would only cost bytes.
  std::string KeysPayloadFor(std::string_view set_text) const;
  // Changes with every key recorded or forgotten: keys frames built before are stale.
  std::uint64_t Generation() const { return generation_; }

 private:
  struct TEntry {
    std::string id;
    TRelaySecret secret{};
    std::optional<TSignedKey> key;
  };
  std::unordered_map<TConnId, TEntry> by_conn_;
  // Ids of the connections that answered, to their keys: a set names users by id.
  std::unordered_map<std::string, TSignedKey> by_id_;
  std::uint64_t generation_ = 0;
};
