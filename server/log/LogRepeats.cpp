/*
 * Supplies the repeat log with the current time and passes the lines it returns to the event log.
 */
#include "LogRepeats.h"

#include "Log.h"

void TLogRepeats::Log(std::string_view kind, const std::string& text) {
  if (const auto line = repeats_.Add(kind, text, TClock::now())) LogEvent(*line);
}

void TLogRepeats::LogSummaries(TClock::time_point now, bool all) {
  for (const std::string& line : repeats_.TakeSummaries(now, all)) LogEvent(line);
}
