// What the relay's log says of the datagrams it drops at users' ports: one summed line per
// reason and interval, with counts and the ports' owners, never the datagrams' bytes.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Ipv4.h"
#include "PrivateDatagram.h"
#include "RelayJournal.h"

namespace {

using namespace std::chrono_literals;

constexpr TConnId kAlice = 1, kBob = 2;
const std::uint32_t kAliceHome = Ip("198.51.100.1");
const TRelayTable::TClock::time_point kT0{};
constexpr std::chrono::milliseconds kInterval{5000};

TRelaySecret SecretOf(unsigned char fill) {
  TRelaySecret s{};
  s.fill(fill);
  return s;
}

// alice and bob answered the offer; strangers on alice's address send bob's port, in her name
// or no one's, what no client sent.
TEST(RelayJournalTest, DropsAtARelayPortAreSummedPerReasonOnceTheIntervalIsOver) {
  TRelayTable table(40000, 40009, 8);
  const auto bind = [](std::uint16_t) { return TRelayTable::EBind::Bound; };
  ASSERT_EQ(table.Open(kAlice, "alice", kAliceHome, kT0, bind), TRelayTable::EOpen::Opened);
  ASSERT_EQ(table.Open(kBob, "bob", Ip("203.0.113.9"), kT0, bind), TRelayTable::EOpen::Opened);
  table.SetSecret(kAlice, SecretOf(1));
  table.SetSecret(kBob, SecretOf(2));
  const std::uint16_t rb = *table.PortOf(kBob);
  const TEndpoint stranger{kAliceHome, 7777};
  TPrivateChannel channel{TSessionKeys(TSessionKey{}, TSessionKey{1})};
  const std::string forged = SealPrivateHello(channel, "alice", SecretOf(9)).datagram;
  const std::string secret_text = "secret text";
  constexpr int kEach = 1000;

  TSummedLog log(kInterval);
  const TIdOf id_of = [&](TConnId c) { return std::string(table.IdOf(c).value_or("")); };
  // Every reason's first at kT0, its last before any wait for a proof is over.
  for (int i = 0; i < kEach; ++i) {
    const auto now = kT0 + i * (kProofWait - 1ns) / kEach;
    for (const auto& [from, data] : std::vector<std::pair<TEndpoint, std::string>>{
             {{Ip("192.0.2.7"), 9}, secret_text},
             {stranger, forged},
             // Plain in alice's name: the first few wait for her proof, which never comes.
             {stranger, "alice Send Message : " + secret_text}}) {
      JournalRelayResult(log, table.Receive(rb, from, data, now), id_of, now);
    }
  }
  const auto expired = kT0 + 2 * kProofWait;  // every wait is over
  table.ExpireHeld(expired);
  JournalUnproven(log, table, id_of, expired);
  const auto line = [](std::size_t n, std::string_view kind) {
    return "relay: " + std::to_string(n) + " " + std::string(kind) + " in 5000 ms: \"bob\" " +
           std::to_string(n);
  };
  EXPECT_TRUE(log.TakeSummaries("relay: ", kT0 + kInterval - 1ns).empty());
  std::vector<std::string> lines = log.TakeSummaries("relay: ", kT0 + kInterval);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       line(kEach, kDroppedStranger),
                       line(2 * kEach - kProofWaitPerPair, kDroppedUnproven),
                   }));
  // Those that waited were dropped when their wait was over, which began their interval.
  EXPECT_TRUE(log.TakeSummaries("relay: ", expired + kInterval - 1ns).empty());
  const std::vector<std::string> late = log.TakeSummaries("relay: ", expired + kInterval);
  EXPECT_EQ(late, std::vector<std::string>{line(kProofWaitPerPair, kDroppedProofMissing)});
  lines.insert(lines.end(), late.begin(), late.end());
  for (const std::string& l : lines) EXPECT_EQ(l.find(secret_text), std::string::npos);
}

}  // namespace
