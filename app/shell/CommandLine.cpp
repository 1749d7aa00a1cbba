/*
 * Answers the options that end the program early and extracts the data folder for a normal start.
 * The two functions scan the same arguments independently: AnswerCommandLine rejects a --data-dir
 * without a value, and DataDirOption then picks the folder.
 */
#include "CommandLine.h"

#include <algorithm>

namespace {

constexpr std::string_view kDataDir = "--data-dir";

}  // namespace

std::optional<TCommandLineAnswer> AnswerCommandLine(const std::vector<std::string>& args,
                                                    std::string_view version) {
  const auto has = [&args](std::string_view option) {
    return std::find(args.begin(), args.end(), option) != args.end();
  };
  // The order of the checks sets precedence: --help wins over a --data-dir without its folder, and
  // that error wins over --version.
  if (has("--help"))
    return TCommandLineAnswer{
        "Usage: p2p-client [--help | --version]\n"
        "       p2p-client [--data-dir DIR]\n"
        "Opens the \"P2P Client\" window: log in to a rendezvous server with a user id, then\n"
        "chat with the listed users straight over UDP. Everything else is set in the window.\n"
        "\n"
        "  --help          print this text and exit\n"
        "  --version       print the version and exit\n"
        "  --data-dir DIR  keep the identities and remembered peers in DIR (default:\n"
        "                  $P2P_CLIENT_DATA_DIR, else $XDG_DATA_HOME/p2p-client, else\n"
        "                  ~/.local/share/p2p-client)\n"
        "\n"
        "Qt's own options, such as -platform offscreen, are passed to Qt.\n",
        0};
  // The end-of-list test must come before args[i + 1] is read. Both "--data-dir" as the last
  // argument and a bare "--data-dir=" end with exit code 2.
  for (std::size_t i = 0; i < args.size(); ++i)
    if ((args[i] == kDataDir && (i + 1 == args.size() || args[i + 1].empty())) ||
        args[i] == std::string(kDataDir) + "=")
      return TCommandLineAnswer{"p2p-client: --data-dir needs a folder\n", 2};
  if (has("--version")) return TCommandLineAnswer{"p2p-client " + std::string(version) + "\n", 0};
  return std::nullopt;
}

std::optional<std::string> DataDirOption(const std::vector<std::string>& args) {
  std::optional<std::string> folder;
  const std::string joined = std::string(kDataDir) + "=";
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Stepping i past the folder keeps the value from being read as an option itself. In the
    // joined form, "--data-dir=/tmp/a" gives "/tmp/a".
    if (args[i] == kDataDir && i + 1 < args.size())
      folder = args[++i];
    else if (args[i].rfind(joined, 0) == 0)
      folder = args[i].substr(joined.size());
  }
  // An empty last value gives nothing, even when an earlier one named a folder.
  if (folder && folder->empty()) return std::nullopt;
  return folder;
}
