/*
 * Builds the status line from the server's figures and decides when a new one is due. Each look in
 * Take that is not too early moves the window for the rate and the interval, whether or not a line
 * comes out of it.
 */
#include "StatusPacer.h"

std::string StatusText(const TServerFigures& f, std::uint64_t datagrams_per_second) {
  return std::to_string(f.users) + (f.users == 1 ? " user" : " users") +
         " logged in; pairs: " + std::to_string(f.pairs_direct) + " direct, " +
         std::to_string(f.pairs_relayed) + " relayed; " + std::to_string(datagrams_per_second) +
         " datagrams/s relayed; " + std::to_string(f.without_login) +
         (f.without_login == 1 ? " connection" : " connections") + " without a login";
}

std::optional<std::string> TStatusPacer::Take(const TServerFigures& figures, TTime now) {
  if (looked_ && now - *looked_ < kStatusInterval) return std::nullopt;
  std::uint64_t rate = 0;
  if (looked_) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - *looked_).count();
    // No division by zero: the early return leaves at least 1000 ms here. With 90 more datagrams
    // after 1500 ms, 90 * 1000 / 1500 gives 60.
    rate = (figures.relayed_total - relayed_at_look_) * 1000 / static_cast<std::uint64_t>(ms);
  }
  looked_ = now;
  relayed_at_look_ = figures.relayed_total;
  std::string text = StatusText(figures, rate);
  if (text == sent_) return std::nullopt;
  sent_ = text;
  return text;
}

std::optional<TStatusPacer::TTime> TStatusPacer::NextDue() const {
  if (!looked_) return std::nullopt;
  return *looked_ + kStatusInterval;
}
