// The Qt main window on its own: layout, keyboard behaviour and the window operations.
#include <QAbstractButton>
#include <QCheckBox>
#include <QClipboard>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>
#include <QToolTip>
#include <memory>
#include <string>
#include <vector>

#include "MessageBox.h"
#include "ModalBox.h"
#include "QtMainWindow.h"
#include "TextCodec.h"

using namespace std::string_literals;

namespace {

// The text a control shows, whatever its class. Check boxes and push buttons both come through
// QAbstractButton. A widget of another class, such as the users list, gives an empty string, which
// is what its row in the layout table expects.
QString CaptionOf(const QWidget* w) {
  if (auto* label = qobject_cast<const QLabel*>(w)) return label->text();
  if (auto* button = qobject_cast<const QAbstractButton*>(w)) return button->text();
  if (auto* edit = qobject_cast<const QLineEdit*>(w)) return edit->text();
  if (auto* log = qobject_cast<const QPlainTextEdit*>(w)) return log->toPlainText();
  return {};
}

QString U(const char* utf8) {
  return QString::fromUtf8(utf8);
}

// Types text key by key; unlike QTest::keyClicks it also takes characters beyond Latin-1.
void Type(QWidget* w, const QString& text) {
  for (qsizetype i = 0; i < text.size(); ++i) {
    // A character beyond U+FFFF is two QChars in a QString. Both go in one key event, as halves
    // sent separately would not be a whole character: U+1F600 gives n = 2, and the loop then skips
    // its second half.
    const qsizetype n = text.at(i).isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
    // A line break needs the real Return key for the edit to start a new line; for other
    // characters the event's text alone says what to insert.
    const Qt::Key key = text.at(i) == QLatin1Char('\n') ? Qt::Key_Return : Qt::Key_unknown;
    QTest::sendKeyEvent(QTest::Click, w, key, text.mid(i, n), Qt::NoModifier);
    i += n - 1;
  }
}

}  // namespace

// Tests the window without client logic behind it: a test that needs a handler installs its own
// and looks at what it was called with. Each test function gets a new window, so marks, users and
// log text never carry over, but rows of a table inside one test share a window and must reset
// what they change.
class TstQtWindow : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup() { window_.reset(); }

  void windowFrame();
  void controlsLayout();
  void captionsWholeInTheWindowFont();
  void tabOrderAndInitialFocus();
  void enterTriggersNoButton();
  void userIdKeepsTenBytes();
  void appendLineRule();
  void appendScrollsToTheNewLine();
  void logLinesAreOneFontLineApart();
  void textCodecKeepsEveryByte();
  void editTextRoundTrip();
  void showCheckedRaisesNothingUserClickRunsHandler();
  void usersList();
  void privateUserShowsALockAndItsSafetyCode();
  void userMenuMarksVerifiedOrTakesTheMarkBack();
  void warningBox();
  void boxesAndTooltipsInTheWindowFaceWithTheirCaptionWhole();

 private:
  template <class T>
  T* Child(const char* name) {
    return window_->findChild<T*>(QString::fromLatin1(name));
  }
  QPlainTextEdit* LogOf(TLogId id) {
    return Child<QPlainTextEdit>(id == TLogId::ServerLog ? "mmoTCPMsg" : "mmoUDPMsg");
  }
  // Focus and key tests need the active window, not just a visible one:
  // QApplication::focusWidget() is null while no window of the program has the focus.
  void ShowActive() {
    window_->show();
    window_->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window_.get()));
  }

  std::unique_ptr<TQtMainWindow> window_;
};

void TstQtWindow::init() {
  window_ = std::make_unique<TQtMainWindow>();
}

