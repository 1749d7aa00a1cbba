/*
 * Builds the client's main window from hand-placed controls and turns the logic's TWindowOps calls
 * into operations on them. A click or menu choice goes through RunHandler to a std::function
 * member the owner fills in. Two flags carry a close across a connect: ConnectWait marks its event
 * turn, closeEvent refuses and records a close arriving then, and RunHandler queues the real close
 * after the handler has returned. All of it belongs to the UI thread, as Qt widgets require.
 */
#include "QtMainWindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QEventLoop>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStyledItemDelegate>
#include <QToolTip>
#include <iterator>
#include <stdexcept>

#include "ByteLimitValidator.h"
#include "CheckBoxMetrics.h"
#include "HandlerGuard.h"
#include "InputBlocker.h"
#include "LockIcon.h"
#include "LogAppend.h"
#include "LogLineLayout.h"
#include "MessageBox.h"
#include "TextCodec.h"
#include "WindowFont.h"
#include "uP2PCommon.h"

namespace {

// Controls sit at absolute pixels inside this area and nothing re-flows them. The rightmost end at
// 535 + 105 = 640 and the lowest at 377 + 25 = 402, which leaves 8 pixels on the right and 6
// below.
constexpr int kClientWidth = 648;
constexpr int kClientHeight = 408;
constexpr int kUserRowHeight = 13;  // one line of the window font
// Where a row keeps its mark, for the menu to offer what fits it.
constexpr int kMarkRole = Qt::UserRole + 1;

// Rows of lbUsers are one font line high, as in the window's design.
class TFixedRowDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    size.setHeight(kUserRowHeight);
    return size;
  }
};

template <typename T>
T* Place(QWidget* parent, const char* name, int left, int top, int width, int height) {
  T* w = new T(parent);
  w->setObjectName(QString::fromLatin1(name));
  w->setGeometry(left, top, width, height);
  return w;
}

QLabel* PlaceLabel(QWidget* parent, const char* name, const char* caption, int left, int top,
                   int width, int height) {
  auto* label = Place<QLabel>(parent, name, left, top, width, height);
  label->setText(QString::fromLatin1(caption));
  return label;
}

QPushButton* PlaceButton(QWidget* parent, const char* name, const char* caption, int left,
                         int top) {
  auto* button = Place<QPushButton>(parent, name, left, top, 75, 25);
  button->setText(QString::fromLatin1(caption));
  // Enter and Escape trigger no button.
  button->setAutoDefault(false);
  button->setDefault(false);
  return button;
}

QPlainTextEdit* PlaceLog(QWidget* parent, const char* name, int left, int top, int width,
                         int height) {
  auto* log = Place<QPlainTextEdit>(parent, name, left, top, width, height);
  // Comes first because it swaps in a new document: the block limit BoundLog sets is kept by the
  // document and would be lost with the old one.
  SetLogLineHeight(*log);
  log->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  log->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  log->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  log->setTabChangesFocus(true);
  BoundLog(*log);
  return log;
}

}  // namespace

TQtMainWindow::TQtMainWindow(QWidget* parent) : QWidget(parent) {
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint);
  setWindowTitle(QStringLiteral("P2P Client"));
  setWindowIcon(ProgramIcon());
  EnsureWindowFont();
  const QFont face(QStringLiteral("Tahoma"), 8);
  // Tooltips and boxes are windows of their own, which take the program's face, not this one's.
  QApplication::setFont(face);
  QToolTip::setFont(face);
  // Must precede CreateControls: children inherit this font as they are created, and
  // SetLogLineHeight copies the log's font into its document once, at that moment.
  setFont(face);
  setFixedSize(kClientWidth, kClientHeight);
  CreateControls();
  SetTabOrder();
  ConnectClicks();
  FocusUserID();
}

QIcon TQtMainWindow::ProgramIcon() {
  return QIcon(QStringLiteral(":/icon/p2p-client-32.png"));
}

