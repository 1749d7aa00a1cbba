// p2p-bench-bare-window: the reference of the start-up figure. A bare Qt program with the same
// controls as the client's window at the same places, in the same font, and nothing else: no
// network, no hand-off, no handlers. Like the client it loads the Tahoma-compatible face that
// fonts-wine installs when the system has no Tahoma, so both lay out the same glyphs.
#include <QApplication>
#include <QCheckBox>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QWidget>

namespace {

template <typename T>
T* Place(QWidget* parent, int left, int top, int width, int height) {
  T* w = new T(parent);
  w->setGeometry(left, top, width, height);
  return w;
}

void Label(QWidget* parent, const char* text, int left, int top, int width) {
  Place<QLabel>(parent, left, top, width, 13)->setText(QString::fromLatin1(text));
}

void Button(QWidget* parent, const char* text, int left) {
  Place<QPushButton>(parent, left, 377, 75, 25)->setText(QString::fromLatin1(text));
}

void Log(QWidget* parent, int left, int top, int width, int height) {
  auto* log = Place<QPlainTextEdit>(parent, left, top, width, height);
  log->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  log->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
}

}  // namespace

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  if (!QFontDatabase::families().contains(QStringLiteral("Tahoma"))) {
    QFontDatabase::addApplicationFont(QStringLiteral("/usr/share/wine/fonts/tahoma.ttf"));
    QFontDatabase::addApplicationFont(QStringLiteral("/usr/share/wine/fonts/tahomabd.ttf"));
  }
  QWidget window;
  window.setWindowTitle(QStringLiteral("P2P Client"));
  window.setFont(QFont(QStringLiteral("Tahoma"), 8));
  window.setFixedSize(648, 408);
  Label(&window, "UserID", 8, 14, 33);
  Label(&window, "Server Host", 183, 14, 57);
  Label(&window, "Connected Users", 544, 17, 82);
  Place<QCheckBox>(&window, 392, 11, 97, 17)->setText(QStringLiteral("TCPClient Active"));
  Place<QLineEdit>(&window, 246, 9, 129, 21);
  Log(&window, 8, 36, 521, 159);
  Button(&window, "Msg Delete", 8);
  Log(&window, 8, 210, 524, 161);
  Button(&window, "SendAllMsg", 484);
  Place<QLineEdit>(&window, 47, 9, 97, 21)->setFocus();
  Place<QListWidget>(&window, 535, 36, 105, 335);
  Place<QLineEdit>(&window, 112, 379, 366, 21);
  Button(&window, "SendMsg", 565);
  window.show();
  return app.exec();
}