void TstQtWindow::windowFrame() {
  ShowActive();
  QCOMPARE(window_->windowTitle(), QStringLiteral("P2P Client"));
  QCOMPARE(window_->size(), QSize(648, 408));
  // Minimum and maximum equal to the size keep the user from resizing the window, which the fixed
  // control positions depend on.
  QCOMPARE(window_->minimumSize(), QSize(648, 408));
  QCOMPARE(window_->maximumSize(), QSize(648, 408));
  const Qt::WindowFlags flags = window_->windowFlags();
  QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
  QVERIFY(flags & Qt::WindowMinimizeButtonHint);
  QVERIFY(flags & Qt::WindowCloseButtonHint);
  QVERIFY(flags & Qt::WindowSystemMenuHint);
  QCOMPARE(window_->font().family(), QStringLiteral("Tahoma"));
  QCOMPARE(window_->font().pointSize(), 8);
  // The icon is the shipped 32 x 32 image, pixel for pixel.
  const QIcon icon = window_->windowIcon();
  // With this one size available, the 32 x 32 pixmap taken below is the stored image and not a
  // scaled one.
  QCOMPARE(icon.availableSizes(), QList<QSize>{QSize(32, 32)});
  const QImage shipped(QStringLiteral(P2P_ICON_PNG));
  // An image that could not be loaded has size 0 x 0, so a wrong path fails here and not in the
  // pixel comparison.
  QCOMPARE(shipped.size(), QSize(32, 32));
  // Images in different formats never compare equal, even with the same colours, so both are
  // converted first.
  QCOMPARE(icon.pixmap(32, 32).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied),
           shipped.convertToFormat(QImage::Format_ARGB32_Premultiplied));
}

