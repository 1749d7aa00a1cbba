/*
 * Shapes an error box's message and title by simple byte rules: "Failed" gains a period, "Failed!"
 * doesn't.
 */
#include "ErrorText.h"

#include <cctype>

std::string ErrorBoxText(const std::string& message) {
  if (!message.empty() && static_cast<unsigned char>(message.back()) > '.') return message + ".";
  return message;
}

std::string ApplicationTitle(const std::string& program_path) {
  // Without a slash, npos + 1 wraps to 0 and the whole path is kept.
  std::string name = program_path.substr(program_path.find_last_of('/') + 1);
  name = name.substr(0, name.find('.'));
  for (std::size_t i = 1; i < name.size(); ++i)
    name[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
  return name;
}
