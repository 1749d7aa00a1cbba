// Texts of the error box shown for a failure that escapes a handler.
#pragma once

#include <string>

// The message, with "." appended when its last byte is above '.'.
std::string ErrorBoxText(const std::string& message);
// The program file's name without directory and without everything from its first ".",
// every character after the first in lower case.
std::string ApplicationTitle(const std::string& program_path);