void TstQtWindow::controlsLayout() {
  // One row per control. The geometry is relative to the parent, and the caption is whatever
  // CaptionOf() reads, so for an edit field it is the initial text.
  struct Row {
    const char* name;
    const char* class_name;
    const char* caption;
    QRect geometry;
  };
  const Row rows[] = {
      {"Label1", "QLabel", "UserID", {8, 14, 33, 13}},
      {"edUserID", "QLineEdit", "", {47, 9, 97, 21}},
      {"Label2", "QLabel", "Server Host", {183, 14, 57, 13}},
      {"edTCPHost", "QLineEdit", "edTCPHost", {246, 9, 129, 21}},
      {"chkTCPActive", "QCheckBox", "TCPClient Active", {392, 11, 97, 17}},
      {"Label3", "QLabel", "Connected Users", {544, 17, 82, 13}},
      {"mmoTCPMsg", "QPlainTextEdit", "", {8, 36, 521, 159}},
      {"lbUsers", "QListWidget", "", {535, 36, 105, 335}},
      {"mmoUDPMsg", "QPlainTextEdit", "", {8, 210, 524, 161}},
      {"BtnRecvMsgDel", "QPushButton", "Msg Delete", {8, 377, 75, 25}},
      {"edMsg", "QLineEdit", "", {112, 379, 366, 21}},
      {"BtnSendAllMsg", "QPushButton", "SendAllMsg", {484, 377, 75, 25}},
      {"BtnSendMsg", "QPushButton", "SendMsg", {565, 377, 75, 25}},
  };
  ShowActive();
  for (const Row& row : rows) {
    auto* w = Child<QWidget>(row.name);
    QVERIFY2(w != nullptr, row.name);
    // The controls must be direct children of the window; otherwise the rectangles in the table
    // would be measured from some other origin.
    QVERIFY2(w->parentWidget() == window_.get(), row.name);
    QVERIFY2(w->inherits(row.class_name), row.name);
    QVERIFY2(w->isVisible(), row.name);
    QCOMPARE(w->geometry(), row.geometry);
    QCOMPARE(CaptionOf(w), QString::fromLatin1(row.caption));
  }
  QVERIFY(!Child<QCheckBox>("chkTCPActive")->isChecked());
  QVERIFY(!Child<QCheckBox>("chkTCPActive")->isTristate());
  for (const char* name : {"mmoTCPMsg", "mmoUDPMsg"}) {
    auto* log = Child<QPlainTextEdit>(name);
    // The logs take typing by the user, and appendLineRule() depends on it.
    QVERIFY2(!log->isReadOnly(), name);
    QCOMPARE(log->lineWrapMode(), QPlainTextEdit::WidgetWidth);
    QCOMPARE(log->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    QCOMPARE(log->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
  }
}

// The layout is measured in Tahoma at 96 dpi: each caption must fit the room its control leaves
// for text, or its end is cut off.
void TstQtWindow::captionsWholeInTheWindowFont() {
  ShowActive();
  // QFontInfo reports the font really used, while QFont only repeats the one asked for. On a
  // machine without Tahoma the widths below would be measured in a substitute.
  QCOMPARE(QFontInfo(window_->font()).family(), QStringLiteral("Tahoma"));
  // The font size is in points, so its width in pixels depends on the resolution, while the layout
  // is fixed in pixels.
  QCOMPARE(window_->logicalDpiX(), 96);
  for (const char* name : {"Label1", "Label2", "Label3"}) {
    auto* label = Child<QLabel>(name);
    QVERIFY2(label->fontMetrics().horizontalAdvance(label->text()) <= label->contentsRect().width(),
             name);
  }
  for (const char* name : {"chkTCPActive", "BtnRecvMsgDel", "BtnSendAllMsg", "BtnSendMsg"}) {
    auto* button = Child<QAbstractButton>(name);
    QStyleOptionButton option;
    option.initFrom(button);
    option.text = button->text();
    const bool box = qobject_cast<QCheckBox*>(button) != nullptr;
    // The style knows how much of the control the check indicator or the button frame takes; what
    // is left is the room for the caption.
    const QRect room = button->style()->subElementRect(
        box ? QStyle::SE_CheckBoxContents : QStyle::SE_PushButtonContents, &option, button);
    const int needed = button->fontMetrics().horizontalAdvance(button->text());
    QVERIFY2(needed <= room.width(),
             qPrintable(
                 QStringLiteral("%1 needs %2 px, has %3").arg(name).arg(needed).arg(room.width())));
  }
  // The same seen in the drawing: given more room, a label or the check box draws nothing past
  // its own width.
  for (const char* name : {"Label1", "Label2", "Label3", "chkTCPActive"}) {
    auto* w = Child<QWidget>(name);
    const int width = w->width();
    // Forty extra pixels make an overrun visible. For Label1, 33 wide, the picture is 73 wide and
    // columns 33 to 72 must be empty. The width is put back straight after the grab.
    w->resize(width + 40, w->height());
    const QImage drawn = w->grab().toImage();
    w->resize(width, w->height());
    // The top right corner, farthest from the caption, serves as the background colour for the
    // comparison.
    const QRgb background = drawn.pixel(drawn.width() - 1, 0);
    for (int y = 0; y < drawn.height(); ++y) {
      for (int x = width; x < drawn.width(); ++x)
        QVERIFY2(drawn.pixel(x, y) == background,
                 qPrintable(QStringLiteral("%1 draws at x = %2").arg(name).arg(x)));
    }
  }
}

void TstQtWindow::tabOrderAndInitialFocus() {
  ShowActive();
  QCOMPARE(QApplication::focusWidget(), Child<QWidget>("edUserID"));
  // Tab from each control reaches the next one; labels never take the focus, and the logs
  // pass Tab on instead of inserting it.
  const char* const order[] = {"edTCPHost",  "chkTCPActive",  "BtnRecvMsgDel", "mmoTCPMsg",
                               "mmoUDPMsg",  "BtnSendAllMsg", "lbUsers",       "edMsg",
                               "BtnSendMsg", "edUserID"};
  // Ten presses starting at edUserID visit each control once and end at edUserID again, so the
  // test also proves that the chain closes. The order is not the one on screen: BtnRecvMsgDel
  // comes before both logs.
  for (const char* expected : order) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QVERIFY(QApplication::focusWidget() != nullptr);
    QCOMPARE(QApplication::focusWidget()->objectName(), QString::fromLatin1(expected));
  }
  // A log that inserted the Tab would hold a tab character now, even if the focus had moved on.
  QVERIFY(LogOf(TLogId::ServerLog)->toPlainText().isEmpty());
  QVERIFY(LogOf(TLogId::PeerChat)->toPlainText().isEmpty());
}

void TstQtWindow::enterTriggersNoButton() {
  // One counter for all three buttons: whichever handler runs makes the final check fail.
  int clicks = 0;
  window_->OnRecvMsgDelClick = [&] { ++clicks; };
  window_->OnSendAllMsgClick = [&] { ++clicks; };
  window_->OnSendMsgClick = [&] { ++clicks; };
  ShowActive();
  for (const char* name : {"edUserID", "edTCPHost", "edMsg", "lbUsers"}) {
    auto* w = Child<QWidget>(name);
    w->setFocus();
    QTest::keyClick(w, Qt::Key_Return);
    // Escape is pressed too, because it closes a window that behaves like a dialog; the visibility
    // check at the end would show it.
    QTest::keyClick(w, Qt::Key_Escape);
  }
  QCOMPARE(clicks, 0);
  QVERIFY(window_->isVisible());
}

// The limit counts UTF-8 bytes, not characters, and never splits a character. Five two-byte
// characters fill the field and the sixth is refused. A three-byte character after 8 bytes would
// end at 11, so it is left out whole.
void TstQtWindow::userIdKeepsTenBytes() {
  struct Row {
    const char* name;
    const char* before;  // text already there, cursor at cursor_at
    int cursor_at;
    const char* input;
    bool paste;
    const char* expected;
  };
  // In the middle-paste row 8 bytes are there and 2 are free, so "XY" of "XYZ" goes in at position
  // 4 and the text after the cursor stays: "abcdXYefgh". Input gives way, never text that was
  // already in the field.
  const Row rows[] = {
      {"11 typed", "", 0, "abcdefghijk", false, "abcdefghij"},
      {"11 pasted", "", 0, "abcdefghijk", true, "abcdefghij"},
      {"10 pasted", "", 0, "abcdefghij", true, "abcdefghij"},
      {"2-byte chars typed", "", 0, "\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4", false,
       "\u00e4\u00e4\u00e4\u00e4\u00e4"},
      {"3-byte char would end at 11", "12345678", 8, "\u20ac", false, "12345678"},
      {"4-byte char pasted after 9", "", 0, "123456789\U0001F600", true, "123456789"},
      {"paste in the middle keeps the part that fits", "abcdefgh", 4, "XYZ", true, "abcdXYefgh"},
      {"typing into a full field changes nothing", "abcdefghij", 2, "X", false, "abcdefghij"},
  };
  ShowActive();
  auto* edit = Child<QLineEdit>("edUserID");
  for (const Row& row : rows) {
    edit->setText(U(row.before));
    // After setText(), which leaves the cursor at the end and would undo a position set earlier.
    edit->setCursorPosition(row.cursor_at);
    edit->setFocus();
    if (row.paste) {
      QApplication::clipboard()->setText(U(row.input));
      QTest::keySequence(edit, QKeySequence::Paste);
    } else {
      Type(edit, U(row.input));
    }
    QVERIFY2(edit->text() == U(row.expected), row.name);
    // Checks the limit on the bytes the window hands out, apart from the characters the field
    // shows.
    QVERIFY2(window_->GetText(TEditId::UserId).size() <= 10, row.name);
  }
}

// AppendLine() ends its text with a line break if the log is empty or its last line is. If the
// last line holds typed text, the break goes before the new text instead and none follows: "typed"
// then "x" gives "typed\nx", with no break at the end.
void TstQtWindow::appendLineRule() {
  struct Step {
    bool typed;  // typed by the user at the end of the log, else AppendLine
    std::string text;
  };
  struct Row {
    const char* name;
    std::vector<Step> steps;
    const char* expected;
  };
  // CR LF, a lone CR and a lone LF each count as one line break. Text stops at the first NUL; the
  // s suffix on that literal keeps the bytes after it, so there is something to cut. An empty text
  // still adds an empty line.
  const Row rows[] = {
      {"empty log", {{false, "Connected."}}, "Connected.\n"},
      {"after a line", {{false, "a"}, {false, "b"}}, "a\nb\n"},
      {"after typed text", {{true, "typed"}, {false, "x"}}, "typed\nx"},
      {"after a line and typed text", {{false, "a"}, {true, "t"}, {false, "b"}}, "a\nt\nb"},
      {"typed line break", {{true, "t\n"}, {false, "b"}}, "t\nb\n"},
      {"CR LF inside", {{false, "one\r\ntwo"}}, "one\ntwo\n"},
      {"CR and LF inside", {{false, "one\rtwo\nthree"}}, "one\ntwo\nthree\n"},
      {"cut at NUL", {{false, "abc\0def"s}}, "abc\n"},
      {"empty text", {{false, "a"}, {false, ""}, {false, "b"}}, "a\n\nb\n"},
      {"undecodable byte", {{false, "\xff"}}, "\u00ff\n"},
  };
  ShowActive();
  for (const TLogId id : {TLogId::ServerLog, TLogId::PeerChat}) {
    QPlainTextEdit* log = LogOf(id);
    for (const Row& row : rows) {
      // The rows share one window, so each starts by emptying the log; the "empty log" row relies
      // on it.
      window_->ClearLog(id);
      QVERIFY2(log->toPlainText().isEmpty(), row.name);
      for (const Step& step : row.steps) {
        if (step.typed) {
          // Typed text goes in at the cursor, and the rule under test is about what stands at the
          // end of the log.
          log->moveCursor(QTextCursor::End);
          Type(log, QString::fromStdString(step.text));
        } else {
          window_->AppendLine(id, step.text);
          // The cursor has to end up behind the appended text, so that the user's next key
          // continues from there.
          QVERIFY2(log->textCursor().atEnd(), row.name);
        }
      }
      QVERIFY2(log->toPlainText() == U(row.expected),
               qPrintable(QString::fromLatin1(row.name) + ": " + log->toPlainText()));
    }
  }
}

void TstQtWindow::appendScrollsToTheNewLine() {
  ShowActive();
  QPlainTextEdit* log = LogOf(TLogId::PeerChat);
  // Enough lines to overfill the log; otherwise the scroll bar would have no range and the check
  // below could not pass.
  for (int i = 0; i < 100; ++i) window_->AppendLine(TLogId::PeerChat, "line");
  // Back to the top, so that only the next append can bring the view down again.
  log->verticalScrollBar()->setValue(0);
  window_->AppendLine(TLogId::PeerChat, "last");
  QVERIFY(log->verticalScrollBar()->value() > 0);
  QVERIFY(log->textCursor().atEnd());
  QVERIFY(log->viewport()->rect().contains(log->cursorRect()));
}

void TstQtWindow::logLinesAreOneFontLineApart() {
  ShowActive();
  for (TLogId id : {TLogId::ServerLog, TLogId::PeerChat}) {
    QPlainTextEdit* log = LogOf(id);
    // Two lines, a line that wraps at the log's width, and a last one.
    window_->AppendLine(id, "first\r\nsecond");
    // No spaces, so the line can only wrap inside the run of letters. The CR LF above makes two
    // blocks, which makes this one block 2 and "last" block 3.
    window_->AppendLine(id, std::string(300, 'w'));
    window_->AppendLine(id, "last");
    // Top edge of the visual row that holds the given character of a block. It is in viewport
    // coordinates, so a single value depends on the scroll position; only differences between two
    // of them are compared.
    const auto top = [log](int block, int position) {
      QTextCursor cursor(log->document()->findBlockByNumber(block));
      cursor.movePosition(QTextCursor::Right, QTextCursor::MoveAnchor, position);
      return log->cursorRect(cursor).top();
    };
    const QTextLayout* wrapped = log->document()->findBlockByNumber(2).layout();
    const int rows = wrapped->lineCount();
    QVERIFY(rows >= 2);  // wrapped at the log's width
    QCOMPARE(top(1, 0) - top(0, 0), 13);
    QCOMPARE(top(2, 0) - top(1, 0), 13);
    // From the first to the second visual row of the wrapped line: rows inside a block keep the
    // same distance as separate blocks.
    QCOMPARE(top(2, wrapped->lineAt(1).textStart()) - top(2, 0), 13);
    // The next block starts below all rows of the wrapped one: with 4 rows, 52 pixels further
    // down.
    QCOMPARE(top(3, 0) - top(2, 0), rows * 13);
    // The lines are drawn in the window's font, as every other control's text.
    const QFontInfo drawn(log->document()->defaultFont());
    const QFontInfo window(window_->font());
    QCOMPARE(drawn.family(), window.family());
    QCOMPARE(drawn.pixelSize(), window.pixelSize());
    const QTextLine first = log->document()->firstBlock().layout()->lineAt(0);
    const qreal expected =
        QFontMetricsF(window_->font()).horizontalAdvance(QStringLiteral("first"));
    // Text widths are fractions of a pixel, so half a pixel of difference is allowed; another face
    // or size would be further off.
    QVERIFY2(qAbs(first.naturalTextWidth() - expected) < 0.5,
             qPrintable(QStringLiteral("%1 px, in the window font %2 px")
                            .arg(first.naturalTextWidth())
                            .arg(expected)));
  }
}

void TstQtWindow::textCodecKeepsEveryByte() {
  // Valid UTF-8 survives the round trip unchanged.
  for (const std::string& valid : {"abc"s, "h\xc3\xb6st \xe2\x82\xac"s, "\xf0\x9f\x98\x80"s, ""s}) {
    // Bytes to text and back must give the same bytes; the samples have characters of one, two,
    // three and four bytes, and the empty string.
    QCOMPARE(ToLocalBytes(FromLocalBytes(valid)), valid);
  }
  // Every byte that is not part of a well-formed sequence shows as its Latin-1 character.
  struct Row {
    std::string bytes;
    QString shown;
  };
  // The first literal is split because "\xffb" would be read as one hex escape that swallows the
  // b. In the last row only the stray 0x80 falls back to Latin-1, and the valid pair after it
  // still decodes to one character, so one bad byte does not spoil the rest of the text.
  const Row rows[] = {
      {"a\xff"
       "b",
       U("a\u00ffb")},
      {"\xc3", U("\u00c3")},                                // truncated at the end
      {"\xe2\x82x", U("\u00e2\u0082x")},                    // truncated before ASCII
      {"\xc0\xaf", U("\u00c0\u00af")},                      // overlong
      {"\xed\xa0\x80", U("\u00ed\u00a0\u0080")},            // surrogate
      {"\xf4\x90\x80\x80", U("\u00f4\u0090\u0080\u0080")},  // above U+10FFFF
      {"\x80\xc3\xa4", U("\u0080\u00e4")},                  // stray continuation, then valid
  };
  for (const Row& row : rows) QCOMPARE(FromLocalBytes(row.bytes), row.shown);
}

void TstQtWindow::editTextRoundTrip() {
  // The window's interface takes and returns UTF-8 bytes, here two for the o with umlaut, while
  // the field holds it as one character.
  const std::string host = "h\xc3\xb6st.example";
  window_->SetText(TEditId::ServerHost, host);
  QCOMPARE(window_->GetText(TEditId::ServerHost), host);
  QCOMPARE(Child<QLineEdit>("edTCPHost")->text(), U("h\u00f6st.example"));
  // Typed text comes back unaltered, spaces included.
  Type(Child<QLineEdit>("edMsg"), U(" hi \u00e4 "));
  QCOMPARE(window_->GetText(TEditId::Message), " hi \xc3\xa4 "s);
}

void TstQtWindow::showCheckedRaisesNothingUserClickRunsHandler() {
  auto* box = Child<QCheckBox>("chkTCPActive");
  std::vector<bool> seen_by_handler;
  // The handler asks the window for the state instead of being given it, so this also checks that
  // GetChecked() already has the new state when the handler runs.
  window_->OnTCPActiveClick = [&] { seen_by_handler.push_back(window_->GetChecked()); };
  QSignalSpy toggled(box, &QCheckBox::toggled);
  QSignalSpy clicked(box, &QCheckBox::clicked);
  QSignalSpy state(box, &QCheckBox::stateChanged);
  ShowActive();

  window_->ShowChecked(true);
  QVERIFY(box->isChecked());
  QVERIFY(window_->GetChecked());
  window_->ShowChecked(false);
  QVERIFY(!window_->GetChecked());
  // ShowChecked() must emit none of the three signals. Otherwise showing a state from the program
  // would look like a click and could start the handler again.
  QCOMPARE(toggled.count() + clicked.count() + state.count(), 0);
  QVERIFY(seen_by_handler.empty());

  // Near the left edge, on the check indicator itself. This click turns the box on and the Space
  // key below turns it off, hence true and then false.
  QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(6, box->height() / 2));
  box->setFocus();
  QTest::keyClick(box, Qt::Key_Space);
  QCOMPARE(seen_by_handler, (std::vector<bool>{true, false}));
}

