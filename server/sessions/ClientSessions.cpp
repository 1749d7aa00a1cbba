/*
 * Runs client connections from their first frame to their end, keyed by an id that can still be
 * looked up after the connection is gone. The loop's events enter at OnConnectionEvent, which
 * flushes output, reads, and hands complete frames first to the login and afterwards to the
 * handler for their command. Sends, frame handlers and refusals can all end in Drop, which erases
 * the session, so code that calls them looks the id up again before it touches the connection.
 */
#include "ClientSessions.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <utility>

#include "Log.h"
#include "OwnFrames.h"
#include "ServerSockets.h"
#include "Wire.h"
#include "uP2PCommon.h"

namespace {

constexpr TConnId kFirstConnId = 16;

}  // namespace

TClientSessions::TClientSessions(TEventLoop& loop, TFd listener, const TSessionLimits& limits,
                                 TLogRepeats& repeats)
    : loop_(loop),
      listener_(std::move(listener)),
      spare_(OpenSpareFd()),
      limits_(limits),
      repeats_(repeats),
      next_id_(kFirstConnId),
      pending_(limits.login_timeout) {
  loop_.Add(listener_.Get(), EPOLLIN, [this](std::uint32_t) { AcceptAll(); });
  loop_.AddTimer([this] { return pending_.NextDeadline(); },
                 [this](TClock::time_point) { ExpireLogins(); });
}

TClientSessions::~TClientSessions() {
  CloseAll();
  loop_.Remove(listener_.Get());
}

void TClientSessions::CloseAll() {
  // Does not go through Drop, so the left handlers are not called. Descriptors leave the loop
  // before clear() destroys the connections.
  for (auto& [id, session] : conns_) loop_.Remove(session.conn.Fd());
  conns_.clear();
  pending_.Clear();
}

void TClientSessions::OnFrame(std::uint8_t cmd, TFrameHandler handler) {
  frames_[cmd] = std::move(handler);
}

const TConnection* TClientSessions::Find(TConnId id) const {
  const auto it = conns_.find(id);
  return it == conns_.end() ? nullptr : &it->second.conn;
}

void TClientSessions::OnConnectionEvent(TConnId id, std::uint32_t events) {
  const auto it = conns_.find(id);
  if (it == conns_.end()) return;  // dropped earlier in this turn
  TSession& session = it->second;
  TConnection& conn = session.conn;
  if (events & EPOLLOUT) {
    if (conn.Flush() == TConnection::EIo::Failed) {
      // The reason is a new string built before the call, so it outlives the connection that Drop
      // erases.
      Drop(id, "send failed: " + conn.Error(), EDrop::Ended);
      return;
    }
    WatchWritable(conn, conn.HasOutput());
  }
  // A hangup or an error is read as well, so that Receive reports how the connection ended.
  if (!(events & (EPOLLIN | EPOLLHUP | EPOLLERR))) return;
  const std::size_t received_before = conn.Received();
  switch (conn.Receive()) {
    case TConnection::EIo::Ok:
      break;
    case TConnection::EIo::Closed:
      Drop(id, "closed by the client", EDrop::Ended);
      return;
    case TConnection::EIo::Failed:
      Drop(id, "receive failed: " + conn.Error(), EDrop::Ended);
      return;
  }
  // Only new bytes count as being heard: MakeRoom also calls this with EPOLLIN for a socket that
  // may have nothing to read.
  if (!session.logged_in && conn.Received() != received_before) pending_.Heard(id);
  TClientFrame frame;
  // One read can bring several frames, a login and what follows it included; they are handled in
  // order until the splitter needs more bytes.
  for (;;) {
    switch (conn.In().Next(frame)) {
      case TFrameSplitter::ENext::NeedMore:
        return;
      case TFrameSplitter::ENext::BadSize:
        Refuse(id, "DataSize " + std::to_string(conn.In().BadSizeValue()) + " out of range",
               "a frame's size was out of range");
        return;
      case TFrameSplitter::ENext::Frame:
        if (!session.logged_in) {
          if (!HandleLogin(id, session, frame)) return;
        } else if (const auto handler = frames_.find(frame.header.Cmd); handler != frames_.end()) {
          handler->second(id, frame);
          // The handler may have dropped its own connection; conn and session would then dangle,
          // and the next round reads conn.
          if (!conns_.contains(id)) return;
        }
        // Other frames after the login are not part of the protocol: read and ignored.
        break;
    }
  }
}

