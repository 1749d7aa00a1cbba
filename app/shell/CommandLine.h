// What the program answers on its command line before it opens a window, so that it needs no
// display: --help and --version print and end the program. Anything else goes to the toolkit,
// which reads its own options (-platform ...) and ignores the rest.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct TCommandLineAnswer {
  std::string text;  // for standard output
  int exit_code = 0;
};

// args without the program's name; nothing when the window is to open.
std::optional<TCommandLineAnswer> AnswerCommandLine(const std::vector<std::string>& args,
                                                    std::string_view version);
