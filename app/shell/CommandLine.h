// What the program answers on its command line before it opens a window, so that it needs no
// display: --help and --version print and end the program, and so does --data-dir without its
// folder. Anything else goes to the toolkit, which reads its own options (-platform ...) and
// ignores the rest.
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

// The folder --data-dir DIR (or --data-dir=DIR) names, the last one given; nothing without one.
std::optional<std::string> DataDirOption(const std::vector<std::string>& args);
