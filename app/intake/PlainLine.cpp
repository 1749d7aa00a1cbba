/*
 * Finds who a plain datagram speaks as by trying prefixes from one byte up to kUserIdMax and
 * taking the first valid id that a known form follows.
 */
#include "PlainLine.h"

#include "UserId.h"
#include "uP2PCommon.h"

std::optional<TPlainLine> ReadPlainLine(std::string_view data) {
  // The last form must stay the punch, since the match compares with kForms[2].
  static constexpr std::string_view kForms[] = {
      " Send Message : ", "Send Message : ", " : Noop Message"};
  for (std::size_t n = 1; n <= kUserIdMax && n < data.size(); ++n) {
    const std::string_view id = data.substr(0, n);
    if (!IsUserId(id)) continue;
    for (const std::string_view form : kForms)
      if (data.substr(n).starts_with(form)) return TPlainLine{std::string(id), form == kForms[2]};
  }
  return std::nullopt;
}
