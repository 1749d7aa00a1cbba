// What the program answers on its command line before any window exists.
#include <gtest/gtest.h>

#include "CommandLine.h"

namespace {

using Args = std::vector<std::string>;

TEST(CommandLine, HelpAndVersionAnswerAndEndTheProgramAnythingElseOpensTheWindow) {
  const struct {
    const char* name;
    Args args;
    std::optional<std::string> starts;  // nothing: the window opens
  } cases[] = {
      {"none", {}, std::nullopt},
      {"version", {"--version"}, "p2p-client 1.2.0+5.gabc1234\n"},
      {"help", {"--help"}, "Usage: p2p-client [--help | --version]\n"},
      {"help wins over version", {"--version", "--help"}, "Usage: "},
      {"after a toolkit option", {"-platform", "offscreen", "--version"}, "p2p-client "},
      {"a toolkit option alone", {"-platform", "offscreen"}, std::nullopt},
      {"unknown options are the toolkit's", {"--versions", "-help", "version"}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto answer = AnswerCommandLine(c.args, "1.2.0+5.gabc1234");
    ASSERT_EQ(answer.has_value(), c.starts.has_value()) << c.name;
    if (!answer) continue;
    EXPECT_EQ(answer->exit_code, 0) << c.name;
    EXPECT_EQ(answer->text.rfind(*c.starts, 0), 0u) << c.name << ": " << answer->text;
  }
}

}  // namespace
