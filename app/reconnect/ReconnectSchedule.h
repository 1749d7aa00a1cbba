// When the client logs in again by itself after losing our server: delays that grow slowly from
// about a second, each cut by a random factor so that a group of clients that lost the server
// together does not come back in one burst. Pure arithmetic on the caller's random source.
#pragma once

#include <chrono>
#include <functional>

// The first try comes within a second: a server restarted by its supervisor is back that soon.
inline constexpr std::chrono::milliseconds kFirstReconnect{1000};
// Each try waits this much longer than the one before: slow enough that after a 20 s outage the
// delays are still about 5 s (1.2^9 s), so the return is noticed within that; fast enough that a
// server down for long is asked about twice a minute after a dozen tries.
inline constexpr double kReconnectGrowth = 1.2;
// Each delay is multiplied by a random factor in [kReconnectJitterFloor, 1]: clients that lost
// the server at one instant spread over half of each delay.
inline constexpr double kReconnectJitterFloor = 0.5;
// Tries are never further apart than this: the user waits at most half a minute for a server
// that is back.
inline constexpr std::chrono::seconds kMaxReconnectDelay{30};

// A random number in [0, 1).
using TRandomUnit = std::function<double()>;

class TReconnectSchedule {
 public:
  // Empty: the process's own random source.
  explicit TReconnectSchedule(TRandomUnit random = {});

  // The delay before the next try; each call is one try further.
  std::chrono::milliseconds Next();
  // The server was reached: the next loss starts from the first delay again.
  void Reset() { tries_ = 0; }

 private:
  TRandomUnit random_;
  int tries_ = 0;
};

// The delay as the log says it: whole seconds, rounded up.
long long WholeSecondsUp(std::chrono::milliseconds delay);