void TstQtWindow::usersList() {
  auto* list = Child<QListWidget>("lbUsers");
  ShowActive();
  QCOMPARE(window_->SelectedUser(), -1);
  // AddUser() returns the row of the new entry, counted from 0. Callers can use it as the index
  // for SetUserMark() and SelectUser(), which works because the list is not sorted.
  QCOMPARE(window_->AddUser("zed"), 0);
  QCOMPARE(window_->AddUser("amy"), 1);
  QCOMPARE(window_->AddUser("bob"), 2);
  QCOMPARE(list->item(0)->text(), QStringLiteral("zed"));  // kept in the order added
  QCOMPARE(window_->SelectedUser(), -1);

  const auto click_row = [&](int row, Qt::KeyboardModifiers mods) {
    // Rows are drawn in the list's viewport, and visualItemRect() gives their place in its
    // coordinates, so the click goes there and not to the list itself.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, mods,
                      list->visualItemRect(list->item(row)).center());
  };
  click_row(1, {});
  QCOMPARE(window_->SelectedUser(), 1);
  // In a list that allows several selected rows, a click with Ctrl would add row 2 to row 1.
  click_row(2, Qt::ControlModifier);  // one row at a time
  QCOMPARE(list->selectedItems().size(), 1);
  QCOMPARE(window_->SelectedUser(), 2);
  QCOMPARE(list->visualItemRect(list->item(1)).height(), 13);

  // Selected by the program, as a click does: that one row alone.
  window_->SelectUser(0);
  QCOMPARE(window_->SelectedUser(), 0);
  QCOMPARE(list->selectedItems(), QList<QListWidgetItem*>{list->item(0)});

  // Clearing drops the selection as well, and numbering starts at 0 again; a user added afterwards
  // must not come up selected.
  window_->ClearUsers();
  QCOMPARE(list->count(), 0);
  QCOMPARE(window_->SelectedUser(), -1);
  QCOMPARE(window_->AddUser("amy"), 0);
  QCOMPARE(window_->SelectedUser(), -1);
}

