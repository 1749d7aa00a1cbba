// What the relay's log says of the datagrams it refuses or drops: a kind per reason, summed per
// interval (TSummedLog) with the users they concern and their counts, never their bytes, so a
// flood of forged datagrams costs one line per reason and interval. Pure: the caller gives the
// clock and logs what the summed log returns.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "RelayTable.h"
#include "SummedLog.h"

// Kinds whose users are the owners of the ports the datagrams came to: their senders are not
// known (that is why they are dropped).
inline constexpr std::string_view kDroppedStranger =
    "datagrams dropped at these users' relay ports: from no known path and naming no user from "
    "its address";
inline constexpr std::string_view kDroppedUnproven =
    "datagrams dropped at these users' relay ports: naming a user who proves its datagrams "
    "there, without its fresh proof";
inline constexpr std::string_view kDroppedProofMissing =
    "datagrams dropped at these users' relay ports: plain, naming a user who proves its "
    "datagrams there, and its proof did not come from their source in time";
inline constexpr std::string_view kDroppedTooLarge =
    "datagrams dropped at these users' relay ports: larger than any client takes";

using TIdOf = std::function<std::string(TConnId)>;

// The lines that the datagram's outcome calls for, if any.
void JournalRelayResult(TSummedLog& log, const TRelayResult& r, const TIdOf& id_of,
                        TSummedLog::TTime now);
// The lines for the plain datagrams whose proof did not come in time (TRelayTable::TakeUnproven).
void JournalUnproven(TSummedLog& log, TRelayTable& table, const TIdOf& id_of,
                     TSummedLog::TTime now);
