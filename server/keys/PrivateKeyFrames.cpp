#include "PrivateKeyFrames.h"

#include <algorithm>
#include <memory>

#include "Log.h"
#include "PrivateDatagram.h"
#include "PrivateFrames.h"
#include "Sodium.h"
#include "Wire.h"
#include "uP2PCommon.h"

namespace {

// Keys frames kept by the set they follow. One round of sets has one set per address written in
// it and view (auto: at most 4 + S views, see TPathPlan::ViewOf); beyond this many the cache
// starts again, which costs a rebuild per set, never a wrong frame.
constexpr std::size_t kMaxKeysFrames = 64;

}  // namespace

TPrivateKeyFrames::TPrivateKeyFrames(TEventLoop& loop, TClientSessions& sessions,
                                     std::chrono::milliseconds set_interval, TLogRepeats& repeats)
    : sessions_(sessions), repeats_(repeats), pacer_(set_interval) {
  // Wakes the loop when updates may go; the turn's end sends them.
  loop.AddTimer([this] { return pacer_.NextDue(false); }, [](TClock::time_point) {});
  // After the sets, which carry the keys frames of their own.
  loop.AddTurnEnd([this] { SendUpdates(); });
  sessions_.OnFrame(CMD_PRIVATE_KEY,
                    [this](TConnId id, const TClientFrame& frame) { HandleKey(id, frame); });
  sessions_.OnLoggedIn([this](TConnId id, const std::string& user) { Offer(id, user); });
  sessions_.OnLeft([this](TConnId id) {
    if (keys_.Forget(id)) pacer_.Changed(TClock::now());
  });
}

void TPrivateKeyFrames::Reset() {
  keys_ = TPrivateKeys();
  frames_.clear();
}

void TPrivateKeyFrames::Offer(TConnId id, const std::string& user) {
  TRelaySecret secret{};
  try {
    secret = NewRelaySecret();
  } catch (const ECryptoError& e) {
    // The user chats in the clear, as a client of the basic protocol does.
    repeats_.Log("no private chat offered",
                 "no private chat offered to " + Quoted(user) + ": " + e.what());
    return;
  }
  keys_.Offer(id, user, secret);
  sessions_.Send(id, ServerFrame(CMD_PRIVATE_OFFER, PrivateOfferPayload(secret)));
}

// A client's key is public and is passed on as it came; the client checks it. What breaks the
// frame's rules is ignored and the connection kept: closing would cost the user its plain chat
// too, for a fault that only keeps it out of private chat. Anyone logged in can send these
// without end, so those lines are summed.
void TPrivateKeyFrames::HandleKey(TConnId id, const TClientFrame& frame) {
  const std::string user = keys_.IdOf(id);
  std::string why;
  switch (keys_.Answer(id, frame.payload)) {
    case TPrivateKeys::EAnswer::Recorded:
      LogEvent("private chat key of " + Quoted(user) + " recorded");
      if (const auto secret = keys_.SecretOf(id); secret && recorded_) recorded_(id, *secret);
      pacer_.Changed(TClock::now());
      return;
    case TPrivateKeys::EAnswer::NotOffered:
      why = "no offer was made to it";
      break;
    case TPrivateKeys::EAnswer::Again:
      why = "it sent one before, and the first one stands";
      break;
    case TPrivateKeys::EAnswer::BadSignature:
      why = "its identity's signature is not over this login's id and key";
      break;
    case TPrivateKeys::EAnswer::KeyTaken:
      why = "another logged-in user answered with this key or identity";
      break;
    case TPrivateKeys::EAnswer::Broken:
      why = std::string(PrivateFrameFaultText(ReadPrivateKey(frame.payload).status)) + " (" +
            std::to_string(frame.payload.size()) + " bytes)";
      break;
  }
  const TConnection* conn = sessions_.Find(id);
  repeats_.Log("private chat key ignored", "private chat key of " + Quoted(user) + " from " +
                                               (conn ? conn->PeerText() : std::string()) +
                                               " ignored: " + why);
}

TFrameBytes TPrivateKeyFrames::FrameFor(TConnId id, const TFrameBytes& set) {
  if (!keys_.Answered(id)) return nullptr;
  if (frames_generation_ != keys_.Generation() || frames_.size() >= kMaxKeysFrames) {
    frames_.clear();
    frames_generation_ = keys_.Generation();
  }
  auto it = frames_.find(set.get());
  if (it == frames_.end()) {
    const std::string_view text = std::string_view(*set).substr(std::min(kHeaderSize, set->size()));
    it =
        frames_
            .emplace(set.get(), TKeysFrame{set, std::make_shared<const std::string>(ServerFrame(
                                                    CMD_PRIVATE_KEYS, keys_.KeysPayloadFor(text)))})
            .first;
  }
  return it->second.keys;
}

void TPrivateKeyFrames::SendUpdates() {
  const auto now = TClock::now();
  if (!pacer_.Due(now, false)) return;
  pacer_.Sent(now);
  if (updates_due_) updates_due_(now);
}