void TstQtWindow::privateUserShowsALockAndItsSafetyCode() {
  auto* list = Child<QListWidget>("lbUsers");
  ShowActive();
  const QRect geometry = list->geometry();
  QCOMPARE(window_->AddUser("amy"), 0);
  QCOMPARE(window_->AddUser("bob"), 1);
  const QRect plain_row = list->visualItemRect(list->item(1));
  // The pointer is used through all marks, so SetUserMark() has to change the row in place and not
  // replace it.
  QListWidgetItem* bob = list->item(1);
  const QImage shown_plain = list->viewport()->grab(list->visualItemRect(list->item(0))).toImage();

  // Each mark its own drawn icon, the code in the tooltip with what the mark means.
  const struct {
    EUserMark mark;
    const char* says;
  } marks[] = {
      {EUserMark::Private, "Not compared yet"},
      {EUserMark::Verified, "you compared this code"},
      {EUserMark::Changed, "identity key is not the one first"},
  };
  QList<QImage> icons;
  for (const auto& m : marks) {
    window_->SetUserMark(1, m.mark, "12345 67890 12345 67890 00042");
    QCOMPARE(bob->text(), QStringLiteral("bob"));
    QVERIFY(bob->toolTip().contains(QStringLiteral("12345 67890 12345 67890 00042")));
    QVERIFY2(bob->toolTip().contains(QString::fromLatin1(m.says)), qPrintable(bob->toolTip()));
    const QImage icon = bob->icon().pixmap(list->iconSize()).toImage();
    QCOMPARE(icon.size(), QSize(11, 11));
    int opaque = 0;
    // Counts pixels that are more than half opaque. More than 30 of the 121 are required, so an
    // empty or nearly transparent icon does not pass.
    for (int y = 0; y < icon.height(); ++y)
      for (int x = 0; x < icon.width(); ++x) opaque += qAlpha(icon.pixel(x, y)) > 128 ? 1 : 0;
    QVERIFY(opaque > 30);
    // Each icon is compared with those before it, so in the end all three are known to differ.
    QVERIFY(!icons.contains(icon));
    icons.append(icon);
    // The row keeps its height, the list its layout, and the image drawn shows the mark.
    QCOMPARE(list->visualItemRect(bob), plain_row);
    QCOMPARE(list->geometry(), geometry);
    QVERIFY(list->viewport()->grab(list->visualItemRect(bob)).toImage() != shown_plain);
  }
  // The marks went to row 1; row 0 must have neither icon nor tooltip.
  QVERIFY(list->item(0)->icon().isNull());
  QVERIFY(list->item(0)->toolTip().isEmpty());

  // Going back to Plain takes away both, or a user without private chat would keep showing a lock.
  window_->SetUserMark(1, EUserMark::Plain, "");
  QVERIFY(bob->icon().isNull());
  QVERIFY(bob->toolTip().isEmpty());
  window_->SetUserMark(7, EUserMark::Private, "no such row");  // nothing to mark, nothing happens
  QCOMPARE(list->count(), 2);
}

