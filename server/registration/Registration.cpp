/*
 * Keeps the public UDP endpoint of each logged-in user current. A login enters the registry and
 * triggers command 16; the datagrams that follow go through HandleRegistration to the registry,
 * whose verdict chooses between a log line and another question over the user's connection. What
 * has to wait (held-back changes, claims, resends) is picked up by RunTimers, with NextTimer
 * telling the loop when. Everything hangs on callbacks set in the constructor, and a departing
 * connection is dropped from the registry, the resends and the claim log together.
 */
#include "Registration.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>

#include "Log.h"
#include "Wire.h"
#include "uP2PCommon.h"

namespace {

// Registrations that arrive together are all read in one turn and cost one set; the bound
// keeps a flood from starving the TCP side.
constexpr int kMaxDatagramsPerTurn = 256;
// A registration is at most 14 bytes; anything longer is read only to be refused.
constexpr std::size_t kDatagramBuffer = 512;

}  // namespace

// The callbacks capture this, which is why the class cannot be copied. udp is moved into udp_
// before the body runs, so the loop is given the descriptor that the object itself holds.
TRegistration::TRegistration(TEventLoop& loop, TClientSessions& sessions, TFd udp,
                             const TRegistrationSettings& settings, TLogRepeats& repeats)
    : loop_(loop),
      sessions_(sessions),
      udp_(std::move(udp)),
      settings_(settings),
      repeats_(repeats),
      registry_(settings.endpoint_change_window, settings.claim_wait),
      open_udp_retry_(settings.open_udp_retry_delay) {
  loop_.Add(udp_.Get(), EPOLLIN, [this](std::uint32_t) { ReceiveDatagrams(); });
  loop_.AddTimer([this] { return NextTimer(); },
                 [this](TClock::time_point now) { RunTimers(now); });
  // The registry's answer is handed back to the sessions as the outcome of the admission, so the
  // user is in the registry before OnLoggedIn asks for its endpoint.
  sessions_.AdmitWith([this](TConnId id, const std::string& user, std::uint32_t address) {
    return registry_.Login(id, user, address);
  });
  // The retry clock starts with the first command 16, so the first resend comes
  // open_udp_retry_delay after it.
  sessions_.OnLoggedIn([this](TConnId id, const std::string&) {
    sessions_.Send(id, ServerFrame(CMD_OPEN_UDP));
    open_udp_retry_.Start(id, TClock::now());
  });
  // All three hold state by connection. An entry left behind would resend to a connection that is
  // gone, or keep its refusals marked as already logged.
  sessions_.OnLeft([this](TConnId id) {
    registry_.Leave(id);
    open_udp_retry_.Forget(id);
    claims_.Forget(id);
  });
}

// The body runs before the members are destroyed, so the loop stops watching the descriptor while
// udp_ still holds it.
TRegistration::~TRegistration() {
  loop_.Remove(udp_.Get());
}

// settings_ is kept for this: the fresh registry and retry list get the same delays as the first
// ones.
void TRegistration::Reset() {
  registry_ = TRegistry(settings_.endpoint_change_window, settings_.claim_wait);
  open_udp_retry_ = TOpenUdpRetry(settings_.open_udp_retry_delay);
}

void TRegistration::ReceiveDatagrams() {
  char buf[kDatagramBuffer];
  for (int i = 0; i < kMaxDatagramsPerTurn; ++i) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    // MSG_TRUNC makes recvfrom return the datagram's real length even when it did not fit: 600
    // bytes arriving in the 512-byte buffer give n = 600, which the size check below catches.
    // Without it the cut datagram would pass as a whole one of 512 bytes. MSG_DONTWAIT keeps an
    // empty queue from blocking the loop.
    const ssize_t n = ::recvfrom(udp_.Get(), buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
      // An interrupted call is tried again but uses up one of the turn's 256 rounds. EAGAIN is the
      // normal end, with the queue empty, and is not logged.
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        repeats_.Log("UDP receive failed", "UDP receive failed: " + ErrnoText(errno));
      return;
    }
    if (static_cast<std::size_t>(n) > sizeof buf) {
      repeats_.Log("rejection of a datagram",
                   "rejection of a datagram from " +
                       EndpointText(from.sin_addr.s_addr, ntohs(from.sin_port)) + ": " +
                       std::to_string(n) + " bytes");
      continue;
    }
    HandleRegistration(std::string_view(buf, static_cast<std::size_t>(n)), from);
  }
}

