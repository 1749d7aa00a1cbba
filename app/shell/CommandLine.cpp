#include "CommandLine.h"

#include <algorithm>

std::optional<TCommandLineAnswer> AnswerCommandLine(const std::vector<std::string>& args,
                                                    std::string_view version) {
  const auto has = [&args](std::string_view option) {
    return std::find(args.begin(), args.end(), option) != args.end();
  };
  if (has("--help"))
    return TCommandLineAnswer{
        "Usage: p2p-client [--help | --version]\n"
        "Opens the \"P2P Client\" window: log in to a rendezvous server with a user id, then\n"
        "chat with the listed users straight over UDP. Everything else is set in the window.\n"
        "\n"
        "  --help     print this text and exit\n"
        "  --version  print the version and exit\n"
        "\n"
        "Qt's own options, such as -platform offscreen, are passed to Qt.\n",
        0};
  if (has("--version")) return TCommandLineAnswer{"p2p-client " + std::string(version) + "\n", 0};
  return std::nullopt;
}
