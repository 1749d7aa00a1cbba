// A window without a toolkit for the client's core: texts, the tick, a users list and logs
// that keep only what the benchmarks look at, so the core's own cost is what is measured.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "uWindowOps.h"

class TBenchWindow : public TWindowOps {
 public:
  std::map<TEditId, std::string> texts;
  bool checked = false;
  int users = 0;
  int selected = -1;
  std::size_t udp_lines = 0;
  std::string last_udp_line;
  // Runs after each line appended to the peer chat.
  std::function<void(const std::string&)> on_udp_line;
  // Warning boxes shown (a refused send shows one): counted, never waited on.
  std::size_t warnings = 0;

  std::string GetText(TEditId edit) const override {
    const auto it = texts.find(edit);
    return it == texts.end() ? std::string() : it->second;
  }
  void SetText(TEditId edit, const std::string& text) override { texts[edit] = text; }
  bool GetChecked() const override { return checked; }
  void ShowChecked(bool c) override { checked = c; }
  void AppendLine(TLogId log, const std::string& text) override {
    if (log != TLogId::PeerChat) return;
    ++udp_lines;
    last_udp_line = text;
    if (on_udp_line) on_udp_line(text);
  }
  void ClearLog(TLogId) override {}
  void ClearUsers() override {
    users = 0;
    selected = -1;
  }
  int AddUser(const std::string&) override { return users++; }
  int SelectedUser() const override { return selected; }
  void SelectUser(int row) override { selected = row; }
  // Headless: no row to mark.
  void SetUserMark(int, EUserMark, const std::string&) override {}
  void WarningBox(const std::string&, const std::string&) override { ++warnings; }
};
