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
#include <unordered_set>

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
// Paths on which a peer's punch line was shown this connection: a few per listed peer; a
// flood of sealed datagrams from ever new sources empties it, which only shows a punch again.
inline constexpr std::size_t kMaxGreetedPaths = 4096;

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
  // A private peer's first datagram that opens on a path shows its punch line, once.
  bool Read(const std::string& data, const TUdpEndpoint& from);
  // A datagram not in the private form: true when it must not show. That is a plain line in a
  // listed private peer's name, from wherever it comes (counted; its punch from where it is
  // listed is not, since our own clients send one with each hello), or, from a private peer's
  // endpoint, anything that is no line of the basic protocol (a private datagram whose mark was
  // altered: counted as broken).
  bool RefusePlain(const std::string& data, const TUdpEndpoint& from);
  // A keys frame came: each waiting datagram is read once more, or dropped and counted.
  void KeysArrived();
  // A new set or the connection's end: nothing waits any more.
  void Forget() { awaiting_.clear(); }
  // The connection's end: a punch line shows again on every path.
  void EndConnection() { greeted_.clear(); }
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
  // True the first time this connection the user is seen on that path.
  bool FirstOnPath(const std::string& id, const TUdpEndpoint& from);
  void Drop(EPrivateOpen why);

  TClock now_;
  const TPeerTable& peers_;
  TReplyCredit& credit_;
  TLog log_;
  TLog show_;
  std::map<EPrivateKind, TKind> kinds_;
  std::deque<TAwaiting> awaiting_;
  TPrivateDrops drops_;
  std::unordered_set<std::string> greeted_;  // id, 0x00, endpoint
};
