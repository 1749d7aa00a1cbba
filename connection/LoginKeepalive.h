// How the client notices a dead path to the server: TCP keepalive probes and a limit on
// unacknowledged data on the login connection. Without them a connection whose path died
// (a laptop left its network, a router dropped the idle TCP mapping) stays "Connected." for
// ever while the server has long ended the login.
#pragma once

#include <chrono>

struct TTcpKeepalive {
  std::chrono::seconds idle;               // quiet time before the first probe
  std::chrono::seconds interval;           // between probes
  int probes;                              // unanswered probes that end the connection
  std::chrono::milliseconds user_timeout;  // sent data or probes unanswered this long end it
};

// A dead path is noticed within about 25 s, so a lost server is logged in to again soon: the
// first probe after 10 s of quiet, then every 5 s; the first probe unanswered 25 s after the
// last sign of life ends it (Linux checks TCP_USER_TIMEOUT at each probe). Data the client
// cannot get acknowledged ends it after 25 s too, which still rides out a Wi-Fi hand-over. The
// server gives up a little sooner (about 20 s), so it has dropped our dead login before we log
// in again. A probe every 10 s also keeps a router's TCP mapping alive while the chat is quiet.
inline constexpr TTcpKeepalive kLoginKeepalive{std::chrono::seconds(10), std::chrono::seconds(5), 3,
                                               std::chrono::seconds(25)};

// Sets SO_KEEPALIVE, TCP_KEEPIDLE, TCP_KEEPINTVL, TCP_KEEPCNT and TCP_USER_TIMEOUT on the
// socket; throws the socket error when the system refuses one.
void SetTcpKeepalive(int fd, const TTcpKeepalive& keepalive);
