// libsodium's one-time start, which every part of this library runs before its first call.
#pragma once

#include "SocketError.h"

// libsodium could not start (no entropy source, say): no key can be made, so nothing private
// can be sent. Raised, never a silent fallback to clear text.
class ECryptoError : public EP2PError {
 public:
  using EP2PError::EP2PError;
};

// Starts libsodium on the first call, from whichever thread; later calls only check the outcome.
// Throws ECryptoError, on this and every later call, when the start failed.
void EnsureSodium();
