#include "SenderNames.h"

#include "uP2PCommon.h"

namespace {

constexpr std::string_view kChatWord = "Send Message : ";

}  // namespace

TSenderNames NamedSenders(std::string_view data) {
  TSenderNames out;
  if (data.ends_with(kPunchSuffix)) {
    const std::string_view id = data.substr(0, data.size() - kPunchSuffix.size());
    if (!id.empty() && id.size() <= kUserIdMax) {
      out.ids[out.count++] = id;
      out.punch = true;
      return out;
    }
  }
  // The word starts right after an id of 1 to 10 bytes (to all), or after it and a blank
  // (to one); the longest id first.
  for (std::size_t at = kUserIdMax + 1; at >= 1; --at) {
    if (at + kChatWord.size() > data.size() || data.substr(at, kChatWord.size()) != kChatWord)
      continue;
    if (at <= kUserIdMax) out.ids[out.count++] = data.substr(0, at);
    if (at >= 2 && data[at - 1] == ' ') out.ids[out.count++] = data.substr(0, at - 1);
  }
  return out;
}
