#include "HandlerGuard.h"

#include <exception>

#include "ErrorText.h"
#include "MessageBox.h"
#include "TextCodec.h"

namespace {

std::string& Caption() {
  static std::string caption;
  return caption;
}

void ShowErrorBox(QWidget* owner, const std::string& message) {
  ShowBox(owner, QMessageBox::Critical, FromLocalBytes(ErrorBoxCaption()),
          FromLocalBytes(ErrorBoxText(message)));
}

}  // namespace

void SetErrorBoxCaption(const std::string& caption) {
  Caption() = caption;
}

const std::string& ErrorBoxCaption() {
  return Caption();
}

void RunGuarded(QWidget* owner, const std::function<void()>& fn) noexcept {
  try {
    std::string message;
    try {
      fn();
      return;
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
      message = "Unknown exception";
    }
    // Shown after the handler's catch has ended, so the modal loop does not run inside it.
    ShowErrorBox(owner, message);
  } catch (...) {
    // Nothing may reach the event loop, not even a box that could not be shown.
  }
}
