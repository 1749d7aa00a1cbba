// Closing the window the way a desktop's close button does, on a real X server: the window
// manager sends the window a WM_DELETE_WINDOW client message. Closed 2 s into a connect to a
// host that drops SYNs, the program must end at once, not when the connect's limit runs out.
// The test starts its own Xvfb and runs on Qt's xcb platform; without Xvfb it says so and skips.
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTest>
#include <QWindow>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "ChildProcess.h"
#include "SynDropListener.h"
#include "WindowUnderTest.h"

namespace {

using namespace std::chrono_literals;

// Why the test cannot run here, or empty.
std::string g_skip;

// Starts Xvfb on a free display, sets `display` to its number and points DISPLAY at it; the
// reason when it cannot.
std::string StartXvfb(TChildProcess& xvfb, std::string& display) {
  std::string path;
  for (const char* p : {"/usr/bin/Xvfb", "/usr/local/bin/Xvfb"})
    if (::access(p, X_OK) == 0) path = p;
  if (path.empty()) return "Xvfb is not installed (scripts/install-deps installs the package xvfb)";
  // -displayfd 1: Xvfb picks a free display and writes its number on standard output.
  if (!xvfb.Start({path, "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1024x768x24"},
                  "/dev/null", true, SIGTERM))
    return "Xvfb could not be started";
  pollfd p{xvfb.StdoutFd(), POLLIN, 0};
  char c;
  while (::poll(&p, 1, 10000) > 0 && ::read(xvfb.StdoutFd(), &c, 1) == 1 && c != '\n') display += c;
  if (display.empty()) return "Xvfb gave no display number within 10 s";
  ::setenv("DISPLAY", (":" + display).c_str(), 1);
  return {};
}

// SIGTERM lets Xvfb remove its lock file and socket itself. If it had to be killed, or died,
// they are removed here, but only while the lock still names this Xvfb: another server may hold
// the display by now.
void StopXvfb(TChildProcess& xvfb, const std::string& display) {
  const pid_t pid = xvfb.Pid();
  xvfb.Stop(5s);
  if (display.empty()) return;
  const std::string lock = "/tmp/.X" + display + "-lock";
  if (std::atol(ReadFile(lock).c_str()) != static_cast<long>(pid)) return;  // its pid, as text
  ::unlink(("/tmp/.X11-unix/X" + display).c_str());
  ::unlink(lock.c_str());
}

// What a window manager does when the user clicks a window's close button.
bool SendDeleteWindow(xcb_window_t window) {
  xcb_connection_t* x = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(x)) return false;
  const auto atom = [x](const char* name) {
    const auto cookie = xcb_intern_atom(x, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(x, cookie, nullptr);
    const xcb_atom_t a = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(reply);
    return a;
  };
  xcb_client_message_event_t ev{};
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = window;
  ev.type = atom("WM_PROTOCOLS");
  ev.data.data32[0] = atom("WM_DELETE_WINDOW");
  ev.data.data32[1] = XCB_CURRENT_TIME;
  xcb_send_event(x, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
  const bool sent = xcb_flush(x) > 0;
  xcb_disconnect(x);
  return sent;
}

}  // namespace

class TstXcbClose : public QObject {
  Q_OBJECT

 private slots:
  void windowManagersCloseDuringAConnectEndsTheProgramAtOnce();
};

void TstXcbClose::windowManagersCloseDuringAConnectEndsTheProgramAtOnce() {
  if (!g_skip.empty()) QSKIP(g_skip.c_str());
  QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
  TWindowUnderTest ui;
  QVERIFY(QTest::qWaitForWindowExposed(&ui.window));
  TSynDropListener dead;
  ui.form.TCPClient().Port = dead.Port();
  ui.window.SetText(TEditId::UserId, "me");
  ui.window.SetText(TEditId::ServerHost, "127.0.0.1");

  // The program ends when its last window has closed (main's app.exec() returns then): here,
  // when the window is hidden.
  QElapsedTimer clock;
  qint64 ended_at = -1;
  connect(ui.window.windowHandle(), &QWindow::visibleChanged, this, [&](bool visible) {
    if (!visible) ended_at = clock.elapsed();
  });
  std::atomic<qint64> sent_at{-1};
  std::atomic<bool> closed{false};
  const auto window = static_cast<xcb_window_t>(ui.window.winId());
  clock.start();
  // Beside a heavy load on loopback the first message now and then did not reach the window,
  // so the close is sent again every 250 ms, as a user clicks again; the time counts from the
  // first. A close held back until the connect's limit still fails.
  std::thread wm([&] {
    std::this_thread::sleep_for(2s);
    for (int i = 0; i < 40 && !closed; ++i, std::this_thread::sleep_for(250ms))
      if (SendDeleteWindow(window) && sent_at < 0) sent_at = clock.elapsed();
  });
  struct TJoin {
    std::thread& t;
    std::atomic<bool>& closed;
    ~TJoin() {
      closed = true;
      t.join();
    }
  } join{wm, closed};

  QTest::mouseClick(ui.window.findChild<QCheckBox*>("chkTCPActive"), Qt::LeftButton);
  QTRY_VERIFY_WITH_TIMEOUT(ended_at >= 0, 15000);
  closed = true;
  QVERIFY(sent_at >= 0);
  const double seconds = static_cast<double>(ended_at - sent_at) / 1000;
  std::printf("closed %.3f s after the window manager's close\n", seconds);
  // The connect was aborted by the close, not ended by its 10 s limit.
  QVERIFY(ui.window.findChild<QPlainTextEdit*>("mmoTCPMsg")
              ->toPlainText()
              .contains(QStringLiteral("Interrupted system call.")));
  // Only a close held back until the connect's limit (8 s after it) trips this.
  QVERIFY2(seconds < 4.0, "the close waited for the connect");
}

int main(int argc, char** argv) {
  TChildProcess xvfb;
  std::string display;
  g_skip = StartXvfb(xvfb, display);
  // Without an X server the test still runs its skip, on the offscreen platform.
  ::setenv("QT_QPA_PLATFORM", g_skip.empty() ? "xcb" : "offscreen", 1);
  int failed = 0;
  {
    QApplication app(argc, argv);  // its connection to the server ends before the server
    TstXcbClose test;
    failed = QTest::qExec(&test, argc, argv);
  }
  StopXvfb(xvfb, display);
  return failed;
}

#include "tst_xcbclose.moc"
