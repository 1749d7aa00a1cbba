/*
 * Turns a count of tries and one random draw into the wait before the next login attempt, and
 * rounds such a wait for display.
 */
#include "ReconnectSchedule.h"

#include <algorithm>
#include <cmath>
#include <random>

TReconnectSchedule::TReconnectSchedule(TRandomUnit random) : random_(std::move(random)) {
  if (!random_) {
    random_ = [engine = std::mt19937_64(std::random_device{}())]() mutable {
      return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
    };
  }
}

std::chrono::milliseconds TReconnectSchedule::Next() {
  const double cap = std::chrono::duration<double, std::milli>(kMaxReconnectDelay).count();
  // Past the cap the growth no longer matters; the exponent stays bounded.
  const double base = std::min(cap, static_cast<double>(kFirstReconnect.count()) *
                                        std::pow(kReconnectGrowth, std::min(tries_, 64)));
  ++tries_;
  const double unit = std::clamp(random_(), 0.0, 1.0);
  // A draw of 0.5 gives a factor of 0.75: the first delay is then 750 ms and the second, on a base
  // of 1200 ms, 900 ms.
  const double factor = kReconnectJitterFloor + (1.0 - kReconnectJitterFloor) * unit;
  return std::chrono::milliseconds(static_cast<long long>(std::ceil(base * factor)));
}

long long WholeSecondsUp(std::chrono::milliseconds delay) {
  return std::chrono::ceil<std::chrono::seconds>(delay).count();
}
