// Opening the server's sockets and the socket options it relies on.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "Fd.h"

// A dotted IPv4 address; throws EP2PError for any other text.
in_addr ParseBindAddress(const std::string& text);

// The listen backlog asked for: a flood of new connections must not overflow the kernel's
// queue of connections waiting to be accepted, or real logins are dropped with it. The kernel
// caps it at net.core.somaxconn (4096 on current kernels; raise it to use this).
inline constexpr int kListenBacklog = 16384;
// The backlog the kernel grants: kListenBacklog capped by net.core.somaxconn.
int ListenBacklogInForce();

// Non-blocking sockets bound to address:port (0: any free port), the TCP one listening. Throw
// EP2PError naming the address when the bind fails. bound_port receives the port bound.
TFd OpenTcpListener(in_addr address, int port, int& bound_port);
TFd OpenUdpSocket(in_addr address, int port, int& bound_port);

// A connection silent for kKeepaliveIdleSeconds is probed kKeepaliveProbes times,
// kKeepaliveIntervalSeconds apart, and ended when none is answered: a dead client is dropped
// within 20 s, before our client (which gives up on its own side after about 25 s) logs in
// again, which would be refused while the dead login still holds its id. A probe is a few
// bytes every 10 s per idle client.
inline constexpr int kKeepaliveIdleSeconds = 10;
inline constexpr int kKeepaliveIntervalSeconds = 5;
inline constexpr int kKeepaliveProbes = 2;

// Keepalive probes and a limit on unacknowledged data (user_timeout), so a connection whose
// path died without a close is found and ended, idle or not; no Nagle delay, so sets reach
// every client at once. Set on the listener, Linux gives them to every accepted connection.
void SetConnectionOptions(int fd, std::chrono::milliseconds user_timeout);

// A descriptor held in reserve: closed to accept (and refuse) one connection when the process
// has run out of descriptors, then reopened.
TFd OpenSpareFd();