// The menu of a row offers what fits its mark and hands the row to the handler; a plain row has
// none.
void TstQtWindow::userMenuMarksVerifiedOrTakesTheMarkBack() {
  ShowActive();
  QCOMPARE(window_->AddUser("amy"), 0);
  QCOMPARE(window_->AddUser("bob"), 1);
  std::vector<std::pair<int, bool>> asked;
  // Keeps the calls themselves and not just a count, so the comparison below covers the row, the
  // direction and that there was exactly one call.
  window_->OnMarkVerified = [&asked](int row, bool verified) { asked.emplace_back(row, verified); };
  // Null stands for no menu, both for a plain row and for a row that does not exist, so callers
  // must check before they use the result.
  QVERIFY(!window_->UserMenu(0));
  QVERIFY(!window_->UserMenu(5));
  const struct {
    EUserMark mark;
    const char* action;
    bool verified;
  } cases[] = {
      {EUserMark::Private, "Mark as verified (codes compared)", true},
      {EUserMark::Changed, "Mark as verified (codes compared)", true},
      {EUserMark::Verified, "Remove the verified mark", false},
  };
  for (const auto& c : cases) {
    window_->SetUserMark(1, c.mark, "12345 67890 12345 67890 00042");
    const std::unique_ptr<QMenu> menu = window_->UserMenu(1);
    QVERIFY(menu);
    QCOMPARE(menu->actions().size(), 1);
    QCOMPARE(menu->actions().front()->text(), QString::fromLatin1(c.action));
    asked.clear();
    menu->actions().front()->trigger();
    QCOMPARE(asked, (std::vector<std::pair<int, bool>>{{1, c.verified}}));
  }
}

