// The server's event log: one line per event on standard error, each with a UTC timestamp,
// e.g. "2024-05-01T12:00:00.123Z login "alice" from 203.0.113.7:50123".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

// While lines wait for the output, the loop comes back this often to write them: a reader that
// catches up gets them within a tenth of a second, and a stalled one costs ten wake-ups a second.
inline constexpr std::chrono::milliseconds kLogRetryInterval{100};
// At exit (whatever way the program ends) the rest of the log gets this long: enough for any reader
// that reads at all, and a reader that does not cannot hold the exit.
inline constexpr std::chrono::milliseconds kLogExitFlushLimit{2000};

// Queues the line and writes what standard error takes now, never waiting for it (see
// LogSink.h); whole lines go out in one write where the output takes them, so lines from
// several processes sharing a log file do not interleave. Safe from any thread.
void LogEvent(std::string_view text);
// Writes what standard error takes now of the queued lines.
void DrainLog();
// While on, LogEvent only queues (writing at once only when a quarter of the buffer waits):
// an event loop that drains the log after every turn writes a turn's lines in one system
// call instead of one each (a burst of logins logs two lines per user).
void SetLogBatched(bool on);
bool LogPending();

// An errno value as text for a log line.
std::string ErrnoText(int err);
