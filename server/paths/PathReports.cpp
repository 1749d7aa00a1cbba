/*
 * Turns a client's report of a silent path into a call on the relay and logs the reports that
 * change nothing. The constructor hooks Handle to the command's frames. Handle checks the sender
 * first, then the payload, then lets the relay decide; a failed check ends the call before the
 * relay is touched.
 */
#include "PathReports.h"

#include <string>
#include <utility>

#include "PathReport.h"
#include "Wire.h"

TPathReports::TPathReports(TClientSessions& sessions, TRelay& relay, TAnswered answered,
                           TLogRepeats& repeats)
    : sessions_(sessions), relay_(relay), answered_(std::move(answered)), repeats_(repeats) {
  // The handler keeps this, so the object must stay at its address for as long as the sessions can
  // deliver frames.
  sessions_.OnFrame(CMD_PATH_SILENT,
                    [this](TConnId id, const TClientFrame& frame) { Handle(id, frame); });
}

// Anyone logged in can send these without end: what is ignored is summed, never answered, and
// the connection kept (the report is advice, and the plan bounds what it changes).
void TPathReports::Handle(TConnId id, const TClientFrame& frame) {
  const TConnection* conn = sessions_.Find(id);
  // from only feeds the log lines, so a connection that is not found gives an empty text instead
  // of a null dereference.
  const std::string from = conn ? conn->PeerText() : std::string();
  if (!answered_(id)) {
    repeats_.Log("path report ignored", "path report from " + from +
                                            " ignored: it did not answer the private chat's offer");
    return;
  }
  const auto peer = ReadPathSilent(frame.payload);
  if (!peer) {
    repeats_.Log("path report ignored", "path report from " + from + " ignored: broken (" +
                                            std::to_string(frame.payload.size()) + " bytes)");
    return;
  }
  // Both ends of the pair are named here: the reporter by its connection, the peer by the id read
  // from the payload.
  switch (relay_.Reported(id, *peer)) {
    case TPathPlan::EReport::Ignored:
      repeats_.Log("path report ignored", "path report from " + from + " ignored: " +
                                              Quoted(*peer) + " is not listed with it");
      return;
    case TPathPlan::EReport::TooSoon:
      repeats_.Log("path report held",
                   "path report from " + from + " about " + Quoted(*peer) +
                       " changes nothing: the pair's users were decided again by a report within " +
                       std::to_string(kReportInterval.count()) + " ms, or hold no relay port");
      return;
    default:
      return;  // the plan logs the path
  }
}
