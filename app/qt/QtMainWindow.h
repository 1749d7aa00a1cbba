// The main window "P2P Client": its controls with their fixed layout, and the window
// operations the client logic uses. Clicks are handed to the On...Click handlers, each run
// through RunGuarded; the window itself handles no other event.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>

#include "uWindowOps.h"

class QCheckBox;
class QIcon;
class QCloseEvent;
class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
class QPlainTextEdit;
class QPushButton;

class TQtMainWindow : public QWidget, public TWindowOps {
 public:
  explicit TQtMainWindow(QWidget* parent = nullptr);

  std::function<void()> OnRecvMsgDelClick;
  std::function<void()> OnTCPActiveClick;
  std::function<void()> OnSendAllMsgClick;
  std::function<void()> OnSendMsgClick;
  // The users list's menu: the user of the row compared the safety code (true), or takes the
  // mark back (false).
  std::function<void(int row, bool verified)> OnMarkVerified;

  // The program's icon (one 32 x 32 image), for the application and the window.
  static QIcon ProgramIcon();

  // Puts the keyboard focus where the user starts: edUserID.
  void FocusUserID();

  // For the TCP client's wait between connect slices: repaints the window and takes a close
  // request, from the platform's close path as from close(), but no input, which is dropped
  // (the connect still holds the UI; WireForm also holds hand-offs).
  // False once the window has been asked to close: the connect is then aborted, and the
  // window closes when the handler has unwound.
  bool ConnectWait();

  // The menu lbUsers opens on a row: marks it verified, or takes the mark back; none for a
  // plain row. Built apart from its showing so that tests can trigger it.
  std::unique_ptr<QMenu> UserMenu(int row);

  std::string GetText(TEditId edit) const override;
  void SetText(TEditId edit, const std::string& text) override;
  bool GetChecked() const override;
  void ShowChecked(bool checked) override;
  void AppendLine(TLogId log, const std::string& text) override;
  void ClearLog(TLogId log) override;
  void ClearUsers() override;
  int AddUser(const std::string& text) override;
  int SelectedUser() const override;
  void SelectUser(int row) override;
  // The mark's icon before the id, and as the row's tooltip the safety code with what to do
  // with it; the text stays the id.
  void SetUserMark(int row, EUserMark mark, const std::string& safety_code) override;
  void WarningBox(const std::string& text, const std::string& caption) override;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void CreateControls();
  void SetTabOrder();
  void ConnectClicks();
  void ShowUserMenu(const QPoint& at);
  // Runs a handler as the clicks do: guarded, and a close it asked for comes afterwards.
  void RunHandler(const std::function<void()>& handler);
  QLineEdit* Edit(TEditId edit) const;
  QPlainTextEdit* Log(TLogId log) const;

  bool in_connect_wait_ = false;
  bool close_requested_ = false;  // during a connect; honoured once its handler has unwound

  QLabel* Label1 = nullptr;
  QLabel* Label2 = nullptr;
  QLabel* Label3 = nullptr;
  QCheckBox* chkTCPActive = nullptr;
  QLineEdit* edTCPHost = nullptr;
  QPlainTextEdit* mmoTCPMsg = nullptr;
  QPushButton* BtnRecvMsgDel = nullptr;
  QPlainTextEdit* mmoUDPMsg = nullptr;
  QPushButton* BtnSendAllMsg = nullptr;
  QLineEdit* edUserID = nullptr;
  QListWidget* lbUsers = nullptr;
  QLineEdit* edMsg = nullptr;
  QPushButton* BtnSendMsg = nullptr;
};
