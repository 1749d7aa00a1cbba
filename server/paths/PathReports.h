// Our clients' reports that a listed peer's path carries nothing (command 36, PathReport.h):
// read on the sessions' frames and handed to the relay, whose path plan decides the pair again
// (mode auto). Only a connection that answered the private chat's offer is heard: our client
// reports only to a server that offered it, so anything else is not our client's report.
#pragma once

#include <functional>

#include "ClientSessions.h"
#include "LogRepeats.h"
#include "Relay.h"

class TPathReports {
 public:
  // Whether the client on this connection answered the private chat's offer.
  using TAnswered = std::function<bool(TConnId id)>;

  TPathReports(TClientSessions& sessions, TRelay& relay, TAnswered answered, TLogRepeats& repeats);

 private:
  void Handle(TConnId id, const TClientFrame& frame);

  TClientSessions& sessions_;
  TRelay& relay_;
  TAnswered answered_;
  TLogRepeats& repeats_;
};
