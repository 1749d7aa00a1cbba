// Which IPv4 destinations a datagram of ours may go to. The endpoint may broadcast (its
// socket permits it), yet every destination it sends to comes from outside: a server's set,
// a typed host. A broadcast or multicast there would make every client a flood cannon
// against its own network, so such destinations are refused before anything is sent.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

// The broadcast addresses of this machine's interfaces (getifaddrs), in network order: each
// IPv4 address's directed broadcast, computed from address and netmask (the kernel routes it as
// a broadcast whether or not one is configured), and any broadcast address configured besides.
// Empty when the interfaces cannot be read.
std::vector<in_addr> LocalBroadcastAddresses();

// The directed broadcast of the subnet (the address with every host bit set), or nothing for a
// /31 or /32, whose every address is a host.
std::optional<in_addr> DirectedBroadcast(in_addr address, in_addr netmask);

// 255.255.255.255, 224.0.0.0/4, or one of the given subnet broadcast addresses.
bool IsBroadcastOrMulticast(in_addr addr, const std::vector<in_addr>& local_broadcasts);

// Reading the interfaces is a netlink dump, and a set sends up to a thousand punches in one go:
// the list is read again only once it is this old, so a new subnet broadcast (a new lease, an
// interface brought up) goes unrefused for at most this long.
inline constexpr std::chrono::seconds kBroadcastListMaxAge{1};

// This machine's broadcast addresses, read at most once per kBroadcastListMaxAge.
class TLocalBroadcasts {
 public:
  using TLister = std::function<std::vector<in_addr>()>;
  using TTime = std::chrono::steady_clock::time_point;

  explicit TLocalBroadcasts(TLister lister = LocalBroadcastAddresses)
      : lister_(std::move(lister)) {}
  // The list, read again when it is kBroadcastListMaxAge old or older at now.
  const std::vector<in_addr>& At(TTime now);

 private:
  TLister lister_;
  std::vector<in_addr> list_;
  std::optional<TTime> read_at_;
};

// Throws EP2PError naming the address when it is a broadcast or multicast destination
// (the given subnet broadcasts included).
void CheckUnicastDestination(in_addr addr, const std::vector<in_addr>& local_broadcasts);
// The same against the interfaces as they are now.
void CheckUnicastDestination(in_addr addr);