void TQtMainWindow::CreateControls() {
  Label1 = PlaceLabel(this, "Label1", "UserID", 8, 14, 33, 13);
  Label2 = PlaceLabel(this, "Label2", "Server Host", 183, 14, 57, 13);
  Label3 = PlaceLabel(this, "Label3", "Connected Users", 544, 17, 82, 13);
  chkTCPActive = Place<QCheckBox>(this, "chkTCPActive", 392, 11, 97, 17);
  chkTCPActive->setText(QStringLiteral("TCPClient Active"));
  FitCheckBoxToLayout(*chkTCPActive);
  edTCPHost = Place<QLineEdit>(this, "edTCPHost", 246, 9, 129, 21);
  edTCPHost->setText(QStringLiteral("edTCPHost"));
  mmoTCPMsg = PlaceLog(this, "mmoTCPMsg", 8, 36, 521, 159);
  BtnRecvMsgDel = PlaceButton(this, "BtnRecvMsgDel", "Msg Delete", 8, 377);
  mmoUDPMsg = PlaceLog(this, "mmoUDPMsg", 8, 210, 524, 161);
  BtnSendAllMsg = PlaceButton(this, "BtnSendAllMsg", "SendAllMsg", 484, 377);
  edUserID = Place<QLineEdit>(this, "edUserID", 47, 9, 97, 21);
  // The id travels in a fixed field of the frame header, counted in bytes.
  edUserID->setValidator(new TByteLimitValidator(static_cast<int>(kUserIdMax), edUserID));
  lbUsers = Place<QListWidget>(this, "lbUsers", 535, 36, 105, 335);
  lbUsers->setSelectionMode(QAbstractItemView::SingleSelection);
  // Rows stay in the order they were added, which is what lets AddUser give out a row number that
  // SetUserMark and SelectUser can use.
  lbUsers->setSortingEnabled(false);
  lbUsers->setUniformItemSizes(true);
  lbUsers->setItemDelegate(new TFixedRowDelegate(lbUsers));
  lbUsers->setIconSize(QSize(kLockIconSize, kLockIconSize));
  lbUsers->setContextMenuPolicy(Qt::CustomContextMenu);
  edMsg = Place<QLineEdit>(this, "edMsg", 112, 379, 366, 21);
  BtnSendMsg = PlaceButton(this, "BtnSendMsg", "SendMsg", 565, 377);
}

void TQtMainWindow::SetTabOrder() {
  QWidget* const order[] = {edUserID,  edTCPHost,     chkTCPActive, BtnRecvMsgDel, mmoTCPMsg,
                            mmoUDPMsg, BtnSendAllMsg, lbUsers,      edMsg,         BtnSendMsg};
  for (std::size_t i = 0; i + 1 < std::size(order); ++i)
    QWidget::setTabOrder(order[i], order[i + 1]);
  for (QLabel* label : {Label1, Label2, Label3}) label->setFocusPolicy(Qt::NoFocus);
}

void TQtMainWindow::ConnectClicks() {
  // Takes a pointer to the member, not the handler itself, so the member is read at click time:
  // the owner may assign or replace a handler after the constructor has run.
  const auto route = [this](std::function<void()> TQtMainWindow::*handler) {
    return [this, handler] { RunHandler(this->*handler); };
  };
  connect(BtnRecvMsgDel, &QPushButton::clicked, this, route(&TQtMainWindow::OnRecvMsgDelClick));
  // clicked comes after the box has flipped, so GetChecked inside the handler gives the new state.
  connect(chkTCPActive, &QCheckBox::clicked, this, route(&TQtMainWindow::OnTCPActiveClick));
  connect(BtnSendAllMsg, &QPushButton::clicked, this, route(&TQtMainWindow::OnSendAllMsgClick));
  connect(BtnSendMsg, &QPushButton::clicked, this, route(&TQtMainWindow::OnSendMsgClick));
  connect(lbUsers, &QListWidget::customContextMenuRequested, this,
          [this](const QPoint& at) { ShowUserMenu(at); });
}

