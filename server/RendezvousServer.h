// The rendezvous server: one thread, one event loop (TEventLoop) over the TCP listener, the UDP
// socket, every client connection and the relay's sockets. Clients log in over TCP and are told
// (command 16) to register their UDP endpoint; the registration datagram's source becomes their
// public endpoint; every user with a known endpoint receives the connection-info set (command
// 17) when it changes, at most once per set interval (TSetPacer) and within its connection's
// byte budget (TSetBudgets); the set's bytes are built once and shared by every connection
// (TOutputQueue). In relay mode the relay (TRelay) gives each listed user a UDP relay port, and
// the set lists users there. Every login is offered private chat (command 32,
// TPrivateKeys); a client that answers with its key (34) gets the listed users' keys (35)
// after each set, within the same budget, and the relay then knows it by its proof.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ClaimLog.h"
#include "Connection.h"
#include "EventLoop.h"
#include "Fd.h"
#include "OpenUdpRetry.h"
#include "Options.h"
#include "PendingLogins.h"
#include "PrivateKeys.h"
#include "Registry.h"
#include "Relay.h"
#include "RepeatLog.h"
#include "ServiceNotifier.h"
#include "SetBudgets.h"
#include "SetPacer.h"

class TRendezvousServer {
 public:
  // Opens and binds both sockets; throws EP2PError when either cannot be bound.
  explicit TRendezvousServer(const TServerOptions& options);
  ~TRendezvousServer();
  TRendezvousServer(const TRendezvousServer&) = delete;
  TRendezvousServer& operator=(const TRendezvousServer&) = delete;

  // The bound ports, also when the options asked for any free port.
  int TcpPort() const { return tcp_port_; }
  int UdpPort() const { return udp_port_; }
  // The UDP socket's receive buffer as getsockopt reports it.
  int UdpReceiveBuffer() const;

  // Run() also returns once fd becomes readable (e.g. a signalfd). Call before Run().
  void StopWhenReadable(int fd);
  // Tells the service manager when the server is ready, that its loop turns, how busy it is,
  // and when it stops (ServiceNotifier.h). Call before Run().
  void NotifyServiceManager(TServiceNotifier notifier) { notifier_.emplace(std::move(notifier)); }
  // What the status line shows.
  TServerFigures Figures() const;
  // Serves until Stop() or the stop descriptor; then closes every connection.
  void Run();
  // Safe from any thread, also before Run().
  void Stop();

 private:
  using TClock = std::chrono::steady_clock;

  void AcceptAll();
  void AcceptOne(int fd, const sockaddr_in& peer);
  void ReceiveDatagrams();
  void HandleRegistration(std::string_view datagram, const sockaddr_in& from);
  void OnConnectionEvent(TConnId id, std::uint32_t events);
  // False when the connection was dropped.
  bool HandleLogin(TConnId id, TConnection& conn, const TClientFrame& frame);
  // Private chat (PrivateKeys.h): the offer after the login, the client's answer, and the keys
  // frame that follows each set the client receives, or comes alone when keys change.
  void OfferPrivate(TConnId id, TConnection& conn, const std::string& user);
  void HandleKey(TConnId id, TConnection& conn, const TClientFrame& frame);
  // The keys frame of the connection's last set when it changed since the last one it got,
  // within the byte budget (else it waits, keys_held).
  void OfferKeys(TConnId id, TConnection& conn, TClock::time_point now);
  // Keys recorded or forgotten since: each client that answered and whose last set's keys
  // frame changed receives it again, at most once per set interval.
  void SendKeyUpdates();
  // The keys frame for a set frame, built once per set and generation of keys.
  TFrameBytes KeysFrameFor(const TFrameBytes& set);
  void SendToClient(TConnId id, TConnection& conn, std::string_view bytes);
  // Sends the set now if the connection's budget allows, else holds it back in place of any
  // set held before (the newest set wins).
  void OfferSet(TConnId id, TConnection& conn, TFrameBytes set, TClock::time_point now);
  // The sets held back whose connection's budget allows them now.
  void SendHeldSets(TClock::time_point now);
  // Drops the connection when its send failed or it leaves too much unread; else watches for
  // writability while output is left.
  void AfterSend(TConnId id, TConnection& conn, TConnection::EIo result);
  void WatchWritable(TConnection& conn, bool on);
  enum class EDrop {
    Ended,    // the client closed, or the socket failed
    Refused,  // the server ends it for breaking a rule
    Reset,    // refused, and whatever is still queued for it is discarded
  };
  // Closes every connection without a word, at the end.
  void CloseConnections();
  // Closes the connection; a user who had logged in leaves.
  void Drop(TConnId id, const std::string& reason, EDrop how);
  void ExpireLogins();
  void SendSets();
  // Relay mode all: closes the listed users who can get no relay port, telling each why, and
  // takes them out of listed.
  void RefuseWithoutPort(const std::vector<TRelay::TNoPort>& refused,
                         std::vector<TListedUser>& listed);
  // Counts a change of a listed user's endpoint since the last set (endpoints_generation_).
  void NoteEndpoints(const std::vector<TListedUser>& listed);
  // Tells a client that has not logged in why it is closed (a frame that clients knowing only
  // the basic protocol ignore), then drops it as Refused.
  void Refuse(TConnId id, const std::string& reason, std::string_view told);
  // Writes the refusal frame (see Refuse) to the connection, whether or not it logged in.
  void TellRefusal(TConnection& conn, std::string_view told);
  std::string SetTextAt(const std::vector<TListedUser>& listed, std::uint32_t address,
                        std::uint64_t view) const;

