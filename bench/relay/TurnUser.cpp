/*
 * Walks one client through Allocate, CreatePermission and ChannelBind, with at most one request in
 * flight. Step sends and Receive advances: a matching success answer empties pending_ and moves
 * stage_ on, but the next request leaves only at a later Step, so the owner has to keep calling
 * Step until the user is bound or has failed. Both rely on tid_, which ties an answer to the
 * current request.
 */
#include "TurnUser.h"

#include <sys/socket.h>
#include <unistd.h>

namespace {

// A request unanswered for this long is sent again: the loopback round trip is microseconds,
// so only a datagram dropped under load takes this long.
constexpr auto kRequestRetry = std::chrono::milliseconds(500);

}  // namespace

TTurnUser::~TTurnUser() {
  if (fd_ >= 0) ::close(fd_);
}

bool TTurnUser::Open(TLoadLoop& loop, std::uint64_t key) {
  fd_ = OpenBoundUdp(own_);
  return fd_ >= 0 && loop.Watch(fd_, EPOLLIN, key);
}

// The send result is not looked at: a datagram that did not go out counts as lost, and Step
// repeats the same bytes after kRequestRetry. The id stays the same, so an answer to either copy
// matches.
void TTurnUser::SendPending(TClock::time_point now) {
  ::sendto(fd_, pending_.data(), pending_.size(), MSG_DONTWAIT,
           reinterpret_cast<const sockaddr*>(&server_), sizeof server_);
  sent_at_ = now;
}

void TTurnUser::Step(TClock::time_point now, const std::optional<sockaddr_in>& partner) {
  if (stage_ == EStage::Bound || stage_ == EStage::Failed) return;
  if (pending_.empty()) {
    if (stage_ == EStage::Allocate) {
      tid_ = NewTransactionId();
      pending_ = AllocateRequest(tid_);
    } else if (!partner) {
      return;  // the partner has no relayed address yet
    } else if (stage_ == EStage::Permission) {
      // Kept so that the channel is later bound to the very address the permission names.
      peer_ = *partner;
      tid_ = NewTransactionId();
      pending_ = CreatePermissionRequest(tid_, peer_);
    } else {
      tid_ = NewTransactionId();
      pending_ = ChannelBindRequest(tid_, kFirstChannel, peer_);
    }
    return SendPending(now);
  }
  if (now - sent_at_ >= kRequestRetry) SendPending(now);
}

std::optional<std::string_view> TTurnUser::Receive(std::string_view data) {
  if (const auto cd = ParseChannelData(data)) return cd->payload;
  const auto a = ParseTurnAnswer(data);
  if (!a || pending_.empty() || a->tid != tid_) return std::nullopt;  // late or stray
  // From here a second answer to a repeated request is ignored: pending_ is empty, and after the
  // next Step tid_ is new.
  pending_.clear();
  if (!a->success) {
    error_ = "TURN request " + std::to_string(static_cast<int>(a->method)) + " refused with " +
             std::to_string(a->error_code);
    stage_ = EStage::Failed;
    return std::nullopt;
  }
  if (stage_ == EStage::Allocate) {
    relayed_ = a->relayed;
    if (!relayed_) {
      error_ = "Allocate answered without a relayed address";
      stage_ = EStage::Failed;
      return std::nullopt;
    }
    stage_ = EStage::Permission;
  } else if (stage_ == EStage::Permission) {
    stage_ = EStage::Bind;
  } else if (stage_ == EStage::Bind) {
    stage_ = EStage::Bound;
  }
  return std::nullopt;
}

void TTurnUser::SendChannelData(std::string_view payload) {
  const std::string d = ChannelData(kFirstChannel, payload);
  ::sendto(fd_, d.data(), d.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&server_),
           sizeof server_);
}
