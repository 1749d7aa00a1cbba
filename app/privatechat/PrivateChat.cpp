#include "PrivateChat.h"

#include "SafetyCode.h"
#include "SessionKeys.h"
#include "Sodium.h"

TPrivateChat::TPrivateChat(std::size_t max_channels) : max_channels_(max_channels) {
  try {
    keys_.emplace();
    identity_.emplace(TIdentity::Generate());
  } catch (const ECryptoError&) {
    // No key, no private chat: the client speaks the basic protocol alone, never in clear by
    // mistake, since it never answers an offer.
  }
}

TPrivateChat::TOfferOutcome TPrivateChat::Offer(std::string_view payload,
                                                const std::string& own_id) {
  TOfferOutcome out;
  const TOfferRead read = ReadPrivateOffer(payload);
  if (read.status != EPrivateFrame::Read) {
    if (!fault_logged_) {
      fault_logged_ = true;
      out.log_line =
          "Private chat frame dropped: " + std::string(PrivateFrameFaultText(read.status));
    }
    return out;
  }
  if (secret_ || !keys_ || !identity_) return out;
  secret_ = read.secret;
  own_id_ = own_id;
  out.answer = PrivateKeyFrame(own_id, {keys_->Public(), identity_->Public(),
                                        identity_->SignSessionKey(own_id, keys_->Public())});
  return out;
}

std::vector<std::string> TPrivateChat::Keys(std::string_view payload) {
  std::vector<std::string> lines;
  if (!secret_) return lines;
  const TKeysRead read = ReadPrivateKeys(payload);
  if (read.status != EPrivateFrame::Read) {
    if (!fault_logged_) {
      fault_logged_ = true;
      lines.push_back("Private chat frame dropped: " +
                      std::string(PrivateFrameFaultText(read.status)));
    }
    return lines;
  }
  listed_.clear();
  const auto refuse = [&](const std::string& id) {
    if (refusal_logged_) return;
    refusal_logged_ = true;
    lines.push_back("Private chat with " + id + ": its key is refused");
  };
  for (const TPeerKey& entry : read.keys) {
    if (entry.id == own_id_) continue;  // our own key, as the server lists it
    const TSignedKey& signed_key = entry.signed_key;
    // The key is the person's, made for this id: else the user stays plain.
    if (!SessionKeySigned(signed_key.identity, entry.id, signed_key.key, signed_key.signature)) {
      refuse(entry.id);
      continue;
    }
    auto it = channels_.find(signed_key.key);
    if (it != channels_.end() && it->second.identity != signed_key.identity) {
      // Another identity signed a key we hold a channel for: one of the two is not its maker.
      refuse(entry.id);
      continue;
    }
    if (it == channels_.end()) {
      // Our own key under another id: no role could be chosen, so no channel, bound or not.
      if (signed_key.key == keys_->Public() || signed_key.identity == identity_->Public()) {
        refuse(entry.id);
        continue;
      }
      if (channels_.size() >= max_channels_) {
        if (!bound_logged_) {
          bound_logged_ = true;
          lines.push_back("Private chat with " + entry.id + ": no room, this run keeps " +
                          std::to_string(max_channels_) + " peer keys already");
        }
        continue;
      }
      std::optional<TSessionKeys> session = DeriveSessionKeys(*keys_, signed_key.key);
      if (!session) {
        refuse(entry.id);
        continue;
      }
      TPeer peer;
      peer.identity = signed_key.identity;
      peer.channel = std::make_unique<TPrivateChannel>(std::move(*session));
      it = channels_.emplace(signed_key.key, std::move(peer)).first;
      // Once per key and run: a server that lists known keys under ever new ids writes nothing
      // more, and the row's tooltip shows the code whatever the id.
      lines.push_back("Private chat with " + entry.id + ": safety code " +
                      SafetyCode(identity_->Public(), signed_key.identity));
    }
    listed_[entry.id] = &it->second;
  }
  return lines;
}

void TPrivateChat::EndConnection() {
  RenewConnection();
  listed_.clear();
}

void TPrivateChat::RenewConnection() {
  secret_.reset();
  own_id_.clear();
  fault_logged_ = false;
  bound_logged_ = false;
  refusal_logged_ = false;
}

TPrivateChannel* TPrivateChat::ChannelOf(std::string_view id) const {
  if (!secret_) return nullptr;
  const auto it = listed_.find(std::string(id));
  return it == listed_.end() ? nullptr : it->second->channel.get();
}

std::string TPrivateChat::SafetyCodeOf(std::string_view id) const {
  const TIdentityKey* peer = IdentityKeyOf(id);
  // Made from the identities, not the run's keys: the same at every run, compared once.
  return peer && identity_ ? SafetyCode(identity_->Public(), *peer) : std::string();
}

const TIdentityKey* TPrivateChat::IdentityKeyOf(std::string_view id) const {
  if (!secret_) return nullptr;
  const auto it = listed_.find(std::string(id));
  return it == listed_.end() ? nullptr : &it->second->identity;
}

std::string TPrivateChat::Sealed(TPrivateSealed sealed) const {
  switch (sealed.status) {
    case EPrivateSeal::Sealed:
      return std::move(sealed.datagram);
    case EPrivateSeal::TooLarge:
      throw EP2PError("Package Size Too Big.");
    case EPrivateSeal::BadId:
      throw EP2PError("Private chat: the user id cannot be sealed");
    case EPrivateSeal::CountersSpent:
      throw EP2PError("Private chat: this run has sealed all it may; restart the client");
  }
  throw EP2PError("Private chat: not sealed");
}

std::string TPrivateChat::SealMessage(TPrivateChannel& channel, EMessageForm form,
                                      std::string_view text) {
  return Sealed(SealPrivateMessage(channel, own_id_, *secret_, form, text));
}

std::string TPrivateChat::SealHello(TPrivateChannel& channel) {
  return Sealed(SealPrivateHello(channel, own_id_, *secret_));
}

std::string TPrivateChat::Seal(TPrivateChannel& channel, EPrivateKind kind, std::string_view body) {
  return Sealed(SealPrivate(channel, own_id_, *secret_, kind, body));
}