  // Logs the line unless lines of this kind come too often; those are summed (RepeatLog.h).
  void LogRepeated(std::string_view kind, const std::string& text);
  void LogClaim(const TClaimLine& line);
  // Closes the connection without a login that TPendingLogins names; false when there is none.
  bool Evict(std::optional<TConnId> id, const std::string& reason, std::string_view told);
  // While full() holds, closes the pending connection that pick() names, after reading it: one
  // whose bytes arrived meanwhile is served (or heard) instead, and the next is picked.
  void MakeRoom(const std::function<bool()>& full,
                const std::function<std::optional<TConnId>()>& pick, const std::string& reason,
                std::string_view told);
  // Deferred endpoint changes, checks of claimed endpoints, resends of command 16, summaries
  // of repeated log lines, login deadlines.
  void RunTimers(TClock::time_point now);
  std::optional<TClock::time_point> NextTimer() const;
  void EndClaims(TClock::time_point now);
  // Sends command 16 to the user whose claimed endpoint is checked again now.
  void AskClaimAgain(TConnId id);
  // The relay saw a datagram naming the user from another port (TRelay::OnMoveHint).
  void HintMoved(TConnId id, TEndpoint from);

  TServerOptions options_;
  TEventLoop loop_;
  TFd listener_;
  TFd udp_;
  TFd wake_;
  // Kept open, to be closed when descriptors run out, so that one pending connection can still
  // be accepted and closed instead of the listener staying readable for ever.
  TFd spare_;
  int tcp_port_ = 0;
  int udp_port_ = 0;

  TConnId next_id_;
  std::unordered_map<TConnId, TConnection> conns_;
  TPendingLogins pending_;
  TRegistry registry_;
  TClaimLog claims_;
  TPrivateKeys keys_;
  // Keys frames by the set frame they follow; valid for keys_cache_generation_.
  struct TKeysFrame {
    TFrameBytes set;  // held, so that its address is not reused meanwhile
    TFrameBytes keys;
  };
  std::unordered_map<const std::string*, TKeysFrame> keys_frames_;
  std::uint64_t keys_frames_generation_ = 0;

  std::optional<TRelay> relay_;  // relay modes all and auto
  TOpenUdpRetry open_udp_retry_;
  TRepeatLog repeats_;
  TSetPacer pacer_;
  TSetBudgets set_budgets_;
  TSetPacer keys_pacer_;
  std::optional<TServiceNotifier> notifier_;
  // Each listed user's endpoint at the last set, and a count of the sets at which one had
  // changed: such a set goes out even when its text stays (relay modes), so that clients punch
  // the moved user again.
  std::unordered_map<TConnId, TEndpoint> listed_endpoints_;
  std::uint64_t endpoints_generation_ = 0;
};
