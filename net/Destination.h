// Which IPv4 destinations a datagram of ours may go to. The endpoint may broadcast (its
// socket permits it), yet every destination it sends to comes from outside: a server's set,
// a typed host. A broadcast or multicast there would make every client a flood cannon
// against its own network, so such destinations are refused before anything is sent.
#pragma once

#include <netinet/in.h>

#include <vector>

// The broadcast addresses of this machine's interfaces (getifaddrs), in network order.
// Empty when the interfaces cannot be read.
std::vector<in_addr> LocalBroadcastAddresses();

// 255.255.255.255, 224.0.0.0/4, or one of the given subnet broadcast addresses.
bool IsBroadcastOrMulticast(in_addr addr, const std::vector<in_addr>& local_broadcasts);

// Throws EP2PError naming the address when it is a broadcast or multicast destination
// (subnet broadcasts of this machine's interfaces included).
void CheckUnicastDestination(in_addr addr);
