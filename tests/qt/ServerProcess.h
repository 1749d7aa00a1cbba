// p2p-rendezvous started on loopback, for the programs that drive real windows against the real
// server (the end-to-end test, the screenshot). Its log goes to ours.
#pragma once

#include <sys/socket.h>

#include <QDeadlineTimer>
#include <QString>
#include <QTest>
#include <string>

#include "ChildProcess.h"
#include "Fd.h"
#include "Loopback.h"
#include "uP2PCommon.h"

inline bool TcpPortAnswers(int port) {
  const TFd fd = OpenSocket(SOCK_STREAM);
  const sockaddr_in a = Loopback(port);
  return ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

// Starts P2P_RENDEZVOUS in server, listening on 127.0.0.1: tcp_port and the fixed UDP port the
// clients register with. Empty once the server answers, else what went wrong.
inline QString StartRendezvous(TChildProcess& server, int tcp_port) {
  if (!server.Start({P2P_RENDEZVOUS, "--bind", "127.0.0.1", "--tcp-port", std::to_string(tcp_port),
                     "--udp-port", std::to_string(SERVER_UDP_PORT)},
                    ""))
    return QStringLiteral("cannot start " P2P_RENDEZVOUS);
  bool answers = false;
  const QDeadlineTimer deadline(5000);
  while (server.Running() && !deadline.hasExpired() && !(answers = TcpPortAnswers(tcp_port)))
    QTest::qWait(10);
  if (!server.Running())
    return QStringLiteral(
        "p2p-rendezvous ended at start (its log is above); it needs UDP port 22015 free on "
        "127.0.0.1");
  if (!answers) return QStringLiteral("p2p-rendezvous does not answer on its TCP port");
  return {};
}
