// The window operations the client logic needs. The Qt window implements them; tests use a fake.
// All of them are called on the UI thread only.
#pragma once

#include <string>

// The edits and logs by what they hold; the Qt window maps them to its controls.
enum class TEditId { UserId, ServerHost, Message };
enum class TLogId { ServerLog, PeerChat };

// What a row of lbUsers tells about its user's messages: plain; sealed end to end (private);
// sealed to the identity key whose safety code the user compared (verified); or sealed to an
// identity key other than the one remembered for that id (changed: someone may be in between).
enum class EUserMark { Plain, Private, Verified, Changed };

class TWindowOps {
 public:
  virtual ~TWindowOps() = default;

  // The text unaltered, as bytes in the system's code page.
  virtual std::string GetText(TEditId edit) const = 0;
  virtual void SetText(TEditId edit, const std::string& text) = 0;

  virtual bool GetChecked() const = 0;
  // Shows the new state of chkTCPActive without raising its click; the caller runs the handler.
  virtual void ShowChecked(bool checked) = 0;

  // Adds the text as a new last line of the log (cut at a NUL, scrolled into view).
  virtual void AppendLine(TLogId log, const std::string& text) = 0;
  virtual void ClearLog(TLogId log) = 0;

  // lbUsers: after ClearUsers no row is selected. AddUser returns the new row's index.
  virtual void ClearUsers() = 0;
  virtual int AddUser(const std::string& text) = 0;
  virtual int SelectedUser() const = 0;
  // Selects a listed row, as the user's click does (raising nothing).
  virtual void SelectUser(int row) = 0;
  // Marks a listed row, with the code the two users compare to be sure no one in between
  // swapped the keys (empty for a plain row). The row's text stays the id.
  virtual void SetUserMark(int row, EUserMark mark, const std::string& safety_code) = 0;

  // Modal box with a warning icon and one OK button; returns when dismissed.
  virtual void WarningBox(const std::string& text, const std::string& caption) = 0;
};
