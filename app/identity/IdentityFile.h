// The user's identity for a login id, kept in the data folder and made at its first use.
#pragma once

#include <optional>
#include <string>

#include "Identity.h"

struct TIdentityLoad {
  std::optional<TIdentity> identity;  // none: private chat stays off for this login
  std::string log_line;               // the server log's line, when there is one to say
};

// Reads folder/identity-<hex id>, or makes a fresh identity and writes it there (mode 0600)
// when there is none. A file other users may read, another user's file or a broken one is
// refused, never repaired: the user must learn that the key may have leaked.
TIdentityLoad LoadIdentity(const std::string& folder, const std::string& id);