bool TClientSessions::Send(TConnId id, std::string_view bytes) {
  const auto it = conns_.find(id);
  // Sent runs only when the id was found, which its at() relies on.
  return it != conns_.end() && Sent(id, it->second.conn.Send(bytes));
}

bool TClientSessions::SendSet(TConnId id, TFrameBytes set) {
  const auto it = conns_.find(id);
  return it != conns_.end() && Sent(id, it->second.conn.SendSet(std::move(set)));
}

bool TClientSessions::SendKeys(TConnId id, TFrameBytes keys) {
  const auto it = conns_.find(id);
  return it != conns_.end() && Sent(id, it->second.conn.SendKeys(std::move(keys)));
}

bool TClientSessions::Sent(TConnId id, TConnection::EIo result) {
  AfterSend(id, conns_.at(id).conn, result);
  return conns_.contains(id);
}

void TClientSessions::AfterSend(TConnId id, TConnection& conn, TConnection::EIo result) {
  if (result == TConnection::EIo::Failed) {
    Drop(id, "send failed: " + conn.Error(), EDrop::Ended);
    return;
  }
  if (conn.UnsentAbove(limits_.max_unsent_bytes)) {
    Drop(id, "slow reader, " + std::to_string(conn.Unsent()) + " bytes unsent", EDrop::Reset);
    return;
  }
  WatchWritable(conn, conn.HasOutput());
}

void TClientSessions::WatchWritable(TConnection& conn, bool on) {
  if (conn.watching_writable == on) return;
  // The flag follows only a successful Modify, so after a failure the next call tries again.
  if (loop_.Modify(conn.Fd(), EPOLLIN | (on ? EPOLLOUT : 0u))) conn.watching_writable = on;
}

void TClientSessions::Refuse(TConnId id, const std::string& reason, std::string_view told) {
  // A user already logged in is dropped without being told; Expel tells both.
  if (const auto it = conns_.find(id); it != conns_.end() && !it->second.logged_in)
    TellRefusal(it->second.conn, told);
  Drop(id, reason, EDrop::Refused);
}

void TClientSessions::Expel(TConnId id, const std::string& reason, std::string_view told) {
  const auto it = conns_.find(id);
  if (it == conns_.end()) return;
  TellRefusal(it->second.conn, told);
  Drop(id, reason, EDrop::Refused);
}

void TClientSessions::TellRefusal(TConnection& conn, std::string_view told) {
  // What the client sent and nobody read would make the close a reset, which may discard the
  // reason before the client reads it: read it first (a login fits in one read).
  (void)conn.Receive();
  (void)conn.Send(ServerFrame(CMD_LOGIN_REFUSED, RefusalPayload(told)));
}

void TClientSessions::Drop(TConnId id, const std::string& reason, EDrop how) {
  const auto it = conns_.find(id);
  if (it == conns_.end()) return;
  // Copied now, since the log lines below are written after the session is erased.
  const std::string peer = it->second.conn.PeerText();
  const std::optional<std::string> user =
      it->second.logged_in ? std::optional<std::string>(it->second.user) : std::nullopt;
  if (how == EDrop::Reset) {
    // Nobody reads what is queued: a reset frees the socket now instead of after retries.
    const linger reset{1, 0};
    ::setsockopt(it->second.conn.Fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  // The id leaves every table here before the handlers run: Has and Find then answer that it is
  // gone, and a second drop of it from a handler does nothing.
  pending_.Forget(id);
  loop_.Remove(it->second.conn.Fd());
  conns_.erase(it);
  // Called for connections that never logged in too, so a handler must accept an id it has not
  // seen.
  for (const TLeft& left : left_) left(id);

  const bool refused = how != EDrop::Ended;
  if (!user) {
    // Anyone can cause these without end: summed when they come too often.
    if (refused)
      repeats_.Log("rejection of a connection", "rejection of " + peer + ": " + reason);
    else
      repeats_.Log("connection ended before a login",
                   "connection from " + peer + " ended before a login: " + reason);
    return;
  }
  if (refused) LogEvent("rejection of " + peer + ": " + reason);
  LogEvent("leave " + Quoted(*user) + " from " + peer + (refused ? "" : ": " + reason));
}