void TQtMainWindow::RunHandler(const std::function<void()>& handler) {
  // An unset handler is skipped. RunGuarded is noexcept and returns after a failure too, so the
  // close check below is reached either way.
  if (handler) RunGuarded(this, handler);
  // A close asked for inside the handler (during a connect) runs from the event loop,
  // outside every handler's stack.
  if (close_requested_) {
    // Cleared first, so that one request queues one close and a later connect does not start out
    // aborted.
    close_requested_ = false;
    QMetaObject::invokeMethod(
        this, [this] { close(); }, Qt::QueuedConnection);
  }
}

// Gives null for a row that does not exist. The caller owns the menu although lbUsers is its
// parent: deleting it first takes it off the parent's list of children, so it is not freed twice.
std::unique_ptr<QMenu> TQtMainWindow::UserMenu(int row) {
  QListWidgetItem* item = lbUsers->item(row);
  if (!item) return nullptr;
  const auto mark = static_cast<EUserMark>(item->data(kMarkRole).toInt());
  if (mark == EUserMark::Plain) return nullptr;
  auto menu = std::make_unique<QMenu>(lbUsers);
  // Private and Changed both offer marking (true); Verified alone offers the way back (false).
  const bool verify = mark != EUserMark::Verified;
  QAction* action = menu->addAction(verify ? QStringLiteral("Mark as verified (codes compared)")
                                           : QStringLiteral("Remove the verified mark"));
  // Goes through RunHandler as a click does, so a failure in OnMarkVerified ends in the error box
  // and not in the menu's event loop.
  connect(action, &QAction::triggered, this, [this, row, verify] {
    RunHandler([this, row, verify] {
      if (OnMarkVerified) OnMarkVerified(row, verify);
    });
  });
  return menu;
}

// The point is in the viewport's coordinates, for itemAt as for mapToGlobal. exec returns when the
// menu closes, and the unique_ptr keeps the menu alive until then.
void TQtMainWindow::ShowUserMenu(const QPoint& at) {
  QListWidgetItem* item = lbUsers->itemAt(at);
  if (!item) return;
  if (const std::unique_ptr<QMenu> menu = UserMenu(lbUsers->row(item)))
    menu->exec(lbUsers->viewport()->mapToGlobal(at));
}

// One turn handles what is already pending and returns without waiting for more. Call it from a
// handler run by RunHandler, since nothing else clears close_requested_; until that happens,
// further calls return false as well.
bool TQtMainWindow::ConnectWait() {
  in_connect_wait_ = true;
  {
    // Every event but the user's input, which is dropped: a window manager's close included.
    const TInputBlocker no_input;
    QCoreApplication::processEvents(QEventLoop::AllEvents);
  }
  in_connect_wait_ = false;
  return !close_requested_;
}

void TQtMainWindow::closeEvent(QCloseEvent* event) {
  if (in_connect_wait_) {
    // The window must outlive the connect's handler: abort the connect, close afterwards.
    close_requested_ = true;
    // An ignored event leaves the window open. The close RunHandler queues comes back here with
    // in_connect_wait_ false and goes on to the base class.
    event->ignore();
    return;
  }
  QWidget::closeEvent(event);
}

void TQtMainWindow::FocusUserID() {
  edUserID->setFocus(Qt::OtherFocusReason);
}

QLineEdit* TQtMainWindow::Edit(TEditId edit) const {
  switch (edit) {
    case TEditId::UserId:
      return edUserID;
    case TEditId::ServerHost:
      return edTCPHost;
    case TEditId::Message:
      break;
  }
  return edMsg;
}

QPlainTextEdit* TQtMainWindow::Log(TLogId log) const {
  return log == TLogId::ServerLog ? mmoTCPMsg : mmoUDPMsg;
}

