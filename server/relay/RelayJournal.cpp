/*
 * Turns the relay's results into entries of the summed log. The text given to Add is the kind, so
 * the rate message, which appears twice below, must stay the same in both places to be summed as
 * one.
 */
#include "RelayJournal.h"

void JournalUnproven(TSummedLog& log, TRelayTable& table, const TIdOf& id_of,
                     TSummedLog::TTime now) {
  for (const auto& [owner, n] : table.TakeUnproven())
    log.Add(kDroppedProofMissing, id_of(owner), now, n);
}

void JournalRelayResult(TSummedLog& log, const TRelayResult& r, const TIdOf& id_of,
                        TSummedLog::TTime now) {
  if (r.learned) log.Add("mappings learned", id_of(r.sender), now);
  // Outcomes without a case, Forwarded among them, add no line of their own.
  switch (r.outcome) {
    case ERelay::PathInUse:
      log.Add(r.endpoint_holds
                  ? "datagrams refused: they name a user from another port than its registered "
                    "endpoint, which holds its path"
                  : "datagrams refused: they name a user whose path in use comes from another port",
              id_of(r.sender), now);
      break;
    case ERelay::OverRate:
      log.Add("datagrams dropped over the sender's rate", id_of(r.sender), now);
      break;
    case ERelay::PeerNotPunched:
      log.Add("datagrams dropped: the receiver's path is not known and the hold is full",
              id_of(r.sender), now);
      break;
    case ERelay::Stranger:
      log.Add(kDroppedStranger, id_of(r.owner), now);
      break;
    case ERelay::Unproven:
      log.Add(kDroppedUnproven, id_of(r.owner), now);
      break;
    default:
      break;
  }
  // Independent of the outcome above: a forwarded datagram can still have caused these drops.
  if (r.unproven_dropped > 0)
    log.Add(kDroppedProofMissing, id_of(r.owner), now, r.unproven_dropped);
  // Here the port's owner is the sender, because the released datagrams were its own, held for the
  // user who has now shown its path.
  if (r.released_over_rate > 0)
    log.Add("datagrams dropped over the sender's rate", id_of(r.owner), now, r.released_over_rate);
}
