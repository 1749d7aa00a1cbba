/*
 * Reads the sender's id off the front of a datagram; punch and message ids are views into the
 * caller's bytes.
 */
#include "SenderNames.h"

#include "PrivateDatagram.h"
#include "Registry.h"
#include "uP2PCommon.h"

namespace {

constexpr std::string_view kChatWord = "Send Message : ";

bool CanBeAnId(std::string_view id) {
  return !id.empty() && id.size() <= kUserIdMax && !IdHasBlankAtEnd(id);
}

}  // namespace

TSenderName SenderNameOf(std::string_view data) {
  // No basic datagram has a private datagram's form (PrivateDatagram.h).
  if (const auto id = SenderOfPrivate(data)) return TSenderName{*id, false, true};
  if (data.ends_with(kPunchSuffix)) {
    const std::string_view id = data.substr(0, data.size() - kPunchSuffix.size());
    // A longer prefix falls through, since a message's text may itself end in the punch suffix.
    if (id.size() <= kUserIdMax) return CanBeAnId(id) ? TSenderName{id, true} : TSenderName{};
  }
  // In "bob Send Message : hi" the word matches at 4 and the id drops the blank at 3, giving
  // "bob".
  for (std::size_t at = 1; at <= kUserIdMax + 1 && at + kChatWord.size() <= data.size(); ++at) {
    if (data.substr(at, kChatWord.size()) != kChatWord) continue;
    const std::string_view id = data.substr(0, data[at - 1] == ' ' ? at - 1 : at);
    return CanBeAnId(id) ? TSenderName{id, false} : TSenderName{};
  }
  return {};
}