std::string TQtMainWindow::GetText(TEditId edit) const {
  return ToLocalBytes(Edit(edit)->text());
}

void TQtMainWindow::SetText(TEditId edit, const std::string& text) {
  Edit(edit)->setText(FromLocalBytes(text));
}

bool TQtMainWindow::GetChecked() const {
  return chkTCPActive->isChecked();
}

void TQtMainWindow::ShowChecked(bool checked) {
  // The caller runs the click handler itself; the box must not raise anything.
  const QSignalBlocker blocker(chkTCPActive);
  chkTCPActive->setChecked(checked);
}

void TQtMainWindow::AppendLine(TLogId log, const std::string& text) {
  // Cuts at the first NUL: the five bytes a, b, NUL, c, d show as ab. Without a NUL, find gives
  // npos and substr keeps the whole text.
  AppendLogLine(*Log(log), FromLocalBytes(text.substr(0, text.find('\0'))));
}

void TQtMainWindow::ClearLog(TLogId log) {
  Log(log)->clear();
}

void TQtMainWindow::ClearUsers() {
  lbUsers->clear();
}

int TQtMainWindow::AddUser(const std::string& text) {
  // The count before the insertion is the new row's index: with three users listed, the new one is
  // row 3.
  const int row = lbUsers->count();
  lbUsers->addItem(FromLocalBytes(text));
  if (lbUsers->count() != row + 1) throw std::runtime_error("Unable to insert a line");
  return row;
}

int TQtMainWindow::SelectedUser() const {
  const QList<QListWidgetItem*> selected = lbUsers->selectedItems();
  return selected.isEmpty() ? -1 : lbUsers->row(selected.first());
}

// Selects as well as making the row current, because SelectedUser reads the selection and not the
// current row.
void TQtMainWindow::SelectUser(int row) {
  lbUsers->setCurrentRow(row, QItemSelectionModel::ClearAndSelect);
}

void TQtMainWindow::SetUserMark(int row, EUserMark mark, const std::string& safety_code) {
  QListWidgetItem* item = lbUsers->item(row);
  if (!item) return;
  // UserMenu reads this value back to choose its entry, so it is set for each mark, Plain
  // included.
  item->setData(kMarkRole, static_cast<int>(mark));
  const QString code = QStringLiteral("Safety code: ") + QString::fromLatin1(safety_code);
  switch (mark) {
    case EUserMark::Plain:
      item->setIcon(QIcon());
      item->setToolTip(QString());
      return;
    case EUserMark::Private:
      item->setIcon(LockIcon());
      item->setToolTip(
          QStringLiteral("Private chat (lock): sealed between the two of you.\n") + code +
          QStringLiteral("\nNot compared yet. Read it to this user by voice or in person: if\n"
                         "you both see the same code, nobody in between holds the keys; then\n"
                         "right-click and mark the user verified."));
      return;
    case EUserMark::Verified:
      item->setIcon(VerifiedIcon());
      item->setToolTip(
          QStringLiteral("Private chat, verified (lock with a tick): you compared this code\n"
                         "with the user and marked it.\n") +
          code);
      return;
    case EUserMark::Changed:
      item->setIcon(ChangedKeyIcon());
      item->setToolTip(
          QStringLiteral("Warning (red sign): this user's identity key is not the one first\n"
                         "seen for this id. It may have a new device, or someone in between\n"
                         "may be reading. Sealed, but to this new key.\n") +
          code +
          QStringLiteral("\nCompare the code again before trusting what you read; mark the\n"
                         "user verified only when both of you see the same."));
      return;
  }
}

// Returns only once the box is dismissed; its modal event loop runs meanwhile, so queued work can
// change the window before the caller goes on.
void TQtMainWindow::WarningBox(const std::string& text, const std::string& caption) {
  ShowBox(this, QMessageBox::Warning, FromLocalBytes(caption), FromLocalBytes(text));
}
