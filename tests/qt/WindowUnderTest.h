// The real window wired to the client logic, built as main() builds them on the test thread
// (which is therefore the UI thread), with 127.0.0.1 as the machine's only address, and shown.
// The members are torn down in reverse order: form first.
#pragma once

#include <string>
#include <vector>

#include "FormWiring.h"
#include "QtMainWindow.h"
#include "QtWakeUp.h"
#include "UiQueue.h"
#include "uNATClient.h"

struct TWindowUnderTest {
  TWindowUnderTest() {
    WireForm(window, form, wake_up);
    window.show();
  }

  TUiQueue queue;
  TQtWakeUp wake_up{queue};
  TQtMainWindow window;
  TFrmP2PClient form{window, queue, [] { return std::vector<std::string>{"127.0.0.1"}; }};
};
