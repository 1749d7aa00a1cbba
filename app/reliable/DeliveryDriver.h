// Drives reliable delivery to the private peers: numbers and seals what the user sends, shows
// and acknowledges what comes, resends on its timers, and reports what a peer that left never
// settled. Its ticker runs only while a timer may have work: an idle client does not wake.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Clock.h"
#include "DatagramSocket.h"
#include "PathKeeper.h"
#include "PeerTable.h"
#include "PrivateChat.h"
#include "PrivateIntake.h"
#include "RelayPacer.h"
#include "ReliableChat.h"
#include "ReplyCredit.h"
#include "UiQueue.h"
#include "UiTicker.h"

// How often the timers of reliable delivery are looked at: a quarter of kAckDelay, so an
// acknowledgement or a resend is late by at most that.
inline constexpr std::chrono::milliseconds kDeliveryTick{50};

// A message's line as the plain one shows it.
std::string ShownLine(const std::string& sender, EMessageForm form, const std::string& text);

class TDeliveryDriver {
 public:
  using TLog = std::function<void(const std::string& line)>;

  // `connected` tells whether the server connection is up (or being got back): the ticker starts
  // only then. What goes to a relay port waits for `pacer`. Acknowledgements and resends at the
  // peer's word (all but the probe on its timer) are paid from `credit`.
  TDeliveryDriver(TUiQueue& queue, std::chrono::steady_clock::duration tick, TClock now,
                  TDatagramSocket& socket, const TPeerTable& peers, TPathKeeper& paths,
                  TPrivateChat& chat, TRelayPacer& pacer, TReplyCredit& credit,
                  const std::string& own_id, std::function<bool()> connected, TLog show);

  const TReliableChat& Chat() const { return reliable_; }

  void Start();
  void Stop() { ticker_->Stop(); }

  // The warning box's text when the rows' private peers cannot take one more message each,
  // else nothing. Throws "Package Size Too Big." when the text cannot go numbered in one
  // datagram: checked before anything is numbered, as the plain send checks it.
  std::optional<std::string> Refusal(const std::vector<std::size_t>& rows,
                                     const std::string& text) const;
  // Numbers and sends a message to the row's private peer; Refusal must have been empty.
  void Send(std::size_t row, EMessageForm form, const std::string& text);

  // Takes the kinds it reads: messages, numbered or not, and acknowledgements.
  void HandleKinds(TPrivateIntake& intake);
  // The peer of the channel is listed elsewhere: everything unsettled goes again now.
  void Moved(TPrivateChannel* channel) { reliable_.Moved(channel, now_()); }
  // The peer of the channel proved a new path: everything unsettled goes again now, as far as
  // what came from there pays for it; the rest at its timers.
  void Roamed(TPrivateChannel* channel) {
    reliable_.Moved(channel, now_(), true);
    Round();
  }
  // A new set: the private peers listed elsewhere than `was_at` says are moved.
  void Relisted(const std::unordered_map<std::string, TUdpEndpoint>& was_at);
  // Peers no longer listed (under their key): what waits for them is reported, what they sent
  // is shown.
  void Left();

 private:
  TReliableChat::TPeer PeerOf(std::size_t row) const;
  TReliableChat::TPeer PeerOf(const std::string& id) const;
  void Received(const TPrivateOpened& opened);
  void Acked(const TPrivateOpened& opened);
  std::optional<TUdpEndpoint> ListedAt(const TReliableChat::TPeer& peer) const {
    return peers_.ListedAt(peer.channel, peer.id);
  }
  // Held back when the pacer says so: it is then due again at the next round.
  void SendNumbered(const TReliableChat::TSend& send, const TUdpEndpoint& to);
  void SendAck(const TReliableChat::TPeer& peer);
  void Arm();
  void Round();
  void Show(const std::vector<TReliableChat::TLine>& lines);

  TClock now_;
  TDatagramSocket& socket_;
  const TPeerTable& peers_;
  TPathKeeper& paths_;
  TPrivateChat& chat_;
  TRelayPacer& pacer_;
  TReplyCredit& credit_;
  const std::string& own_id_;
  std::function<bool()> connected_;
  TLog show_;
  TReliableChat reliable_;
  std::unique_ptr<TUiTicker> ticker_;
};
