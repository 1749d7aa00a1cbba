// The listed users, slot k being row k of lbUsers, with the first row of each id and of each
// punched endpoint, and every endpoint listed since the socket opened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "DatagramSocket.h"
#include "KnownSenders.h"
#include "PrivateChat.h"
#include "uP2PCommon.h"
#include "uWindowOps.h"

// One peer table entry; empty when Host is empty and Port is 0.
struct TPeerClient {
  std::string Host;
  std::int32_t Port = 0;
  // Where its hole punch goes, as resolved when listed: the only source shown as this peer.
  std::optional<TUdpEndpoint> Punched;
  // The id as the set gave it (its row shows it escaped): it names the user whose selection a
  // new set keeps.
  std::string UserID;
};

class TPeerTable {
 public:
  TPeerTable(TWindowOps& window, TDatagramSocket& socket, const TPrivateChat& chat);

  const std::vector<TPeerClient>& Rows() const { return rows_; }
  const TPeerClient& operator[](std::size_t row) const { return rows_[row]; }
  std::size_t size() const { return rows_.size(); }

  // Every row empty, the window's list included.
  void Empty();
  // The rows emptied, then the set's lines (id, host, port per user) listed as rows, our own
  // entry left out. The selection stays with the user it named (the same id), on
  // whatever row and at whatever endpoint that user is now: a path that moves between the relay
  // and direct lists the same person elsewhere. Each row runs `listed` once it is in; a failure
  // stops the set at that group, the rows before it staying listed.
  void Apply(const std::vector<std::string>& lines, const std::string& own_id,
             const std::function<void(std::size_t row)>& listed);
  // Where each listed id is punched, to compare with the next set.
  std::unordered_map<std::string, TUdpEndpoint> Endpoints() const;

  // The channel of the row's user when the server gave its key, or null: that user is plain.
  TPrivateChannel* ChannelOf(const TPeerClient& peer) const;
  TPrivateChannel* ChannelOf(std::size_t row) const { return ChannelOf(rows_[row]); }
  std::optional<std::size_t> RowOf(const std::string& id) const;
  // The private channel of the peer punched at that endpoint, or null.
  TPrivateChannel* ChannelAt(const TUdpEndpoint& to) const;
  // The channels of the listed private users by id, for opening their datagrams.
  TChannelLookup ListedChannels() const;
  // Where the user of that channel is listed now, or nothing when it is not (under that key).
  std::optional<TUdpEndpoint> ListedAt(TPrivateChannel* channel, const std::string& id) const;

  // The row's user proved itself from another endpoint: the row follows it.
  void Roam(std::size_t row, const TUdpEndpoint& to);

  // The rendezvous server's addresses: of the TCP connection and of the registration.
  void SetServerTcpAddress(std::uint32_t tcp) { server_tcp_ = tcp; }
  void SetServerUdpAddress(std::uint32_t udp) { server_udp_ = udp; }
  // An endpoint at the server's address: a relay port when a set lists a peer there.
  bool AtServer(const TUdpEndpoint& to) const {
    return to.Address != 0 && (to.Address == server_tcp_ || to.Address == server_udp_);
  }
  // The server, or an endpoint listed since the socket opened: who may write in the log.
  bool IsKnownSender(const TUdpEndpoint& from) const;

 private:
  TWindowOps& window_;
  TDatagramSocket& socket_;
  const TPrivateChat& chat_;
  // MAX_PEERS slots, growing with a larger set so that every listed user has its slot.
  std::vector<TPeerClient> rows_ = std::vector<TPeerClient>(MAX_PEERS);
  std::unordered_map<std::string, std::size_t> row_of_id_;
  std::unordered_map<std::uint64_t, std::size_t> row_of_endpoint_;
  std::uint32_t server_tcp_ = 0;
  std::uint32_t server_udp_ = 0;
  TKnownSenders known_;
};
