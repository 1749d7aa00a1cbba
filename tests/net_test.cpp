/*
 * Checks address parsing, host lookup, error texts and the age limit of the broadcast list against
 * fixed expectations. Lookup answers and points in time are passed in by the tests, so the outcome
 * needs no name server and no waiting.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "Destination.h"
#include "ErrorText.h"
#include "HostResolve.h"
#include "OfflineResolver.h"
#include "SocketError.h"

namespace {

TEST(DottedQuad, AcceptsFourOctetsWithBlanksAroundEach) {
  const struct {
    const char* text;
    const char* address;  // nullptr: not a dotted quad
  } cases[] = {
      {"10.0.0.5", "10.0.0.5"},
      {" 10 . 0 .0. 5 ", "10.0.0.5"},
      {"255.255.255.255", "255.255.255.255"},
      {"256.0.0.1", nullptr},
      {"1.2.3", nullptr},
      {"1.2.3.4.5", nullptr},
      {"1.2.3.4x", nullptr},
      {"1..3.4", nullptr},
      {"localhost", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const auto a = ParseDottedQuad(c.text);
    if (c.address == nullptr) {
      EXPECT_FALSE(a.has_value()) << c.text;
    } else {
      // ASSERT rather than EXPECT: the next line dereferences the optional, which must not happen
      // when it is empty.
      ASSERT_TRUE(a.has_value()) << c.text;
      EXPECT_EQ(FormatIPv4(*a), c.address) << c.text;
    }
  }
}

TEST(Resolve, LocalhostInAnyCaseIsLoopbackWithoutLookup) {
  for (const char* name : {"localhost", "LOCALHOST", "LocalHost"})
    EXPECT_EQ(FormatIPv4(ResolveIPv4(name)), "127.0.0.1") << name;
}

// The name goes to the lookup as typed, blanks and case included; what the lookup refuses is
// "Host not found." under the lookup's own code.
TEST(Resolve, NameGoesToTheLookupUnchangedAndARefusalIsHostNotFound) {
  THostResolver resolver(OfflineLookup({{"peer.test", "10.1.2.3"}}));
  EXPECT_EQ(FormatIPv4(resolver.Resolve("peer.test")), "10.1.2.3");
  // The table holds exactly "peer.test", so trimming the blank or folding the case before the
  // lookup would make the second or third name resolve and fail the test.
  for (const char* name : {"no-such-host.invalid", " peer.test", "PEER.test", ""}) {
    try {
      resolver.Resolve(name);
      // Without this a name that resolves would pass unnoticed, as the other check sits in the
      // catch block.
      ADD_FAILURE() << "resolved '" << name << "'";
    } catch (const ESocketError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Socket Error # " + std::to_string(EAI_NONAME) + "\r\nHost not found.")
          << "'" << name << "'";
    }
  }
}

TEST(SocketErrorText, NumberIsThePlatformsAndTextTheConditions) {
  EXPECT_STREQ(
      ESocketError(ECONNREFUSED, SocketErrorDescription(ECONNREFUSED)).what(),
      ("Socket Error # " + std::to_string(ECONNREFUSED) + "\r\nConnection refused.").c_str());
  EXPECT_EQ(SocketErrorDescription(ETIMEDOUT), "Connection timed out.");
  EXPECT_EQ(SocketErrorDescription(EHOSTUNREACH), "No route to host.");
  EXPECT_EQ(SocketErrorDescription(ENOENT), "");  // not a socket condition: no description
}

// The last character decides by its code: 't' and '0' lie above '.' (0x2E) and gain a full stop,
// while '!' (0x21), '-' (0x2D) and '.' itself do not. Empty text stays empty.
TEST(ErrorBox, FullStopIsAddedAfterCharactersAboveIt) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"Select", "Select."}, {"Done.", "Done."}, {"Wow!", "Wow!"}, {"", ""},
               {"port 0", "port 0."}, {"a-", "a-"}};
  for (const auto& c : cases) EXPECT_EQ(ErrorBoxText(c.in), c.out) << c.in;
}

// The folder goes and the name ends at its first dot, so "My.Prog.bin" gives "My". NATClient
// becomes Natclient, yet p2p-client keeps its small first letter.
TEST(ErrorBox, TitleIsTheProgramNameWithoutExtension) {
  EXPECT_EQ(ApplicationTitle("/usr/bin/p2p-client"), "p2p-client");
  EXPECT_EQ(ApplicationTitle("C:/x/NATClient.exe"), "Natclient");
  EXPECT_EQ(ApplicationTitle("My.Prog.bin"), "My");
}

}  // namespace

TEST(LocalBroadcasts, ReadAgainOnlyOnceTheListIsAsOldAsItsBound) {
  int reads = 0;
  TLocalBroadcasts broadcasts([&] {
    ++reads;
    in_addr b{};
    b.s_addr = htonl(0x0A0000FFu + static_cast<std::uint32_t>(reads));  // a new list each read
    return std::vector<in_addr>{b};
  });
  const auto t0 = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  const in_addr first = broadcasts.At(t0).at(0);
  // One nanosecond short of the bound still uses the kept list; an age equal to the bound reads
  // again.
  EXPECT_EQ(broadcasts.At(t0 + kBroadcastListMaxAge - std::chrono::nanoseconds(1)).at(0).s_addr,
            first.s_addr);
  EXPECT_EQ(reads, 1);
  EXPECT_NE(broadcasts.At(t0 + kBroadcastListMaxAge).at(0).s_addr, first.s_addr);
  EXPECT_EQ(reads, 2);
}
