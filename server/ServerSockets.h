// Opening the server's sockets and the socket options it relies on.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "Fd.h"

// A dotted IPv4 address; throws EP2PError for any other text.
in_addr ParseBindAddress(const std::string& text);

// Non-blocking sockets bound to address:port (0: any free port), the TCP one listening. Throw
// EP2PError naming the address when the bind fails. bound_port receives the port bound.
TFd OpenTcpListener(in_addr address, int port, int& bound_port);
TFd OpenUdpSocket(in_addr address, int port, int& bound_port);

// Keepalive probes and a limit on unacknowledged data (user_timeout), so a connection whose
// path died without a close is found and ended, idle or not; no Nagle delay, so sets reach
// every client at once.
void SetConnectionOptions(int fd, std::chrono::milliseconds user_timeout);

// A descriptor held in reserve: closed to accept (and refuse) one connection when the process
// has run out of descriptors, then reopened.
TFd OpenSpareFd();

void AddToEpoll(int epoll, int fd, std::uint64_t tag, std::uint32_t events);
