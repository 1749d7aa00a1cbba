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

// The server's own settings, so both sides give up on a dead path alike: the first probe after
// 60 s of quiet, and the first probe unanswered 30 s after the last sign of life ends it when
// the next one is due (Linux checks TCP_USER_TIMEOUT at each probe): about 70 s, well within
// two minutes. Data the client cannot get acknowledged ends it after 30 s, which still rides
// out a short outage such as a Wi-Fi hand-over. A probe a minute also keeps a router's TCP
// mapping from expiring while the chat is quiet (home routers keep one for an hour or more).
inline constexpr TTcpKeepalive kLoginKeepalive{std::chrono::seconds(60), std::chrono::seconds(10),
                                               3, std::chrono::seconds(30)};

// Sets SO_KEEPALIVE, TCP_KEEPIDLE, TCP_KEEPINTVL, TCP_KEEPCNT and TCP_USER_TIMEOUT on the
// socket; throws the socket error when the system refuses one.
void SetTcpKeepalive(int fd, const TTcpKeepalive& keepalive);