void TstQtWindow::warningBox() {
  ShowActive();
  TBoxSeen seen;
  // Has to come before WarningBox(), which does not return until the box is closed.
  RecordAndCloseBox(seen);
  window_->WarningBox("Select a user first", "Warning");
  QVERIFY(seen.shown);
  QCOMPARE(seen.title, QStringLiteral("Warning"));
  QCOMPARE(seen.text, QStringLiteral("Select a user first"));
  QCOMPARE(seen.icon, QMessageBox::Warning);
  QCOMPARE(seen.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
  QCOMPARE(seen.owner, window_.get());
  // Compares the faces really used, so a substitute font in the box would show even if both asked
  // for the same name.
  QCOMPARE(QFontInfo(seen.font).family(), QFontInfo(window_->font()).family());
  QCOMPARE(seen.font.pointSize(), window_->font().pointSize());
}

// A short text under a longer caption ("Select User !!" under "Select User") sized the box to
// the text, and the window manager cut the caption short: the box leaves the caption its room.
// Tooltips are drawn in the window's face too.
void TstQtWindow::boxesAndTooltipsInTheWindowFaceWithTheirCaptionWhole() {
  ShowActive();
  // The message is two letters in both cases, so the caption alone has to set the width, for a
  // short caption as well as a long one.
  for (const char* caption : {"Select User", "A caption much longer than its text, for once"}) {
    TBoxSeen seen;
    RecordAndCloseBox(seen);
    window_->WarningBox("Hi", caption);
    QVERIFY(seen.shown);
    QVERIFY2(seen.width >= CaptionRoom(QString::fromLatin1(caption), *window_),
             qPrintable(QStringLiteral("%1: %2 px, the caption needs %3 px")
                            .arg(QString::fromLatin1(caption))
                            .arg(seen.width)
                            .arg(CaptionRoom(QString::fromLatin1(caption), *window_))));
  }
  QCOMPARE(QFontInfo(QToolTip::font()).family(), QFontInfo(window_->font()).family());
}

// Creates the QApplication the widgets need, then runs the private slots in the order declared,
// with init() and cleanup() around each test.
QTEST_MAIN(TstQtWindow)
#include "tst_qtwindow.moc"
