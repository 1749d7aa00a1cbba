/*
 * Tells whether an IPv4 destination is broadcast or multicast, and throws if it is. The machine's
 * own broadcast addresses are gathered from its interfaces, and a destination is compared with
 * that list as well as with the fixed ranges. A caller can pass a list, such as the one
 * TLocalBroadcasts keeps, or have the interfaces read afresh for the check.
 */
#include "Destination.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <algorithm>

#include "HostResolve.h"
#include "SocketError.h"

std::vector<in_addr> LocalBroadcastAddresses() {
  std::vector<in_addr> out;
  // The computed and the configured broadcast are often the same address, so a repeat is dropped
  // here.
  const auto add = [&out](in_addr b) {
    if (std::none_of(out.begin(), out.end(), [&](in_addr o) { return o.s_addr == b.s_addr; }))
      out.push_back(b);
  };
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* p = list; p; p = p->ifa_next) {
    // An interface entry may come without an address, so the pointer is tested before the family.
    if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET) continue;
    const in_addr own = reinterpret_cast<const sockaddr_in*>(p->ifa_addr)->sin_addr;
    if (p->ifa_netmask && p->ifa_netmask->sa_family == AF_INET) {
      const in_addr mask = reinterpret_cast<const sockaddr_in*>(p->ifa_netmask)->sin_addr;
      if (const auto b = DirectedBroadcast(own, mask)) add(*b);
    }
    if (!(p->ifa_flags & IFF_BROADCAST) || !p->ifa_broadaddr) continue;
    if (p->ifa_broadaddr->sa_family != AF_INET) continue;
    const in_addr b = reinterpret_cast<const sockaddr_in*>(p->ifa_broadaddr)->sin_addr;
    // A /32 address may carry itself (or nothing) as its "broadcast": that is no broadcast.
    if (b.s_addr == 0 || b.s_addr == own.s_addr) continue;
    add(b);
  }
  ::freeifaddrs(list);
  return out;
}

std::optional<in_addr> DirectedBroadcast(in_addr address, in_addr netmask) {
  // A /24 mask leaves 0xFF, so the address's last byte becomes 255; /31 leaves 1 and /32 leaves 0.
  const std::uint32_t hosts = ~ntohl(netmask.s_addr);
  if (hosts <= 1) return std::nullopt;  // /31 (point-to-point, RFC 3021) or /32
  in_addr b{};
  b.s_addr = htonl(ntohl(address.s_addr) | hosts);
  return b;
}

bool IsBroadcastOrMulticast(in_addr addr, const std::vector<in_addr>& local_broadcasts) {
  const std::uint32_t host = ntohl(addr.s_addr);
  if (host == INADDR_BROADCAST) return true;
  if ((host & 0xF0000000u) == 0xE0000000u) return true;  // 224.0.0.0/4
  return std::any_of(local_broadcasts.begin(), local_broadcasts.end(),
                     [&](in_addr b) { return b.s_addr == addr.s_addr; });
}

const std::vector<in_addr>& TLocalBroadcasts::At(TTime now) {
  // An empty list is kept for the full age too, since read_at_ alone tells whether it was read.
  if (!read_at_ || now - *read_at_ >= kBroadcastListMaxAge) {
    list_ = lister_();
    read_at_ = now;
  }
  return list_;
}

void CheckUnicastDestination(in_addr addr, const std::vector<in_addr>& local_broadcasts) {
  if (IsBroadcastOrMulticast(addr, local_broadcasts))
    throw EP2PError("Refused to send to the broadcast or multicast address " + FormatIPv4(addr) +
                    ".");
}

void CheckUnicastDestination(in_addr addr) {
  CheckUnicastDestination(addr, LocalBroadcastAddresses());
}
