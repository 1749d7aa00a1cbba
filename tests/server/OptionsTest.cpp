// The command line of p2p-rendezvous: defaults, both flag forms, and what is refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Options.h"

namespace {

// An empty command line is valid and starts in auto mode, so a relay port range is in force even
// when no flag names one.
TEST(OptionsTest, DefaultsAreTheClientsPortsOnAllAddresses) {
  const TCommandLine cmd = ParseCommandLine({});
  EXPECT_EQ(cmd.error, "");
  EXPECT_FALSE(cmd.help);
  EXPECT_EQ(cmd.options.tcp_port, 22011);
  EXPECT_EQ(cmd.options.udp_port, 22015);
  EXPECT_EQ(cmd.options.bind_address, "0.0.0.0");
  EXPECT_EQ(cmd.options.relay, ERelayMode::Auto) << "every pair chats unless the operator asks";
  // The whole text is compared, so a change to its wording or to the default port range has to be
  // made here as well.
  EXPECT_EQ(ModeText(cmd.options),
            "mode: auto, pairs direct where their routers allow, else relayed, ports "
            "40000-40999, address in sets: the one each client connected to");
}

TEST(OptionsTest, RelayFlagsAndTheModeTheyGive) {
  struct Case {
    std::vector<std::string> args;
    int first, last;
    const char* public_address;
    const char* mode;
    // Rows that leave this out expect mode all, which is what a bare --relay means.
    ERelayMode relay = ERelayMode::All;
  };
  // Flags may come in any order, and a repeated one is decided by its last value: 7-9 followed by
  // 10-20 gives 10 to 20, and --relay followed by --relay=off gives off. A range may be a single
  // port, as 5000-5000, or reach from 1 to 65535. With off, the range keeps its defaults but the
  // mode text leaves it out.
  const std::vector<Case> cases = {
      {{"--relay"},
       40000,
       40999,
       "",
       "mode: all, every pair relayed, ports 40000-40999, address in sets: the one each client "
       "connected to"},
      {{"--relay-ports", "5000-5000", "--relay"},
       5000,
       5000,
       "",
       "mode: all, every pair relayed, ports 5000-5000, address in sets: the one each client "
       "connected to"},
      {{"--relay", "--relay-ports=1-65535", "--public-address=203.0.113.7"},
       1,
       65535,
       "203.0.113.7",
       "mode: all, every pair relayed, ports 1-65535, address in sets: 203.0.113.7"},
      {{"--public-address", "192.0.2.1", "--relay", "--relay-ports", "7-9", "--relay-ports",
        "10-20"},
       10,
       20,
       "192.0.2.1",
       "mode: all, every pair relayed, ports 10-20, address in sets: 192.0.2.1"},
      {{"--relay=auto", "--relay-ports=7-9"},
       7,
       9,
       "",
       "mode: auto, pairs direct where their routers allow, else relayed, ports 7-9, address "
       "in sets: the one each client connected to",
       ERelayMode::Auto},
      {{"--relay-ports=7-9", "--relay=all"},
       7,
       9,
       "",
       "mode: all, every pair relayed, ports 7-9, address in sets: the one each client "
       "connected to"},
      {{"--relay", "--relay=off"},
       40000,
       40999,
       "",
       "mode: off, users listed at their own endpoints",
       ERelayMode::Off},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const TCommandLine cmd = ParseCommandLine(c.args);
    // Stops at a refused command line, since comparing its options would only add noise to the
    // error.
    ASSERT_EQ(cmd.error, "");
    EXPECT_EQ(cmd.options.relay, c.relay);
    EXPECT_EQ(cmd.options.relay_first_port, c.first);
    EXPECT_EQ(cmd.options.relay_last_port, c.last);
    EXPECT_EQ(cmd.options.public_address, c.public_address);
    EXPECT_EQ(ModeText(cmd.options), c.mode);
  }
}

TEST(OptionsTest, FlagsTakeTheirValueAfterABlankOrAnEqualsSign) {
  // Both forms are mixed in one command line, and --tcp-port is given once in each: 4000 first,
  // then 65535, the highest port accepted.
  const TCommandLine cmd = ParseCommandLine(
      {"--tcp-port", "4000", "--udp-port=0", "--bind=127.0.0.1", "--tcp-port=65535"});
  ASSERT_EQ(cmd.error, "");
  EXPECT_EQ(cmd.options.tcp_port, 65535);  // the last one counts
  // Zero is a valid value for this port, whereas a relay range may not start at 0.
  EXPECT_EQ(cmd.options.udp_port, 0);
  EXPECT_EQ(cmd.options.bind_address, "127.0.0.1");
  // Help is recognised after other flags too, not just as the first argument.
  EXPECT_TRUE(ParseCommandLine({"--udp-port", "1", "--help"}).help);
}

TEST(OptionsTest, RefusesBadArguments) {
  // Many rows are one step away from something accepted: 65536 is one above the highest port, 10-9
  // is a range whose ends are swapped, and 22O11 has a letter O among its digits. Numbers must be
  // digits alone, without blanks, sign or exponent, and addresses need four parts of at most 255,
  // never a host name. The last two rows show that mode off refuses a relay range or public
  // address, whether off comes before or after it.
  const std::vector<std::vector<std::string>> cases = {
      {"--tcp-port"},
      {"--tcp-port", "65536"},
      {"--udp-port", "-1"},
      {"--udp-port", ""},
      {"--tcp-port=22O11"},
      {"--tcp-port", "1 "},
      {"--bind", "localhost"},
      {"--bind", "1.2.3"},
      {"--bind", "1.2.3.256"},
      {"--port", "1"},
      {"22011"},
      {"--help=yes"},
      {"--relay=yes"},
      {"--relay", "--relay-ports"},
      {"--relay", "--relay-ports", "40000"},
      {"--relay", "--relay-ports", "40000-"},
      {"--relay", "--relay-ports", "-40999"},
      {"--relay", "--relay-ports", "0-10"},
      {"--relay", "--relay-ports", "10-9"},
      {"--relay", "--relay-ports", "40000-65536"},
      {"--relay", "--relay-ports", "1-2-3"},
      {"--relay", "--relay-ports", "4e4-40999"},
      {"--relay", "--relay-ports", " 1-2"},
      {"--relay", "--public-address", "example.org"},
      {"--relay", "--public-address", ""},
      {"--relay=", "--relay=Auto"},
      {"--relay=off", "--relay-ports", "40000-40999"},
      {"--public-address", "203.0.113.7", "--relay=off"},
  };
  for (const auto& args : cases) {
    std::string joined;
    // Brackets around each argument make an empty one, or a blank at its end, visible in the
    // failure message.
    for (const auto& a : args) joined += "[" + a + "]";
    // Only the presence of an error is checked, so its wording can change without touching this
    // test.
    EXPECT_NE(ParseCommandLine(args).error, "") << joined;
  }
}

}  // namespace
