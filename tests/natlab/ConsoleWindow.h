// A window for the lab client: every log line, users list change and warning box becomes one
// line on an output stream, so that a script can follow the client from its output file.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "uWindowOps.h"

class TConsoleWindow : public TWindowOps {
 public:
  explicit TConsoleWindow(std::ostream& out) : out_(out) {}

  std::string GetText(TEditId edit) const override;
  void SetText(TEditId edit, const std::string& text) override { texts_[edit] = text; }
  bool GetChecked() const override { return checked_; }
  void ShowChecked(bool checked) override { checked_ = checked; }
  // "TCP| " or "UDP| " and the text, control bytes escaped so that one call is one line.
  void AppendLine(TLogId log, const std::string& text) override;
  void ClearLog(TLogId) override {}
  void ClearUsers() override;
  int AddUser(const std::string& text) override;
  int SelectedUser() const override { return selected_; }
  void SelectUser(int row) override { selected_ = row; }
  // Headless: no row to mark.
  void SetUserMark(int, EUserMark, const std::string&) override {}
  void WarningBox(const std::string& text, const std::string& caption) override;

  int UserCount() const { return static_cast<int>(users_.size()); }
  // "USERS| a,b" once for all the changes made since the last call, if there were any.
  void ReportUsers();
  // The prefix, then the text with control bytes escaped, as one flushed line.
  void Emit(const char* prefix, const std::string& text);

 private:
  std::ostream& out_;
  std::map<TEditId, std::string> texts_;
  bool checked_ = false;
  std::vector<std::string> users_;
  int selected_ = -1;
  bool users_changed_ = false;
};
