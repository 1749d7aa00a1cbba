// A window without a toolkit: it records what the logic does to the controls.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "uWindowOps.h"

class TFakeWindow : public TWindowOps {
 public:
  std::map<TEditId, std::string> texts;
  bool checked = false;
  std::vector<std::string> tcp_log;  // each appended line of the server log
  std::vector<std::string> udp_log;
  std::vector<std::string> users;
  int selected = -1;
  std::map<int, std::string> private_rows;  // row -> its safety code, for the rows not plain
  std::map<int, EUserMark> marks;           // row -> its mark, for the rows not plain
  std::vector<std::string> warnings;        // "caption|text"
  int show_checked_calls = 0;

  std::string GetText(TEditId edit) const override;
  void SetText(TEditId edit, const std::string& text) override { texts[edit] = text; }
  bool GetChecked() const override { return checked; }
  void ShowChecked(bool c) override {
    checked = c;
    ++show_checked_calls;
  }
  void AppendLine(TLogId log, const std::string& text) override;
  void ClearLog(TLogId log) override { Log(log).clear(); }
  void ClearUsers() override {
    users.clear();
    selected = -1;
    private_rows.clear();
    marks.clear();
  }
  int AddUser(const std::string& text) override {
    users.push_back(text);
    return static_cast<int>(users.size()) - 1;
  }
  int SelectedUser() const override { return selected; }
  void SelectUser(int row) override { selected = row; }
  void SetUserMark(int row, EUserMark mark, const std::string& safety_code) override {
    if (mark != EUserMark::Plain) {
      private_rows[row] = safety_code;
      marks[row] = mark;
    } else {
      private_rows.erase(row);
      marks.erase(row);
    }
  }
  void WarningBox(const std::string& text, const std::string& caption) override {
    warnings.push_back(caption + "|" + text);
  }

  std::vector<std::string>& Log(TLogId log) { return log == TLogId::ServerLog ? tcp_log : udp_log; }
};
