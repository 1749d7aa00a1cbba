// The server's pure bounds against hostile clients: the log output that never waits, summed
// log lines, and the schedule of resent command 16.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "LogSink.h"
#include "OpenUdpRetry.h"
#include "RepeatLog.h"
#include "SummedLog.h"

namespace {

using namespace std::chrono_literals;
using TTimePoint = std::chrono::steady_clock::time_point;
// The log and retry tests pass times built from this point, never the real clock, so minutes of
// schedule run without waiting.
const TTimePoint kT0{std::chrono::hours(1)};

// Reads whatever fd holds now (it must be non-blocking).
std::string ReadAvailable(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // An empty pipe or socket gives -1 and a closed one 0; both end the loop. On a blocking
    // descriptor this read would hang once the data ran out.
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Counts line ends, so an unfinished last line does not count.
std::size_t Lines(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A connected pair of descriptors as the log output could be: [0] read end, [1] write end.
struct TOutput {
  const char* what;
  TLogSink::EMode mode;
  // Set on the descriptor before the sink gets it, and expected unchanged after the flood.
  bool nonblocking_write_end;
  bool socket;
};

TEST(LogSinkTest, OutputNobodyReadsNeverBlocksAndDroppedLinesAreCountedInOrder) {
  // Each line takes 93 bytes ("T ", 90 characters, line end), so 2000 lines make 186,000 bytes,
  // far more than a 4096-byte pipe and this capacity hold together.
  constexpr std::size_t kCapacity = 4096;
  constexpr int kLines = 2000;
  const std::string text(90, 'x');
  const TOutput outputs[] = {
      {"own non-blocking pipe", TLogSink::EMode::Write, true, false},
      {"shared blocking pipe", TLogSink::EMode::Poll, false, false},
      {"blocking socket", TLogSink::EMode::Socket, false, true},
  };
  for (const TOutput& o : outputs) {
    SCOPED_TRACE(o.what);
    int fds[2];
    if (o.socket)
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    else
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    TFd reader(fds[0]);
    TFd writer(fds[1]);
    // The pipe is shrunk so that it fills early; F_SETPIPE_SZ applies to pipes only, so the socket
    // case keeps its default buffer.
    if (!o.socket) ::fcntl(writer.Get(), F_SETPIPE_SZ, 4096);
    if (o.nonblocking_write_end) ::fcntl(writer.Get(), F_SETFL, O_NONBLOCK);
    ::fcntl(reader.Get(), F_SETFL, O_NONBLOCK);

    TLogSink sink(writer.Get(), o.mode, TFd(), kCapacity);
    for (int i = 0; i < kLines; ++i) sink.Add("T", text);  // returns: nothing waited
    EXPECT_TRUE(sink.Pending());
    EXPECT_GT(sink.DroppedTotal(), 0u);
    EXPECT_EQ(::fcntl(writer.Get(), F_GETFL) & O_NONBLOCK, o.nonblocking_write_end ? O_NONBLOCK : 0)
        << "the sink leaves the descriptor's flags alone";

    // The reader catches up: everything queued arrives, then the count of what was dropped,
    // then the next line.
    std::string got;
    // Reading first makes room for Drain to write into. The got.empty() test forces at least one
    // round, and the limit of 100 turns a sink that never empties into a failure instead of a
    // hang.
    for (int round = 0; round < 100 && (sink.Pending() || got.empty()); ++round) {
      got += ReadAvailable(reader.Get());
      sink.Drain();
    }
    // Fetches what the last Drain wrote after the last read in the loop.
    got += ReadAvailable(reader.Get());
    const std::size_t delivered = Lines(got);
    // Each added line was either delivered or counted as dropped. The notice about drops must not
    // be here yet, as it would count as one more line and make the sum 2001.
    EXPECT_EQ(delivered + sink.DroppedTotal(), static_cast<std::size_t>(kLines));
    // The next Add puts the notice out ahead of its own line, so the gap shows at the place where
    // it happened. The total is read after that and must still hold the full count.
    sink.Add("U", "after");
    got = ReadAvailable(reader.Get());
    EXPECT_EQ(got, "U " + std::to_string(sink.DroppedTotal()) +
                       " log line(s) dropped: the log output did not keep up\nU after\n");
  }
}

TEST(LogSinkTest, StandardErrorPipeKeepsItsFlagsAndNeverBlocksTheWriter) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  TFd reader(fds[0]);
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  // Keeps the real standard error so that the end of the test can put it back. Between the two
  // dup2 calls only EXPECT is used, because a failing ASSERT would return with standard error
  // still on the pipe.
  const TFd saved(::dup(STDERR_FILENO));
  ASSERT_TRUE(saved.Valid());
  ::dup2(fds[1], STDERR_FILENO);
  ::close(fds[1]);
  {
    // The inner scope destroys the sink while standard error is still the pipe, before the restore
    // below.
    const auto sink = OpenStandardErrorSink();
    // More than the default buffer and the pipe hold together.
    for (int i = 0; i < 4000; ++i) sink->Add("T", std::string(90, 'y'));
    EXPECT_EQ(::fcntl(STDERR_FILENO, F_GETFL) & O_NONBLOCK, 0)
        << "standard error's own description (shared with the parent) stays blocking";
    EXPECT_GT(sink->DroppedTotal(), 0u);
    ::fcntl(reader.Get(), F_SETFL, O_NONBLOCK);
    EXPECT_GT(Lines(ReadAvailable(reader.Get())), 0u);
  }
  ::dup2(saved.Get(), STDERR_FILENO);
}

TEST(RepeatLogTest, FloodOfOneKindGivesAFewFullLinesAndOneSumPerInterval) {
  constexpr auto kInterval = 5000ms;
  TRepeatLog log(kInterval);
  std::vector<std::string> lines;
  // Add returns the line when it is to be written out in full, and nothing when it was only
  // counted for the summary.
  auto add = [&](const std::string& kind, TTimePoint t) {
    if (auto line = log.Add(kind, kind + " event", t)) lines.push_back(*line);
  };
  for (int i = 0; i < 1000; ++i) add("junk", kT0 + std::chrono::milliseconds(i));
  add("other", kT0 + 999ms);
  // Of the 1000 junk events only the first kFullLinesPerInterval come back as lines; the one extra
  // is the single "other" event.
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(kFullLinesPerInterval + 1))
      << "another kind has a budget of its own";
  // The interval runs from the kind's first event at kT0, so one millisecond before its end
  // nothing is due yet.
  EXPECT_TRUE(log.TakeSummaries(kT0 + kInterval - 1ms).empty());
  EXPECT_EQ(log.NextSummary(), kT0 + kInterval);
  // One element only: "other" had its single event logged in full and has nothing left to sum up.
  EXPECT_EQ(log.TakeSummaries(kT0 + kInterval),
            std::vector<std::string>{"junk: " + std::to_string(1000 - kFullLinesPerInterval) +
                                     " more in 5000 ms, not logged one by one"});
  EXPECT_EQ(log.NextSummary(), std::nullopt) << "a kind without counted lines needs no summary";

  lines.clear();
  add("junk", kT0 + kInterval + 1ms);
  EXPECT_EQ(lines.size(), 1u) << "a new interval starts with full lines again";
}

TEST(RepeatLogTest, MillionEventsOverAMinuteAreAllAccountedForInABoundedNumberOfLines) {
  constexpr auto kInterval = 5000ms;
  constexpr auto kRun = 60000ms;
  constexpr int kEvents = 1000000;
  TRepeatLog log(kInterval);
  std::vector<std::string> lines;
  for (int i = 0; i < kEvents; ++i) {
    // 60,000,000 microseconds over a million events puts one every 60 microseconds, the last at
    // 59.99994 s. An event count that does not divide the run evenly would shorten it through the
    // integer division.
    const TTimePoint t = kT0 + std::chrono::microseconds(i * (kRun.count() * 1000 / kEvents));
    if (auto line = log.Add("junk", "junk", t)) lines.push_back(*line);
    for (auto& s : log.TakeSummaries(t)) lines.push_back(s);
  }
  // The last interval may still be open here; the true argument asks for its sum anyway, without
  // which the total below would fall short.
  for (auto& s : log.TakeSummaries(kT0 + kRun, true)) lines.push_back(s);  // at exit
  // 60000 / 5000 + 1 = 13 intervals, one more than fit exactly, each allowed its full lines and
  // one summary.
  const std::size_t intervals = kRun / kInterval + 1;
  EXPECT_LE(lines.size(), intervals * (kFullLinesPerInterval + 1));
  // A plain "junk" line stands for one event, while "junk: N more in ..." stands for N, the number
  // parsed right after the colon.
  long long accounted = 0;
  for (const std::string& l : lines)
    accounted += l == "junk" ? 1 : std::stoll(l.substr(l.find(": ") + 2));
  EXPECT_EQ(accounted, kEvents);
}

TEST(SummedLogTest, EventsOfAKindMakeOneLinePerIntervalNamingTheUsersWithTheMost) {
  constexpr auto kInterval = 5000ms;
  TSummedLog log(kInterval);
  // 1,000 learned mappings from 50 users, the busiest named; another kind has its own line.
  for (int i = 0; i < 1000; ++i)
    log.Add("mappings learned", "u" + std::to_string(i % 50), kT0 + std::chrono::milliseconds(i));
  // Together with the loop above this gives 1000 + 30 = 1030 events from 51 users: 20 for each
  // numbered user and 30 for busy.
  for (int i = 0; i < 30; ++i) log.Add("mappings learned", "busy", kT0 + 2s);
  // The last argument adds seven events in one call. This kind's interval starts at its own first
  // event, so it ends at 3 s + 5 s = 8 s.
  log.Add("datagrams over the rate", "busy", kT0 + 3s, 7);
  EXPECT_TRUE(log.TakeSummaries("relay: ", kT0 + kInterval - 1ms).empty());
  EXPECT_EQ(log.NextSummary(), kT0 + kInterval);
  const auto lines = log.TakeSummaries("relay: ", kT0 + kInterval);
  ASSERT_EQ(lines.size(), 1u) << "the other kind's interval started later";
  // The expected text depends on this value: 51 users less the 3 named leaves "48 other user(s)".
  static_assert(kUsersNamedPerSummary == 3);
  EXPECT_EQ(lines[0],
            "relay: 1030 mappings learned in 5000 ms: \"busy\" 30, \"u0\" 20, \"u1\" 20 and 48 "
            "other user(s)");
  EXPECT_EQ(log.TakeSummaries("relay: ", kT0 + 3s + kInterval),
            std::vector<std::string>{"relay: 7 datagrams over the rate in 5000 ms: \"busy\" 7"});
  EXPECT_EQ(log.NextSummary(), std::nullopt);
}

TEST(OpenUdpRetryTest, ResendsWithDoublingDelaysThenStops) {
  TOpenUdpRetry retry(2000ms);
  retry.Start(16, kT0);
  retry.Start(17, kT0 + 1ms);
  const std::vector<TConnId> just16{16};
  std::vector<std::pair<std::chrono::milliseconds, std::vector<TConnId>>> seen;
  // Step through time; record when each connection comes due.
  for (auto t = 0ms; t <= 60000ms; t += 1ms) {
    auto due = retry.TakeDue(kT0 + t);
    if (!due.empty()) seen.emplace_back(t, due);
    // Comes after TakeDue in the same step, so the resend at 2001 ms is still recorded; without
    // Forget, 17 would come due again at 6001 ms.
    if (t == 2001ms) retry.Forget(17);  // 17 registered or left after its first resend
  }
  // The waits are 2, 4 and 8 s, each counted from the resend before it: 2, 2 + 4 = 6 and 6 + 8 =
  // 14 s.
  const std::vector<std::pair<std::chrono::milliseconds, std::vector<TConnId>>> expected = {
      {2000ms, {16}}, {2001ms, {17}}, {6000ms, {16}}, {14000ms, {16}}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(retry.NextDue(), std::nullopt);
  EXPECT_EQ(kOpenUdpResends, 3) << "the schedule above is for three resends";
}

}  // namespace
