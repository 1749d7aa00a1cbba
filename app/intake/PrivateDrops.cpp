/*
 * Tallies refused datagrams by reason and turns the tally into a log line when one is due. Note
 * and NotePlain go through Count, which adds to a slot and then asks Due; Due builds the line,
 * clears the tally and starts the next interval.
 */
#include "PrivateDrops.h"

namespace {

const char* ReasonText(EPrivateOpen why) {
  switch (why) {
    case EPrivateOpen::BadAuth:
      return "not authentic";
    case EPrivateOpen::Replayed:
      return "replayed";
    case EPrivateOpen::TooOld:
      return "too old";
    case EPrivateOpen::UnknownSender:
      return "from no private peer";
    case EPrivateOpen::Truncated:
      return "truncated";
    case EPrivateOpen::BadLayout:
      return "broken";
    case EPrivateOpen::BadKind:
      return "of an unknown kind";
    case EPrivateOpen::Opened:
    case EPrivateOpen::NotPrivate:
      break;
  }
  return "other";
}

}  // namespace

std::optional<std::string> TPrivateDrops::Note(EPrivateOpen why, TTime now) {
  // The enum value is the slot, so a status placed after BadKind would run into the plain slot.
  return Count(static_cast<std::size_t>(why), now);
}

std::optional<std::string> TPrivateDrops::NotePlain(TTime now) {
  return Count(kPlainSlot, now);
}

std::optional<std::string> TPrivateDrops::Count(std::size_t slot, TTime now) {
  ++counts_[slot];
  ++total_;
  return Due(now);
}

std::optional<std::string> TPrivateDrops::Due(TTime now) {
  // The first drop gives a line at once, as last_line_ is unset. With 60 s, drops 10 s and 50 s
  // later stay counted until a call at 60 s or after.
  if (total_ == 0 || (last_line_ && now - *last_line_ < interval_)) return std::nullopt;
  std::string line = "Private datagrams dropped: " + std::to_string(total_) + " (";
  bool first = true;
  for (std::size_t i = 0; i < kReasons; ++i) {
    if (counts_[i] == 0) continue;
    if (!first) line += ", ";
    first = false;
    line += std::to_string(counts_[i]) + " " +
            (i == kPlainSlot ? "plain in a private peer's name"
                             : ReasonText(static_cast<EPrivateOpen>(i)));
  }
  line += ")";
  counts_.fill(0);
  total_ = 0;
  last_line_ = now;
  return line;
}
