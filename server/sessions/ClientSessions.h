// The clients' TCP connections: accepting them within the limits on connections without a
// login (TPendingLogins), reading their frames, the login, writing to them, refusing and
// dropping them. The server's other parts see a connection only through this narrow face: a
// handler per command code, the events "logged in" and "left", and sending.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Connection.h"
#include "EventLoop.h"
#include "Fd.h"
#include "LogRepeats.h"
#include "PendingLogins.h"
#include "Registry.h"

struct TSessionLimits {
  std::size_t max_pending_per_address = 0;
  std::size_t max_pending_logins = 0;
  std::chrono::milliseconds login_timeout{0};
  std::size_t max_unsent_bytes = 0;
};

class TClientSessions {
 public:
  using TClock = std::chrono::steady_clock;
  // Frames after the login, by command code; frames of other codes are read and ignored.
  using TFrameHandler = std::function<void(TConnId id, const TClientFrame& frame)>;
  // Decides a login frame's user id (the registry's rules); anything but Accepted refuses it.
  using TAdmit = std::function<ELogin(TConnId id, const std::string& user, std::uint32_t address)>;
  using TLoggedIn = std::function<void(TConnId id, const std::string& user)>;
  using TLeft = std::function<void(TConnId id)>;

  // Serves the listener (already listening) on the loop.
  TClientSessions(TEventLoop& loop, TFd listener, const TSessionLimits& limits,
                  TLogRepeats& repeats);
  ~TClientSessions();
  TClientSessions(const TClientSessions&) = delete;
  TClientSessions& operator=(const TClientSessions&) = delete;

  void AdmitWith(TAdmit admit) { admit_ = std::move(admit); }
  void OnFrame(std::uint8_t cmd, TFrameHandler handler);
  // In the order subscribed; a handler that drops the connection ends the round.
  void OnLoggedIn(TLoggedIn handler) { logged_in_.push_back(std::move(handler)); }
  // After the connection is closed and before its leaving is logged, in the order subscribed.
  void OnLeft(TLeft handler) { left_.push_back(std::move(handler)); }

  // Each false when the connection is gone (dropped by this send, or before).
  bool Send(TConnId id, std::string_view bytes);
  bool SendSet(TConnId id, TFrameBytes set);
  bool SendKeys(TConnId id, TFrameBytes keys);
  // Tells a client that has not logged in why it is closed (a frame that clients knowing only
  // the basic protocol ignore), then drops it.
  void Refuse(TConnId id, const std::string& reason, std::string_view told);
  // Tells the client why, logged in or not, then drops it.
  void Expel(TConnId id, const std::string& reason, std::string_view told);

  bool Has(TConnId id) const { return conns_.contains(id); }
  const TConnection* Find(TConnId id) const;
  std::size_t Count() const { return conns_.size(); }
  std::size_t WithoutLogin() const { return pending_.Count(); }
  // Closes every connection without a word, at the end.
  void CloseAll();

 private:
  struct TSession {
    TConnection conn;
    bool logged_in = false;
    std::string user;  // once logged in
  };
  enum class EDrop {
    Ended,    // the client closed, or the socket failed
    Refused,  // the server ends it for breaking a rule
    Reset,    // refused, and whatever is still queued for it is discarded
  };

  void AcceptAll();
  void AcceptOne(int fd, const sockaddr_in& peer);
  // Closes the connection without a login that TPendingLogins names; false when there is none.
  bool Evict(std::optional<TConnId> id, const std::string& reason, std::string_view told);
  // While full() holds, closes the pending connection that pick() names, after reading it: one
  // whose bytes arrived meanwhile is served (or heard) instead, and the next is picked.
  void MakeRoom(const std::function<bool()>& full,
                const std::function<std::optional<TConnId>()>& pick, const std::string& reason,
                std::string_view told);
  void ExpireLogins();

  void OnConnectionEvent(TConnId id, std::uint32_t events);
  // False when the connection was dropped.
  bool HandleLogin(TConnId id, TSession& session, const TClientFrame& frame);
  bool Sent(TConnId id, TConnection::EIo result);
  // Drops the connection when its send failed or it leaves too much unread; else watches for
  // writability while output is left.
  void AfterSend(TConnId id, TConnection& conn, TConnection::EIo result);
  void WatchWritable(TConnection& conn, bool on);
  // Writes the refusal frame to the connection, whether or not it logged in.
  static void TellRefusal(TConnection& conn, std::string_view told);
  // Closes the connection; a user who had logged in leaves.
  void Drop(TConnId id, const std::string& reason, EDrop how);

  TEventLoop& loop_;
  TFd listener_;
  // Kept open, to be closed when descriptors run out, so that one pending connection can still
  // be accepted and closed instead of the listener staying readable for ever.
  TFd spare_;
  TSessionLimits limits_;
  TLogRepeats& repeats_;
  TConnId next_id_;
  std::unordered_map<TConnId, TSession> conns_;
  TPendingLogins pending_;
  TAdmit admit_;
  std::unordered_map<std::uint8_t, TFrameHandler> frames_;
  std::vector<TLoggedIn> logged_in_;
  std::vector<TLeft> left_;
};
