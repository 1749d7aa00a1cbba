/*
 * Words the log lines for the stages of a claim and marks which of them are to be summed. Only
 * Refused depends on earlier calls, through the set of connections already refused once.
 */
#include "ClaimLog.h"

#include "Wire.h"

namespace {

std::string Text(TEndpoint e) {
  return EndpointText(e.address, e.port);
}

}  // namespace

TClaimLine TClaimLog::Challenged(std::string_view id, TEndpoint claimed, TEndpoint in_use) {
  // kind is a view, so it must point to text that outlives the returned line, as these literals
  // do.
  return {"claimed endpoint",
          "registration " + Quoted(id) + " at " + Text(claimed) + " while " + Text(in_use) +
              " is in use: asked over its connection",
          true};
}

TClaimLine TClaimLog::Refused(TConnId conn, std::string_view id, TEndpoint kept,
                              TEndpoint refused) {
  // insert reports true only for a conn not yet in the set: the first refusal gives summed =
  // false, the next ones true until Forget(conn).
  return {"refused claim",
          "two endpoints claim " + Quoted(id) + ": kept " + Text(kept) +
              " (in use, confirmed over its connection), refused " + Text(refused),
          !refusals_logged_.insert(conn).second};
}

TClaimLine TClaimLog::Ended(const TClaimEnd& end) {
  if (!end.moved)
    return {"unconfirmed claim",
            "registration " + Quoted(end.id) + " at " + Text(end.claimed) +
                " not confirmed over its connection; stays at " + Text(end.kept),
            true};
  return {"claim confirmed",
          "registration " + Quoted(end.id) + " at " + Text(end.claimed) + " (moved from " +
              Text(end.kept) + ", confirmed over its connection)",
          false};
}
