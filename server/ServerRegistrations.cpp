// The UDP side of TRendezvousServer: registration datagrams.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>

#include "Log.h"
#include "RendezvousServer.h"
#include "Wire.h"

namespace {

// Registrations that arrive together are all read in one turn and cost one set; the bound
// keeps a flood from starving the TCP side.
constexpr int kMaxDatagramsPerTurn = 256;
// A registration is at most 14 bytes; anything longer is read only to be refused.
constexpr std::size_t kDatagramBuffer = 512;

}  // namespace

void TRendezvousServer::ReceiveDatagrams() {
  char buf[kDatagramBuffer];
  for (int i = 0; i < kMaxDatagramsPerTurn; ++i) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(udp_.Get(), buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        LogRepeated("UDP receive failed", "UDP receive failed: " + ErrnoText(errno));
      return;
    }
    if (static_cast<std::size_t>(n) > sizeof buf) {
      LogRepeated("rejection of a datagram",
                  "rejection of a datagram from " +
                      EndpointText(from.sin_addr.s_addr, ntohs(from.sin_port)) + ": " +
                      std::to_string(n) + " bytes");
      continue;
    }
    HandleRegistration(std::string_view(buf, static_cast<std::size_t>(n)), from);
  }
}

// Every line but a new endpoint's can be caused without end by datagrams alone, so those are
// summed when they come too often; a repeat that changes nothing makes no line at all.
void TRendezvousServer::HandleRegistration(std::string_view datagram, const sockaddr_in& from) {
  const TEndpoint endpoint{from.sin_addr.s_addr, ntohs(from.sin_port)};
  const std::string source = EndpointText(endpoint.address, endpoint.port);
  const auto id = RegistrationId(datagram);
  if (!id) {
    LogRepeated("rejection of a datagram", "rejection of a datagram from " + source +
                                               ": not a registration: " + Quoted(datagram));
    return;
  }
  TConnId conn = 0;
  TEndpoint other;
  switch (registry_.Register(*id, endpoint, TClock::now(), &conn, &other)) {
    case ERegistration::NewEndpoint:
      LogEvent("registration " + Quoted(*id) + " at " + source);
      break;
    case ERegistration::SameEndpoint:
    case ERegistration::Claimed:
      break;
    case ERegistration::Deferred:
      LogRepeated("registration held back", "registration " + Quoted(*id) + " at " + source +
                                                " held back: the endpoint changed too recently");
      break;
    case ERegistration::Challenged: {
      // Only the user reads its connection: its answer tells which endpoint is its own.
      LogRepeated("claimed endpoint", "registration " + Quoted(*id) + " at " + source + " while " +
                                          EndpointText(other.address, other.port) +
                                          " is in use: asked over its connection");
      const auto it = conns_.find(conn);
      if (it != conns_.end()) SendToClient(conn, it->second, ServerFrame(CMD_OPEN_UDP));
      break;
    }
    case ERegistration::ClaimRefused: {
      const std::string text = "two endpoints claim " + Quoted(*id) + ": kept " + source +
                               " (in use, confirmed over its connection), refused " +
                               EndpointText(other.address, other.port);
      if (claims_logged_.insert(conn).second)
        LogEvent(text);
      else
        LogRepeated("refused claim", text);
      break;
    }
    case ERegistration::UnknownId:
      LogRepeated("rejection of a registration", "rejection of registration " + Quoted(*id) +
                                                     " from " + source +
                                                     ": nobody is logged in with this id");
      break;
    case ERegistration::AddressMismatch:
      LogRepeated("rejection of a registration", "rejection of registration " + Quoted(*id) +
                                                     " from " + source +
                                                     ": the user logged in from another address");
      break;
  }
}
