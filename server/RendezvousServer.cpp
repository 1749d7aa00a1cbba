/*
 * Builds the server around one event loop and runs it. The public constructor opens both sockets,
 * then the private one builds the parts on the loop and joins them with callbacks, which carry an
 * event in one part, such as a recorded key or a moved endpoint, to the part that must act on it.
 * Run() hands control to the loop until Stop() or a watched descriptor ends it, then empties the
 * parts one after another.
 */
#include "RendezvousServer.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "Log.h"
#include "ServerSockets.h"
#include "SocketError.h"
#include "UdpReceiveBuffer.h"

// Each open call also fills in the port, and the constructor takes the ports from here, not from
// the options. A receive buffer or backlog smaller than wanted is only logged; the server still
// starts.
TRendezvousServer::TSockets TRendezvousServer::OpenSockets(const TServerOptions& options) {
  TSockets s;
  s.address = ParseBindAddress(options.bind_address);
  s.listener = OpenTcpListener(s.address, options.tcp_port, s.tcp_port);
  // Accepted connections inherit these from the listener: set once, not per connection.
  SetConnectionOptions(s.listener.Get(), options.tcp_user_timeout);
  s.udp = OpenUdpSocket(s.address, options.udp_port, s.udp_port);
  // getsockopt reports twice the size granted.
  if (const int in_force = SetUdpReceiveBuffer(s.udp.Get(), kUdpReceiveBuffer);
      in_force < 2 * kUdpReceiveBuffer)
    LogEvent("UDP receive buffer is " + std::to_string(in_force / 2) + " bytes, not " +
             std::to_string(kUdpReceiveBuffer) +
             ": registrations may be lost in a burst of logins (raise net.core.rmem_max, or "
             "run with CAP_NET_ADMIN)");
  if (const int backlog = ListenBacklogInForce(); backlog < kListenBacklog)
    LogEvent("listen backlog is " + std::to_string(backlog) + ", not " +
             std::to_string(kListenBacklog) +
             ": a flood of connections may crowd out logins (raise net.core.somaxconn)");
  return s;
}

// Delegating gets both sockets bound before any member is built. The private constructor moves
// only the two descriptors out of the struct, so the address can still be read for the relay
// settings.
TRendezvousServer::TRendezvousServer(const TServerOptions& options)
    : TRendezvousServer(options, OpenSockets(options)) {}

// The parts are built in the order their work runs within a turn: the sessions' login deadlines,
// the registrations' timers, then (at the turn's end) the sets, the held sets, the key updates.
TRendezvousServer::TRendezvousServer(const TServerOptions& options, TSockets sockets)
    : options_(options),
      tcp_port_(sockets.tcp_port),
      udp_port_(sockets.udp_port),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      repeats_(options.log_repeat_interval),
      sessions_(loop_, std::move(sockets.listener),
                TSessionLimits{options.max_pending_per_address, options.max_pending_logins,
                               options.login_timeout, options.max_unsent_bytes},
                repeats_),
      registration_(loop_, sessions_, std::move(sockets.udp),
                    TRegistrationSettings{options.endpoint_change_window, options.claim_wait,
                                          options.open_udp_retry_delay},
                    repeats_),
      sets_(loop_, sessions_, registration_.Registry(),
            TSetSettings{options.set_interval, options.set_bytes_per_second, options.set_byte_burst,
                         options.relay_first_port, options.relay_last_port,
                         options.relay_ports_per_address},
            [this] { registration_.ReceiveDatagrams(); }),
      key_frames_(loop_, sessions_, options.set_interval, repeats_) {
  if (!wake_.Valid()) ThrowLastSocketError();
  // The eventfd is not read here, so its counter stays set: a Stop() made before Run() is still
  // pending when the loop first polls.
  loop_.Add(wake_.Get(), EPOLLIN, [this](std::uint32_t) { loop_.Stop(); });
  // The two parts call each other: a set that goes out asks for the key frame to follow it, and
  // key updates that fall due make the sets' side resend those followers.
  sets_.FollowEachSetWith(
      [this](TConnId id, const TFrameBytes& set) { return key_frames_.FrameFor(id, set); });
  key_frames_.OnUpdatesDue([this](TClock::time_point now) { sets_.ResendFollowers(now); });
  // Summaries of repeated lines; lines waiting for the log output are written when the loop
  // comes back.
  loop_.AddTimer(
      [this] {
        // The earlier of the two times wins: with a summary due in 10 s and a retry in 1 s, the
        // loop wakes after 1 s. With neither, the empty result asks for no wake-up.
        std::optional<TClock::time_point> next = repeats_.NextSummary();
        if (LogPending()) {
          const auto retry = TClock::now() + kLogRetryInterval;
          if (!next || retry < *next) next = retry;
        }
        return next;
      },
      [this](TClock::time_point now) { repeats_.LogSummaries(now); });
  // The service manager's watchdog and status line: a loop that hangs stops telling it.
  loop_.AddTimer([this] { return notifier_ ? notifier_->NextDue() : std::nullopt; },
                 [this](TClock::time_point now) { notifier_->Due(Figures(), now); });
  loop_.AddTurnEnd([] { DrainLog(); });
  // Without a relay both optionals stay empty, so code outside this constructor tests relay_
  // first. The callbacks below may use it unchecked because they are installed only once it
  // exists.
  if (options_.relay == ERelayMode::Off) return;
  // Built last, so that its timer runs after the others, as its summaries always did.
  relay_.emplace(loop_, TRelaySettings{options_.relay_first_port, options_.relay_last_port,
                                       options_.relay_ports_per_address, sockets.address,
                                       options_.public_address, options_.log_repeat_interval,
                                       options_.relay == ERelayMode::Auto});
  // A hint from the relay goes to the registrations, which decide whether the user really moved;
  // the relay hears of a move only through the second callback, with the old and new endpoints.
  relay_->OnMoveHint([this](TConnId id, TEndpoint from) { registration_.HintMoved(id, from); });
  registration_.OnClaimMoved(
      [this](TConnId id, TEndpoint kept, TEndpoint claimed) { relay_->Moved(id, kept, claimed); });
  sets_.ListThrough(*relay_);
  key_frames_.OnKeyRecorded(
      [this](TConnId id, const TRelaySecret& secret) { relay_->SetSecret(id, secret); });
  // The counterpart of SetSecret above: a user's secret must not outlast its connection.
  sessions_.OnLeft([this](TConnId id) { relay_->ForgetSecret(id); });
  if (options_.relay == ERelayMode::Auto)
    path_reports_.emplace(
        sessions_, *relay_, [this](TConnId id) { return key_frames_.Answered(id); }, repeats_);
}

