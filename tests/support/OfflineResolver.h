// A resolver of the tests' own: names it is given resolve to their address, every other name is
// refused as an unknown host (EAI_NONAME). The tests that need a name to fail then get the same
// answer with or without a network, whatever the machine's resolver configuration.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>

#include <map>
#include <string>

#include "HostResolve.h"

inline THostLookup OfflineLookup(std::map<std::string, std::string> known = {}) {
  return [known = std::move(known)](const std::string& name, in_addr& out) {
    const auto it = known.find(name);
    if (it == known.end() || inet_pton(AF_INET, it->second.c_str(), &out) != 1) return EAI_NONAME;
    return 0;
  };
}

// The one the fixtures hand to every endpoint and TCP client: it knows no name at all.
inline THostResolver& OfflineResolver() {
  static THostResolver resolver(OfflineLookup());
  return resolver;
}
