// Datagrams to screen, offscreen: N datagrams from a listed peer until the last line is in
// the peer log, through the real window (TQtMainWindow with the real TFrmP2PClient, logged in
// to a stand-in server that lists the peer), against a bare Qt loop that reads the same
// datagrams with a socket notifier and appends the same lines to a QPlainTextEdit of the same
// size, font and scroll bars, one datagram per wake-up. The sender keeps at most kInFlight lines
// unshown, so the kernel drops nothing and both sides run at the rate they can show.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSocketNotifier>
#include <QTextBlock>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "ChildProcess.h"
#include "FormWiring.h"
#include "Loopback.h"
#include "QtMainWindow.h"
#include "QtWakeUp.h"
#include "SetServer.h"
#include "UiQueue.h"
#include "WindowFont.h"
#include "uNATClient.h"

namespace {

// Small enough that the client's socket buffer (about 200 KiB) never overflows.
constexpr int kInFlight = 64;
// A run that has not shown every line by then has lost datagrams: it fails instead of hanging.
constexpr int kDeadlineMs = 60000;

std::string Line(int k) {
  char b[64];
  std::snprintf(b, sizeof b, "peer Send Message : line %06d of the flood", k);
  return b;
}

// Runs the Qt event loop until done() or the deadline; false on time-out.
template <class F>
bool PumpUntil(F done, int deadline_ms) {
  QElapsedTimer t;
  t.start();
  while (!done()) {
    if (t.elapsed() > deadline_ms) return false;
    QApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  }
  return true;
}

// Sends count lines from fd to port, never more than kInFlight ahead of shown.
void Flood(int fd, int port, int count, const std::atomic<int>& shown,
           const std::atomic<bool>& stop) {
  const sockaddr_in to = Loopback(port);
  for (int k = 1; k <= count && !stop; ++k) {
    while (k - shown.load() > kInFlight && !stop)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    const std::string line = Line(k);
    ::sendto(fd, line.data(), line.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
}

// One batch: flood, pump until count lines are shown, paint the log once more.
void RunBatch(benchmark::State& state, int fd, int port, int count, std::atomic<int>& shown,
              QPlainTextEdit& log) {
  std::atomic<bool> stop{false};
  std::thread sender(Flood, fd, port, count, std::cref(shown), std::cref(stop));
  const bool ok = PumpUntil([&] { return shown.load() >= count; }, kDeadlineMs);
  stop = true;
  sender.join();
  log.viewport()->repaint();
  if (!ok) state.SkipWithError("not every line was shown within 60 s (datagrams lost?)");
}

void BM_ScreenRealWindow(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  TUiQueue queue;
  TQtWakeUp wake_up(queue);
  TQtMainWindow window;
  TFrmP2PClient form(window, queue, [] { return std::vector<std::string>{"127.0.0.1"}; });
  WireForm(window, form, wake_up);
  form.FormCreate();
  window.show();

  int peer_port = 0;
  TFd peer = BoundUdpSocket(peer_port);
  TSetServer server;
  form.TCPClient().Port = server.Port();
  form.UDPServer().DefaultPort = FreeLoopbackPort(SOCK_DGRAM);
  window.findChild<QLineEdit*>(QStringLiteral("edUserID"))->setText(QStringLiteral("bench"));
  form.SetTCPActive(true);
  if (!server.AcceptLogin()) return state.SkipWithError("the window did not log in");
  server.SendFrame(CMD_CONN_INFO_SET, BuildSet(1, "127.0.0.1", peer_port, "peer"));
  if (!PumpUntil([&] { return form.UDPServer().LocalPort() != 0 && form.Peers()[0].Punched; },
                 5000))
    return state.SkipWithError("the window did not list the peer");

  auto* log = window.findChild<QPlainTextEdit*>(QStringLiteral("mmoUDPMsg"));
  std::atomic<int> shown{0};
  // The real log adds text + line break: k lines make k + 1 blocks.
  QObject::connect(log, &QPlainTextEdit::blockCountChanged,
                   [&shown](int blocks) { shown.store(blocks - 1); });
  for (auto _ : state) {
    RunBatch(state, peer.Get(), form.UDPServer().LocalPort(), count, shown, *log);
    state.PauseTiming();
    const QString last = log->document()->lastBlock().previous().text();
    if (last != QString::fromStdString(Line(count)))
      state.SkipWithError("the last line shown is not the last line sent");
    form.BtnRecvMsgDelClick();
    shown = 0;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * count);
}

// The bare loop: the same widget type, size, font and scroll bars; appendPlainText per datagram.
void BM_ScreenBareLoop(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  QWidget window;
  window.setFixedSize(648, 408);
  window.setFont(QFont(QStringLiteral("Tahoma"), 8));
  auto* log = new QPlainTextEdit(&window);
  log->setGeometry(8, 210, 524, 161);
  log->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  log->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  log->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  window.show();

  int port = 0;
  TFd sock = BoundUdpSocket(port);
  int peer_port = 0;
  TFd peer = BoundUdpSocket(peer_port);
  std::atomic<int> shown{0};
  QSocketNotifier notifier(sock.Get(), QSocketNotifier::Read);
  QObject::connect(&notifier, &QSocketNotifier::activated, [&] {
    // One datagram per wake-up, like the real window's one hand-off per datagram; the
    // notifier fires again while more are queued.
    char buf[8192];
    const ssize_t n = ::recv(sock.Get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) return;
    log->appendPlainText(QString::fromUtf8(buf, static_cast<int>(n)));
    shown.fetch_add(1);
  });
  for (auto _ : state) {
    RunBatch(state, peer.Get(), port, count, shown, *log);
    state.PauseTiming();
    if (log->document()->lastBlock().text() != QString::fromStdString(Line(count)))
      state.SkipWithError("the last line shown is not the last line sent");
    log->clear();
    shown = 0;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * count);
}

BENCHMARK(BM_ScreenRealWindow)
    ->Arg(2000)
    ->Iterations(1)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScreenBareLoop)
    ->Arg(2000)
    ->Iterations(1)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  benchmark::Initialize(&argc, argv);
  QApplication app(argc, argv);
  EnsureWindowFont();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
