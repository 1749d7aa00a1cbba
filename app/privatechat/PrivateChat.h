// Private chat's state on the client: our key pair for the run, what this connection's server
// offered, the keys of the users its last keys frame listed, and one channel per peer key for
// the whole run. Pure bookkeeping: the caller writes the frames and sends the datagrams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Identity.h"
#include "KeyPair.h"
#include "PrivateChannel.h"
#include "PrivateDatagram.h"
#include "PrivateFrames.h"

// Channels are kept for the whole run (a recreated one would reuse nonces), and the server
// chooses the keys: a hostile one could name a new key with every set. Ten sets of the most
// users a set lists (1,000) fit, and a real group that chats through one window never comes
// near; each channel holds under 1 KB, so 10,000 stay within about 10 MB. A key beyond the
// bound gets no channel: that user stays plain, shown without the lock, and no channel is ever
// dropped to make room.
inline constexpr std::size_t kMaxPrivateChannels = 10'000;

class TPrivateChat {
 public:
  explicit TPrivateChat(std::size_t max_channels = kMaxPrivateChannels);

  // Our public key for the run, or null when libsodium could not start: the client then never
  // answers an offer and stays plain.
  const TPublicKey* PublicKey() const { return keys_ ? &keys_->Public() : nullptr; }
  // Our identity key, or null as PublicKey.
  const TIdentityKey* IdentityKey() const { return identity_ ? &identity_->Public() : nullptr; }

  // The identity of the login id, kept in the user's data folder, from the next offer on (a
  // fresh one until then); none (a refused identity file) leaves the client plain: it never
  // answers an offer.
  void SetIdentity(std::optional<TIdentity> identity) { identity_ = std::move(identity); }
  const TIdentity* Identity() const { return identity_ ? &*identity_ : nullptr; }
  // The identity key a user the last keys frame listed as private signed its key with, or null.
  const TIdentityKey* IdentityKeyOf(std::string_view id) const;

  struct TOfferOutcome {
    std::optional<std::string> answer;    // the frame 34 to write
    std::optional<std::string> log_line;  // the connection's one line about a broken frame
  };
  // Command 32. The first valid offer of a connection keeps its relay secret and is answered;
  // any later one is ignored.
  TOfferOutcome Offer(std::string_view payload, const std::string& own_id);
  // Command 35, after a valid offer only (ignored before): replaces the listed keys. Returns the
  // server log's lines: a broken frame's (once per connection), a key seen for the first time in
  // the run (its safety code, so at most kMaxPrivateChannels such lines), a key refused or beyond
  // the bound (once per connection each).
  std::vector<std::string> Keys(std::string_view payload);
  // The connection ended: its secret, offer and listed keys are forgotten; channels are kept.
  void EndConnection();
  // A new connection to the same server, got back after a loss, made its offer: the lost one's
  // secret and offer are forgotten, but its listed keys stay until this one's keys frame, so
  // peers kept through the loss stay private meanwhile.
  void RenewConnection();

  // True once this connection's offer was answered.
  bool Offered() const { return secret_.has_value(); }
  // The channel of a user the last keys frame listed, or null: that user is plain.
  TPrivateChannel* ChannelOf(std::string_view id) const;
  // The safety code of a user ChannelOf names, else empty.
  std::string SafetyCodeOf(std::string_view id) const;
  std::size_t ChannelCount() const { return channels_.size(); }

  // The sealed datagrams to a peer whose channel ChannelOf gave. Throw EP2PError when the text
  // does not fit in one datagram ("Package Size Too Big.", as for a plain one) or cannot be
  // sealed; nothing is sent then.
  std::string SealMessage(TPrivateChannel& channel, EMessageForm form, std::string_view text);
  std::string SealHello(TPrivateChannel& channel);
  // A kind whose body the layer above lays out.
  std::string Seal(TPrivateChannel& channel, EPrivateKind kind, std::string_view body);

 private:
  struct TPeer {
    TIdentityKey identity{};
    std::unique_ptr<TPrivateChannel> channel;
  };
  std::string Sealed(TPrivateSealed sealed) const;

  std::size_t max_channels_;
  std::optional<TKeyPair> keys_;
  // Signs keys_'s public key for the id of each connection's answer.
  std::optional<TIdentity> identity_;
  std::string own_id_;
  std::optional<TRelaySecret> secret_;
  bool fault_logged_ = false;
  bool bound_logged_ = false;
  bool refusal_logged_ = false;
  std::map<TPublicKey, TPeer> channels_;
  std::unordered_map<std::string, TPeer*> listed_;
};
