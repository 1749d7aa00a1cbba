#include "FakeWindow.h"

std::string TFakeWindow::GetText(TEditId edit) const {
  const auto it = texts.find(edit);
  return it == texts.end() ? std::string() : it->second;
}

void TFakeWindow::AppendLine(TLogId log, const std::string& text) {
  // Like the real log: the shown line ends at a NUL.
  Log(log).push_back(text.substr(0, text.find('\0')));
}
