// Keeps the paths open: the punch of each listed peer, the sealed hello that goes with it to a
// private one, the keepalives of the plan, and the registration repeated to the server.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Clock.h"
#include "DatagramSocket.h"
#include "KeepalivePlan.h"
#include "PeerTable.h"
#include "PrivateChat.h"
#include "RelayPacer.h"
#include "UiQueue.h"
#include "UiTicker.h"

class TPathKeeper {
 public:
  // own_id is the logged-in user's id, read at each send. What goes to a relay port is counted
  // by `pacer`, so that paced sends leave it room.
  TPathKeeper(TUiQueue& queue, std::chrono::steady_clock::duration tick, TClock now,
              TDatagramSocket& socket, TPeerTable& peers, TPrivateChat& chat, TRelayPacer& pacer,
              const std::string& own_id);

  // Rounds while connected; each also runs `each_round` (the drops line).
  void Start(std::function<void()> each_round);
  // The plan and the registration forgotten with the connection.
  void Stop();
  // Test only: without keepalives a quiet path is forgotten by the routers on the way.
  void SetEnabled(bool enabled) { enabled_ = enabled; }

  // Opens the socket, trying ports upwards from its default port (each failure leaves it raised
  // for the run), and registers at the server's host. The log line of a failure, else nothing.
  std::optional<std::string> Register(const std::string& host);

  // A new set: no peer listed yet, and no hello owed.
  void ForgetPeers();
  // The row was listed: punched at once, unless the set before listed it and it was sent
  // something within the keepalive period, or the budget is spent (a later round punches it).
  void Punch(std::size_t row);
  // A keys frame came: the hellos owed to rows whose key it brings go now.
  void KeysArrived();
  // The row's user moved from one endpoint to another.
  void Moved(const TUdpEndpoint& from, const TUdpEndpoint& to) { plan_.MovePeer(from, to); }

  // A plain message to a peer, counted as that path's keepalive.
  void SendPlain(const std::string& host, int port, const std::string& data);
  void NoteSent(const TUdpEndpoint& to) { plan_.NoteSent(to, now_()); }

 private:
  std::string PunchText() const { return own_id_ + " : Noop Message"; }
  // A sealed hello to the row's peer when it is private and the budget allows: it goes with
  // each punch, so the relay learns a proven mapping as soon as the path opens.
  void HelloWithPunch(std::size_t row);
  void Round();
  // Background sends: a failure shows nothing, and the next round tries again.
  void SendQuietly(const TUdpEndpoint& to, const std::string& data);
  void SendCounted(const TUdpEndpoint& to, const std::string& data);

  TClock now_;
  TDatagramSocket& socket_;
  TPeerTable& peers_;
  TPrivateChat& chat_;
  TRelayPacer& pacer_;
  const std::string& own_id_;
  TKeepalivePlan plan_;
  bool enabled_ = true;
  std::function<void()> each_round_;
  // Where this connection's registration went, as resolved then; the keepalive repeats it there.
  std::optional<TUdpEndpoint> registration_to_;
  // Rows the current set punched before their user's key was known: the keys frame that follows
  // the set sends their hello.
  std::vector<std::size_t> hello_owed_;
  std::unique_ptr<TUiTicker> ticker_;
};
