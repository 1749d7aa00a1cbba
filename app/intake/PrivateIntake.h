// Datagrams coming in while private chat is on. Each private one opened is handed to the
// handler of its kind, so a new kind is one handler and one registration. What cannot be opened
// yet (its sender's key is on its way) waits for the next keys frame; what is refused is counted
// in the drops line. A private peer speaks only sealed: a plain line in its name is dropped.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

#include "Clock.h"
#include "PeerTable.h"
#include "PrivateDatagram.h"
#include "PrivateDrops.h"
#include "ReplyCredit.h"

// A peer's first private messages can reach us before the keys frame that names it (the relay
// path is faster than our reading of the TCP stream): they wait for the next keys frame. The
// server sends it right after the set, or alone within a set interval when a key comes late;
// 2 s covers both on any real path. 32 bounds what a flood of sealed datagrams in a listed
// user's name can hold (8 KiB each).
inline constexpr std::chrono::milliseconds kAwaitKeyFor{2000};
inline constexpr std::size_t kMaxAwaitingKey = 32;
// A private peer's plain punch from where it is listed shows only when a sealed datagram of the
// peer opens from the same endpoint within this time of it, before or after: our clients send
// a sealed hello with each punch, so a real punch always has one, and the relay holds a plain
// punch up to the same 3 s for its sender's proof. A punch lost on the way shows nothing, as
// for a plain peer.
inline constexpr std::chrono::milliseconds kPunchProofWait{3000};
// Punches waiting for their proof and paths a peer proved lately: a few per listed peer; a
// flood of sealed datagrams from ever new sources empties them, which costs only a punch line.
inline constexpr std::size_t kMaxPunchPaths = 4096;
// A peer may still send plain for a while after its key reached us: our own key reaches it in
// its keys frame, which may come later than ours (the server sends a late key alone within a set
// interval, and kAwaitKeyFor covers that), and what it sent plain meanwhile is on its way. So a
// plain line from where the peer is listed, within this of its key's arrival here, is the
// peer's own and shows; from anywhere else it never does.
inline constexpr std::chrono::milliseconds kPlainRaceGrace = kAwaitKeyFor + std::chrono::seconds(1);

class TPrivateIntake {
 public:
  using THandler = std::function<void(const TPrivateOpened& opened, const TUdpEndpoint& from)>;
  // False when the body breaks the layout of its kind's layer: dropped as BadLayout, and its
  // sender does not move.
  using TFits = std::function<bool(const TPrivateOpened& opened)>;
  // The log's line of the drops.
  using TLog = std::function<void(const std::string& line)>;

  // `log` writes the drops line (server log), `show` a peer's punch line (peer log); `credit`
  // learns the bytes of every datagram that opens.
  TPrivateIntake(TClock now, const TPeerTable& peers, TReplyCredit& credit, TLog log, TLog show);

  // The handler of a kind. One that waits for a key is kept while its sender is unknown; one
  // that does not is dropped then, as is a kind without a handler (a hello shows nothing).
  void On(EPrivateKind kind, THandler handler, bool waits_for_key, TFits fits = {});
  // Runs before the handler when the sender's row is listed and the datagram came from another
  // endpoint than the row's: only a datagram that opened gets there, but a copy of it may come
  // from any source first, so this only starts the path check.
  std::function<void(std::size_t row, const TUdpEndpoint& from)> OnMoved;

  // False when the datagram is not in the private form; else it was handled, kept or dropped.
  // One that opens shows the sender's plain punch that waits for it on that path.
  bool Read(const std::string& data, const TUdpEndpoint& from);
  // A datagram not in the private form: true when it must not show. That is a plain line in a
  // listed private peer's name, from wherever it comes (counted), save its punch from where it
  // is listed, which shows only with a sealed datagram of the peer from there (kPunchProofWait),
  // or, from a private peer's
  // endpoint, anything that is no line of the basic protocol (a private datagram whose mark was
  // altered: counted as broken).
  bool RefusePlain(const std::string& data, const TUdpEndpoint& from);
  // A keys frame came: each waiting datagram is read once more, or dropped and counted; a peer
  // private from now on may send plain for kPlainRaceGrace still.
  void KeysArrived();
  // A new set or the connection's end: nothing waits any more.
  void Forget() { awaiting_.clear(); }
  // The connection's end: no punch waits, no path is proven.
  void EndConnection() {
    punches_.clear();
    proven_.clear();
    private_since_.clear();
  }
  // The drops line when its interval has passed.
  void LogDropsDue();

 private:
  struct TKind {
    THandler handler;
    bool waits_for_key = false;
    TFits fits;
  };
  struct TAwaiting {
    std::string data;
    TUdpEndpoint from;
    std::chrono::steady_clock::time_point at;
  };
  void Await(const std::string& data, const TUdpEndpoint& from);
  void Handle(const TPrivateOpened& opened, const TUdpEndpoint& from, std::size_t bytes);
  using TTime = std::chrono::steady_clock::time_point;
  // A sealed datagram of the user opened from that endpoint: the punch that waits there shows.
  void Proven(const std::string& id, const TUdpEndpoint& from);
  // The user's plain punch from where it is listed: shown now if the path was proven lately,
  // else it waits for the proof.
  void PlainPunch(const std::string& id, const TUdpEndpoint& from);
  static std::string PathKey(const std::string& id, const TUdpEndpoint& from);
  static void Bound(std::unordered_map<std::string, TTime>& paths);
  void Drop(EPrivateOpen why);

  TClock now_;
  const TPeerTable& peers_;
  TReplyCredit& credit_;
  TLog log_;
  TLog show_;
  std::map<EPrivateKind, TKind> kinds_;
  std::deque<TAwaiting> awaiting_;
  TPrivateDrops drops_;
  // By id, 0x00, endpoint: when the punch came, and when a sealed datagram last opened.
  std::unordered_map<std::string, TTime> punches_;
  std::unordered_map<std::string, TTime> proven_;
  // By id: when the peer was first seen private this connection.
  std::unordered_map<std::string, TTime> private_since_;
};