// A repeat that changes nothing makes no line at all.
void TRegistration::HandleRegistration(std::string_view datagram, const sockaddr_in& from) {
  // The address stays in network byte order, while the port is turned to host order.
  const TEndpoint endpoint{from.sin_addr.s_addr, ntohs(from.sin_port)};
  const std::string source = EndpointText(endpoint.address, endpoint.port);
  const auto id = RegistrationId(datagram);
  if (!id) {
    repeats_.Log("rejection of a datagram", "rejection of a datagram from " + source +
                                                ": not a registration: " + Quoted(datagram));
    return;
  }
  TConnId conn = 0;
  TEndpoint other;
  // conn and other are outputs of Register; they are read only in the Challenged and ClaimRefused
  // cases.
  switch (registry_.Register(*id, endpoint, TClock::now(), &conn, &other)) {
    case ERegistration::NewEndpoint:
      LogEvent("registration " + Quoted(*id) + " at " + source);
      break;
    case ERegistration::SameEndpoint:
    case ERegistration::Claimed:
      break;
    case ERegistration::Deferred:
      repeats_.Log("registration held back", "registration " + Quoted(*id) + " at " + source +
                                                 " held back: the endpoint changed too recently");
      break;
    case ERegistration::Challenged:
      // Only the user reads its connection: its answer tells which endpoint is its own.
      LogClaim(TClaimLog::Challenged(*id, endpoint, other));
      AskAgain(conn);
      break;
    case ERegistration::ClaimRefused:
      LogClaim(claims_.Refused(conn, *id, endpoint, other));
      break;
    case ERegistration::UnknownId:
      repeats_.Log("rejection of a registration", "rejection of registration " + Quoted(*id) +
                                                      " from " + source +
                                                      ": nobody is logged in with this id");
      break;
    case ERegistration::AddressMismatch:
      repeats_.Log("rejection of a registration", "rejection of registration " + Quoted(*id) +
                                                      " from " + source +
                                                      ": the user logged in from another address");
      break;
  }
}

// The summed flag set by TClaimLog chooses the log: lines that can be repeated at will go to the
// repeat log, the others are written at once.
void TRegistration::LogClaim(const TClaimLine& line) {
  if (line.summed)
    repeats_.Log(line.kind, line.text);
  else
    LogEvent(line.text);
}

void TRegistration::AskAgain(TConnId id) {
  sessions_.Send(id, ServerFrame(CMD_OPEN_UDP));
}

// Each Take call hands over what is due by now. The claim callback is optional, so an unset moved_
// is skipped.
void TRegistration::RunTimers(TClock::time_point now) {
  for (const auto& [user, endpoint] : registry_.TakeDeferred(now))
    LogEvent("registration " + Quoted(user) + " at " +
             EndpointText(endpoint.address, endpoint.port) + " (held back by the change limit)");
  for (const TClaimEnd& end : registry_.TakeClaimEnds(now)) {
    LogClaim(TClaimLog::Ended(end));
    // Its router moved it: its relay mappings moved with it.
    if (end.moved && moved_) moved_(end.conn, end.kept, end.claimed);
  }
  for (const TConnId id : registry_.TakeClaimChecks(now)) AskAgain(id);
  for (const TConnId id : open_udp_retry_.TakeDue(now)) {
    const TConnection* conn = sessions_.Find(id);
    // A registration does not cancel its resends when it arrives; that is noticed only here.
    // TakeDue has already scheduled the next resend, so Forget is needed to drop it. After the
    // last resend there is nothing left to drop, and the call does nothing.
    if (!conn || registry_.HasEndpoint(id)) {
      open_udp_retry_.Forget(id);
      continue;
    }
    LogEvent("no registration from " + conn->PeerText() + " yet: command 16 again");
    AskAgain(id);
  }
}

// Gives the earliest of the four times, or nothing when none is set. A new kind of timed work must
// be added both here and in RunTimers, or the loop would not wake for it.
std::optional<TRegistration::TClock::time_point> TRegistration::NextTimer() const {
  std::optional<TClock::time_point> next;
  for (const auto& t : {registry_.NextDeferred(), registry_.NextClaimEnd(),
                        registry_.NextClaimCheck(), open_udp_retry_.NextDue()})
    if (t && (!next || *t < *next)) next = t;
  return next;
}

void TRegistration::HintMoved(TConnId id, TEndpoint from) {
  // from serves only the MayHint check and the log line. The user is merely asked again by command
  // 16, and a new endpoint has to come in as a registration.
  if (!registry_.MayHint(id, from, TClock::now())) return;
  if (!sessions_.Has(id)) return;
  repeats_.Log("relay datagram from another port",
               "relay datagram naming " + Quoted(registry_.IdOf(id)) + " from " +
                   EndpointText(from.address, from.port) + ": asked over its connection");
  AskAgain(id);
}
