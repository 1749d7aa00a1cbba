// p2p-client: the chat client's program entry. It answers --help and --version without a display;
// everything else is set in the window.
#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "DataFolder.h"
#include "ErrorText.h"
#include "FormWiring.h"
#include "HandlerGuard.h"
#include "QtMainWindow.h"
#include "QtWakeUp.h"
#include "UiQueue.h"
#include "uNATClient.h"

int main(int argc, char* argv[]) {
  const std::vector<std::string> args(argv + (argc > 0), argv + argc);
  if (const auto answer = AnswerCommandLine(args, P2P_VERSION)) {
    std::fputs(answer->text.c_str(), stdout);
    return answer->exit_code;
  }
  QApplication app(argc, argv);
  QApplication::setWindowIcon(TQtMainWindow::ProgramIcon());
  // Ties the window to its desktop entry (taskbar grouping, the entry's icon on Wayland).
  QGuiApplication::setDesktopFileName(QStringLiteral(P2P_APP_ID));
  SetErrorBoxCaption(ApplicationTitle(argc > 0 ? argv[0] : ""));

  TUiQueue queue;  // constructed here: this thread is the UI thread
  TQtWakeUp wake_up(queue);

  // Destroyed in reverse order after the event loop: the form first (it closes the queue,
  // the UDP endpoint and the TCP connection without a word), then the window.
  TQtMainWindow window;
  // Without any folder (no HOME) the identity lasts the run alone.
  TClientFiles files;
  files.folder = DataDirOption(args).value_or(
      ClientDataFolder([](const char* name) { return std::getenv(name); }));
  TFrmP2PClient form(window, queue, {}, {}, std::move(files));
  WireForm(window, form, wake_up);

  RunGuarded(&window, [&form] { form.FormCreate(); });
  window.show();
  window.FocusUserID();
  app.exec();
  return 0;
}
