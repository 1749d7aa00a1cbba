/*
 * Stamps lines in UTC and passes them to one process-wide sink, created on first use and reached
 * under its mutex. LogEvent queues a line and, unless batching is on, writes at once. In batched
 * mode the caller has to call DrainLog, and LogPending tells whether lines still wait for the
 * output.
 */
#include "Log.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "LogSink.h"
#include "SocketError.h"

namespace {

std::string Timestamp() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t secs = system_clock::to_time_t(now);
  // Taken from the same clock reading as the seconds, so the two parts match: 5.123 s gives second
  // 5 and 123.
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

struct TSharedSink {
  std::mutex lock;
  bool batched = false;
  std::unique_ptr<TLogSink> sink = OpenStandardErrorSink();
  // Whatever is still queued when the program ends gets its chance.
  ~TSharedSink() { sink->Flush(kLogExitFlushLimit); }
};

TSharedSink& Shared() {
  static TSharedSink shared;
  return shared;
}

}  // namespace

void LogEvent(std::string_view text) {
  // Stamped before the lock is taken, so lines from two threads can appear slightly out of time
  // order.
  const std::string stamp = Timestamp();
  TSharedSink& s = Shared();
  const std::lock_guard hold(s.lock);
  s.sink->Add(stamp, text, !s.batched);
}

void SetLogBatched(bool on) {
  TSharedSink& s = Shared();
  const std::lock_guard hold(s.lock);
  s.batched = on;
  // Lines queued during batching go out now rather than waiting for the next event.
  if (!on) s.sink->Drain();
}

void DrainLog() {
  TSharedSink& s = Shared();
  const std::lock_guard hold(s.lock);
  s.sink->Drain();
}

bool LogPending() {
  TSharedSink& s = Shared();
  const std::lock_guard hold(s.lock);
  return s.sink->Pending();
}

std::string ErrnoText(int err) {
  const std::string text = SocketErrorDescription(err);
  return text.empty() ? std::strerror(err) : text;
}
