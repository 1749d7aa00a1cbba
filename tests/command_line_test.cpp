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

// The folder for what lasts: the last --data-dir given, in either spelling; one without its
// folder ends the program before any window, rather than keep the identity elsewhere.
TEST(CommandLine, DataDirNamesTheFolderAndWithoutOneEndsTheProgram) {
  const struct {
    Args args;
    std::optional<std::string> folder;
  } cases[] = {
      {{}, std::nullopt},
      {{"--data-dir", "/d"}, "/d"},
      {{"-platform", "offscreen", "--data-dir=/e"}, "/e"},
      {{"--data-dir", "/d", "--data-dir=/e"}, "/e"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DataDirOption(c.args), c.folder);
    EXPECT_FALSE(AnswerCommandLine(c.args, "1"));
  }
  for (const Args& args : {Args{"--data-dir"}, Args{"--data-dir", ""}, Args{"--data-dir="}}) {
    const auto answer = AnswerCommandLine(args, "1");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->exit_code, 2);
    EXPECT_EQ(answer->text, "p2p-client: --data-dir needs a folder\n");
  }
}

}  // namespace
