// The server's event log: one line per event on standard error, each with a UTC timestamp,
// e.g. "2024-05-01T12:00:00.123Z login "alice" from 203.0.113.7:50123".
#pragma once

#include <string>
#include <string_view>

// Writes the whole line with one write() (continued only after a partial write), so lines
// from several processes sharing a log file do not interleave.
void LogEvent(std::string_view text);

// An errno value as text for a log line.
std::string ErrnoText(int err);
