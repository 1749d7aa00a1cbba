/*
 * Splits a command line at its first blank into a word and an argument, and turns the word into
 * one call on the form, the window or the loop. An exception from the parsing or from the handler
 * ends here as an ERROR line, so the caller can go on with the next command.
 */
#include "LabCommands.h"

#include <charconv>
#include <exception>
#include <stdexcept>

namespace {

// Accepts -1 up to rows - 1: with three rows "-1" and "2" pass, "3" throws, and with no rows only
// "-1" passes.
int ParseRow(const std::string& text, int rows) {
  int row = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), row);
  // from_chars stops at the first character that is no digit without an error, so "1x" is refused
  // only by comparing end.
  if (ec != std::errc() || end != text.data() + text.size() || row < -1 || row >= rows)
    throw std::invalid_argument("no row '" + text + "' in a list of " + std::to_string(rows));
  return row;
}

}  // namespace

void RunLabCommand(TFrmP2PClient& form, TConsoleWindow& window, TLabLoop& loop,
                   const std::string& line) {
  const auto blank = line.find(' ');
  // A line that starts with a blank gives an empty word and is ignored like an empty line.
  const std::string word = line.substr(0, blank);
  // The argument is the rest of the line unchanged, so a message keeps its blanks.
  const std::string arg = blank == std::string::npos ? std::string() : line.substr(blank + 1);
  try {
    if (word == "quit") {
      loop.Quit();
    } else if (word == "hold") {
      loop.Hold();
    } else if (word == "step") {
      loop.Step();
    } else if (word == "release") {
      loop.Release();
    } else if (word == "user") {
      window.SetText(TEditId::UserId, arg);
    } else if (word == "host") {
      window.SetText(TEditId::ServerHost, arg);
    } else if (word == "msg") {
      window.SetText(TEditId::Message, arg);
    } else if (word == "tick" || word == "untick") {
      form.SetTCPActive(word == "tick");
    } else if (word == "select") {
      window.SelectUser(ParseRow(arg, window.UserCount()));
    } else if (word == "send") {
      form.BtnSendMsgClick();
    } else if (word == "sendall") {
      form.BtnSendAllMsgClick();
    } else if (word == "keepalive") {
      if (arg != "on" && arg != "off")
        throw std::invalid_argument("keepalive on or off, not '" + arg + "'");
      form.SetKeepaliveEnabled(arg == "on");
    } else if (!word.empty()) {
      throw std::invalid_argument("unknown command '" + word + "'");
    }
  } catch (const std::exception& e) {
    window.Emit("ERROR| ", e.what());
  }
}
