#include "ConsoleWindow.h"

#include <cstdio>

namespace {

// CR LF inside a set would otherwise split one log line over several output lines.
std::string Escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (byte < 0x20 || byte == 0x7f) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", byte);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string TConsoleWindow::GetText(TEditId edit) const {
  const auto it = texts_.find(edit);
  return it == texts_.end() ? std::string() : it->second;
}

void TConsoleWindow::AppendLine(TLogId log, const std::string& text) {
  // Like the real log: the shown line ends at a NUL.
  Emit(log == TLogId::ServerLog ? "TCP| " : "UDP| ", text.substr(0, text.find('\0')));
}

void TConsoleWindow::ClearUsers() {
  users_.clear();
  selected_ = -1;
  users_changed_ = true;
}

int TConsoleWindow::AddUser(const std::string& text) {
  users_.push_back(text);
  users_changed_ = true;
  return UserCount() - 1;
}

void TConsoleWindow::WarningBox(const std::string& text, const std::string& caption) {
  Emit("BOX| ", caption + ": " + text);
}

void TConsoleWindow::ReportUsers() {
  if (!users_changed_) return;
  users_changed_ = false;
  std::string list;
  for (const auto& user : users_) list += (list.empty() ? "" : ",") + user;
  Emit("USERS| ", list);
}

void TConsoleWindow::Emit(const char* prefix, const std::string& text) {
  // Flushed per line: the lab polls the output file while the client runs.
  out_ << prefix << Escaped(text) << std::endl;
}
