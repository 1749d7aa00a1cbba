/*
 * Builds each log line in memory, with its timestamp in front, and writes it to standard error.
 * Error numbers become text through SocketErrorDescription, with strerror as the fallback when
 * that yields nothing.
 */
#include "Log.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "SocketError.h"

namespace {

std::string Timestamp() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t secs = system_clock::to_time_t(now);
  // The milliseconds within the current second: 5123 ms since the epoch gives 123. They come from
  // the same reading of the clock as secs, so the two parts agree.
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

}  // namespace

void LogEvent(std::string_view text) {
  std::string line = Timestamp();
  line += ' ';
  line += text;
  line += '\n';
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    // A signal that arrives before anything is written is no error; the same bytes are tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere left to report it
    done += static_cast<std::size_t>(n);
  }
}

std::string ErrnoText(int err) {
  const std::string text = SocketErrorDescription(err);
  return text.empty() ? std::strerror(err) : text;
}
