// One simulated chat client against p2p-rendezvous, as the real client behaves on the wire:
// it logs in over TCP from its own loopback address, registers "$20,"+id from its UDP socket
// on every command 16 and again every 15 s, keeps the latest set, punches the users it lists
// (every other user, or only its partner) on every set, and sends a keepalive to a listed user
// after 15 s without sending it anything. A punch is never waited for: the server may absorb
// repeated ones, and may list a user at its own endpoint instead of a relay port.
#pragma once

#include <netinet/in.h>

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "LoadLoop.h"
#include "RelayWire.h"

// The real client's intervals: a keepalive towards a peer it has not sent to for this long,
// and a registration datagram to the server this often.
inline constexpr auto kKeepaliveQuiet = std::chrono::seconds(15);
inline constexpr auto kReregisterEvery = std::chrono::seconds(15);

struct TSimServer {
  int tcp_port = 0;
  int udp_port = 0;
};

class TSimClient {
 public:
  // Keys on the loop: base | 0 for TCP, base | 1 for UDP.
  static constexpr std::uint64_t kTcp = 0;
  static constexpr std::uint64_t kUdp = 1;

  TSimClient(std::string id, sockaddr_in own, std::uint64_t key_base);
  ~TSimClient();
  // The frame reader calls back into this object: it stays where it was made.
  TSimClient(const TSimClient&) = delete;
  TSimClient& operator=(const TSimClient&) = delete;

  // Opens the UDP socket (kept across logins, as one running client keeps it).
  bool OpenUdp(TLoadLoop& loop);
  // Connects and logs in once the connection is up; false when the connect failed at once.
  bool Connect(TLoadLoop& loop, const TSimServer& server);
  // Closes the TCP connection: the server sees the user leave.
  void Disconnect(TLoadLoop& loop);
  bool Connected() const { return tcp_ >= 0; }

  void OnEvent(TLoadLoop& loop, std::uint64_t which, std::uint32_t events);
  // Keepalives and re-registration when due.
  void Tick(TClock::time_point now);

  // Only this user is punched on a set (empty: every listed user but itself).
  void PunchOnly(std::string partner) { punch_only_ = std::move(partner); }
  // A set's punches are queued and sent by SendQueuedPunches instead of at once: a load program
  // serving a thousand users then reads every set before it sends a million punches, as a
  // thousand machines would, and its own work does not delay the sets.
  void DeferPunches() { defer_punches_ = true; }
  // Sends up to max queued punches; how many it sent.
  std::size_t SendQueuedPunches(std::size_t max);
  std::size_t QueuedPunches() const { return queued_.size() - queued_sent_; }
  void Send(const sockaddr_in& to, std::string_view data);
  // To a listed user; false when the latest set does not list it.
  bool SendTo(const std::string& id, std::string_view data);

  const std::string& Id() const { return id_; }
  const std::vector<TListed>& Listed() const { return listed_; }
  // Users of the latest set other than this one (whether a set lists its recipient or not).
  std::size_t OthersListed() const { return listed_.size() - index_.count(id_); }
  std::size_t SetsReceived() const { return sets_; }
  std::size_t PunchesSent() const { return punches_sent_; }
  std::size_t ClosedByServer() const { return closed_by_server_; }

  // Called for each datagram the UDP socket receives.
  std::function<void(TSimClient&, std::string_view)> on_datagram;
  // Called after each set was applied (and punched).
  std::function<void(TSimClient&)> on_set;

 private:
  void OnFrame(std::uint8_t cmd, std::string_view payload);
  void Register();
  void ReadTcp(TLoadLoop& loop);
  void ReadUdp();

  std::string id_;
  sockaddr_in own_;
  std::uint64_t key_;
  TSimServer server_;
  int tcp_ = -1;
  int udp_ = -1;
  bool login_sent_ = false;
  TFrameReader reader_;
  std::vector<TListed> listed_;
  std::unordered_map<std::string, std::size_t> index_;  // id -> position in listed_
  std::vector<TClock::time_point> last_sent_;           // per listed user
  std::string punch_only_;
  bool defer_punches_ = false;
  std::vector<sockaddr_in> queued_;
  std::size_t queued_sent_ = 0;
  TClock::time_point last_registration_{};
  bool registered_ = false;
  std::size_t sets_ = 0;
  std::size_t punches_sent_ = 0;
  std::size_t closed_by_server_ = 0;
};
