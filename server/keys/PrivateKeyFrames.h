// Private chat at the server: every login is offered it (command 32, with a relay secret); a
// client that answers with its key (34) gets the listed users' keys (35) after each set it
// receives, and again when keys change, at most once per set interval.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

#include "ClientSessions.h"
#include "EventLoop.h"
#include "LogRepeats.h"
#include "OutputQueue.h"
#include "PrivateKeys.h"
#include "SetPacer.h"

class TPrivateKeyFrames {
 public:
  using TClock = std::chrono::steady_clock;
  using TRecorded = std::function<void(TConnId id, const TRelaySecret& secret)>;
  using TUpdatesDue = std::function<void(TClock::time_point now)>;

  TPrivateKeyFrames(TEventLoop& loop, TClientSessions& sessions,
                    std::chrono::milliseconds set_interval, TLogRepeats& repeats);

  // A client's key was recorded: the relay knows it by its proof from now on.
  void OnKeyRecorded(TRecorded recorded) { recorded_ = std::move(recorded); }
  // Keys were recorded or forgotten since the last update: the keys frames are due again.
  void OnUpdatesDue(TUpdatesDue due) { updates_due_ = std::move(due); }
  // The keys frame that follows set to this connection; null unless it answered the offer.
  TFrameBytes FrameFor(TConnId id, const TFrameBytes& set);
  // Whether the client on this connection answered the offer with its key.
  bool Answered(TConnId id) const { return keys_.Answered(id); }
  // Forgets every key, after the loop stopped.
  void Reset();

 private:
  void Offer(TConnId id, const std::string& user);
  void HandleKey(TConnId id, const TClientFrame& frame);
  void SendUpdates();

  TClientSessions& sessions_;
  TLogRepeats& repeats_;
  TPrivateKeys keys_;
  TSetPacer pacer_;
  TRecorded recorded_;
  TUpdatesDue updates_due_;
  // Keys frames by the set frame they follow; valid for frames_generation_.
  struct TKeysFrame {
    TFrameBytes set;  // held, so that its address is not reused meanwhile
    TFrameBytes keys;
  };
  std::unordered_map<const std::string*, TKeysFrame> frames_;
  std::uint64_t frames_generation_ = 0;
};
