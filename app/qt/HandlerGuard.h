// Every handler the event loop runs is entered through RunGuarded, so that no exception
// crosses the Qt event loop: a failure is shown in the error box and the loop goes on.
#pragma once

#include <functional>
#include <string>

class QWidget;

// The error box's caption; set once at start-up from the program's path.
void SetErrorBoxCaption(const std::string& caption);
const std::string& ErrorBoxCaption();

// Runs fn. A failure that leaves it is shown in a modal error box owned by owner (the message
// with ErrorBoxText's rule, an error icon, one OK button); the rest of fn does not run.
void RunGuarded(QWidget* owner, const std::function<void()>& fn) noexcept;
