#include "Sodium.h"

#include <sodium.h>

void EnsureSodium() {
  // A function-local static is initialised by one thread while any others wait, so
  // sodium_init runs once even when two threads start here together.
  static const bool started = sodium_init() >= 0;  // 1 means another user of libsodium did it
  if (!started) throw ECryptoError("Could not start the encryption library (libsodium).");
}
