// The command line of p2p-rendezvous: defaults, both flag forms, and what is refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Options.h"

namespace {

TEST(OptionsTest, DefaultsAreTheClientsPortsOnAllAddresses) {
  const TCommandLine cmd = ParseCommandLine({});
  EXPECT_EQ(cmd.error, "");
  EXPECT_FALSE(cmd.help);
  EXPECT_EQ(cmd.options.tcp_port, 22011);
  EXPECT_EQ(cmd.options.udp_port, 22015);
  EXPECT_EQ(cmd.options.bind_address, "0.0.0.0");
}

TEST(OptionsTest, FlagsTakeTheirValueAfterABlankOrAnEqualsSign) {
  const TCommandLine cmd = ParseCommandLine(
      {"--tcp-port", "4000", "--udp-port=0", "--bind=127.0.0.1", "--tcp-port=65535"});
  ASSERT_EQ(cmd.error, "");
  EXPECT_EQ(cmd.options.tcp_port, 65535);  // the last one counts
  EXPECT_EQ(cmd.options.udp_port, 0);
  EXPECT_EQ(cmd.options.bind_address, "127.0.0.1");
  EXPECT_TRUE(ParseCommandLine({"--udp-port", "1", "--help"}).help);
}

TEST(OptionsTest, RefusesBadArguments) {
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
  };
  for (const auto& args : cases) {
    std::string joined;
    for (const auto& a : args) joined += "[" + a + "]";
    EXPECT_NE(ParseCommandLine(args).error, "") << joined;
  }
}

}  // namespace
