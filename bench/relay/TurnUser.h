// One TURN client over UDP from its own loopback address: allocates a relayed address, then,
// once its partner's relayed address is known, creates a permission for it and binds a
// channel to it, as TURN clients do before sending ChannelData. Requests unanswered for a
// while are sent again.
#pragma once

#include <netinet/in.h>

#include <optional>
#include <string>
#include <string_view>

#include "LoadLoop.h"
#include "TurnMessages.h"

class TTurnUser {
 public:
  TTurnUser(sockaddr_in own, sockaddr_in server) : own_(own), server_(server) {}
  ~TTurnUser();
  TTurnUser(const TTurnUser&) = delete;
  TTurnUser& operator=(const TTurnUser&) = delete;

  bool Open(TLoadLoop& loop, std::uint64_t key);
  int Fd() const { return fd_; }

  // Sends the pending request, or the next one, when due. partner: the partner's relayed
  // address once it has one.
  void Step(TClock::time_point now, const std::optional<sockaddr_in>& partner);
  // A datagram from the server: answers advance the set-up; ChannelData is returned.
  std::optional<std::string_view> Receive(std::string_view data);

  const std::optional<sockaddr_in>& Relayed() const { return relayed_; }
  bool Bound() const { return stage_ == EStage::Bound; }
  void SendChannelData(std::string_view payload);
  const std::string& Error() const { return error_; }

 private:
  enum class EStage { Allocate, Permission, Bind, Bound, Failed };
  void SendPending(TClock::time_point now);

  sockaddr_in own_;
  sockaddr_in server_;
  int fd_ = -1;
  EStage stage_ = EStage::Allocate;
  std::optional<sockaddr_in> relayed_;
  sockaddr_in peer_{};
  std::string pending_;  // the request in flight
  TTransactionId tid_{};
  TClock::time_point sent_at_{};
  std::string error_;
};