int TRendezvousServer::UdpReceiveBuffer() const {
  return UdpReceiveBufferSize(registration_.Fd());
}

// The descriptor is only watched, not read, so a signal waiting in a signalfd is left for the
// caller to fetch.
void TRendezvousServer::StopWhenReadable(int fd) {
  loop_.Add(fd, EPOLLIN, [this](std::uint32_t) { loop_.Stop(); });
}

TServerFigures TRendezvousServer::Figures() const {
  TServerFigures f;
  const TRegistry& registry = registration_.Registry();
  f.users = registry.UserCount();
  f.without_login = sessions_.WithoutLogin();
  const std::size_t listed = registry.ListedCount();
  if (relay_) {
    const TPairCounts pairs = relay_->Pairs(listed);
    f.pairs_direct = pairs.direct;
    f.pairs_relayed = pairs.relayed;
    f.relayed_total = relay_->Relayed();
  } else {
    // Every pair counts as direct without a relay: 4 listed users make 4 * 3 / 2 = 6 pairs, one
    // user makes 0. The comparison subtracts nothing from an empty list, which keeps the unsigned
    // difference from wrapping.
    f.pairs_direct = listed * (listed - (listed > 0)) / 2;
  }
  return f;
}

void TRendezvousServer::Stop() {
  // An eventfd takes exactly eight bytes. The result can be ignored: the non-blocking write is
  // refused for a full counter, and then the descriptor is already readable.
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_.Get(), &one, sizeof one);
}

void TRendezvousServer::Run() {
  const std::string host = options_.bind_address;
  LogEvent("listening on TCP " + host + ":" + std::to_string(tcp_port_) + ", UDP " + host + ":" +
           std::to_string(udp_port_));
  LogEvent(ModeText(options_));
  if (relay_) relay_->LogSettings();
  // Both ports are bound since the constructor: clients can come.
  if (notifier_) notifier_->Ready(Figures(), TClock::now());
  // The loop drains the log after every turn.
  SetLogBatched(true);
  loop_.Run();
  // No turn end will drain the log from here on, so batching must end before the closing lines are
  // logged.
  SetLogBatched(false);
  if (notifier_) notifier_->Stopping();
  repeats_.LogSummaries(TClock::now(), true);
  // The count has to be taken before CloseAll().
  LogEvent("stopping; closing " + std::to_string(sessions_.Count()) + " connection(s)");
  sessions_.CloseAll();
  sets_.Clear();
  if (relay_) relay_->CloseAll();
  registration_.Reset();
  key_frames_.Reset();
}
