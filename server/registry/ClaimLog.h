// What the log says about claimed endpoints (a registration from another port of a user's
// address while its endpoint is in use, see TRegistry): anyone behind the same carrier-grade
// NAT can send such claims without end, so all but the lines that change a user's endpoint or
// the first refusal for each user are summed. Pure: the server writes the lines it returns.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "Registry.h"

struct TClaimLine {
  std::string_view kind;  // the kind under which a summed line is counted
  std::string text;
  bool summed;  // through the repeat log (RepeatLog.h), else written as it is
};

class TClaimLog {
 public:
  // The user's own connection is asked which endpoint is its own.
  static TClaimLine Challenged(std::string_view id, TEndpoint claimed, TEndpoint in_use);
  // The endpoint in use answered: the claim is refused. The first refusal for conn is written
  // in full, later ones are summed.
  TClaimLine Refused(TConnId conn, std::string_view id, TEndpoint kept, TEndpoint refused);
  // The check is over: the endpoint moved, or the claim was never confirmed.
  static TClaimLine Ended(const TClaimEnd& end);
  // conn left: a later connection's first refusal is written in full again.
  void Forget(TConnId conn) { refusals_logged_.erase(conn); }

 private:
  std::set<TConnId> refusals_logged_;
};
