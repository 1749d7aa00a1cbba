// p2p-rendezvous run as a child process on loopback, for the programs that drive real windows
// against the real server (the end-to-end test, the screenshot).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QString>
#include <QTest>
#include <optional>
#include <string>
#include <vector>

#include "FakeServer.h"
#include "Fd.h"
#include "uP2PCommon.h"

// A port that was free a moment ago: the server is told to listen there.
inline int FreeTcpPort() {
  return TFakeServer().Port();
}

inline bool TcpPortAnswers(int port) {
  const TFd fd = OpenSocket(SOCK_STREAM);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

// p2p-rendezvous (P2P_RENDEZVOUS) as a child process; its log goes to ours. The child asks to be
// killed when this process dies, so a crashed test leaves no server holding the UDP port. (Not
// QProcess: after its start ThreadSanitizer took this process for a forked child and refused
// threads.)
class TServerProcess {
 public:
  TServerProcess() = default;
  TServerProcess(const TServerProcess&) = delete;
  TServerProcess& operator=(const TServerProcess&) = delete;
  ~TServerProcess() {
    if (pid_ <= 0 || !Running()) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  bool Start(const std::vector<std::string>& args) {
    std::vector<char*> argv{const_cast<char*>(P2P_RENDEZVOUS)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
      ::execv(P2P_RENDEZVOUS, argv.data());
      ::_exit(127);
    }
    return pid_ > 0;
  }
  // Listens on 127.0.0.1: tcp_port and the fixed UDP port the clients register with. Empty
  // once the server answers, else what went wrong.
  QString StartOnLoopback(int tcp_port) {
    if (!Start({"--bind", "127.0.0.1", "--tcp-port", std::to_string(tcp_port), "--udp-port",
                std::to_string(SERVER_UDP_PORT)}))
      return QStringLiteral("cannot start " P2P_RENDEZVOUS);
    bool answers = false;
    const QDeadlineTimer deadline(5000);
    while (Running() && !deadline.hasExpired() && !(answers = TcpPortAnswers(tcp_port)))
      QTest::qWait(10);
    if (!Running())
      return QStringLiteral(
          "p2p-rendezvous ended at start (its log is above); it needs UDP port 22015 free on "
          "127.0.0.1");
    if (!answers) return QStringLiteral("p2p-rendezvous does not answer on its TCP port");
    return {};
  }
  bool Running() {
    if (pid_ <= 0 || status_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    status_ = status;
    return false;
  }
  // SIGTERM, then waits up to 5 s for the end; the wait status, or nothing if it runs on.
  std::optional<int> Stop() {
    if (Running()) ::kill(pid_, SIGTERM);
    const QDeadlineTimer deadline(5000);
    while (Running() && !deadline.hasExpired()) QTest::qWait(10);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};
