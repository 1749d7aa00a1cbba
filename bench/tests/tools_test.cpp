// The measuring helpers of the burst and flood programs: a wrong CPU time or counter would put
// wrong figures in the reports.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <vector>

#include "Fd.h"
#include "Loopback.h"
#include "NetStat.h"
#include "ProcessCpu.h"

namespace {

double ProcessClock() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

TEST(ProcessCpu, AgreesWithTheProcessClock) {
  const double clock_before = ProcessClock();
  const double before = ProcessCpuSeconds(::getpid());
  ASSERT_GE(before, 0);
  volatile unsigned sink = 0;
  while (ProcessClock() - clock_before < 0.1) sink = sink + 1;
  const double spent = ProcessClock() - clock_before;
  // The scheduler's count of a running thread may lag by one tick (at most 10 ms).
  EXPECT_NEAR(ProcessCpuSeconds(::getpid()) - before, spent, 0.02);
}

TEST(ProcessCpu, NegativeForAProcessThatIsNotThere) {
  // Above any pid_max the kernel allows (2^22).
  EXPECT_LT(ProcessCpuSeconds(5'000'000), 0);
}

TEST(NetStat, CountsTheListenOverflowsOfAFullQueue) {
  const auto before = ReadTcpExt();
  ASSERT_TRUE(before.count("ListenOverflows"));
  // A listener that never accepts, with the shortest queue: the connects past it overflow.
  TFd listener = OpenSocket(SOCK_STREAM);
  const int port = BindLoopback(listener.Get());
  ASSERT_NE(port, 0);
  ASSERT_EQ(::listen(listener.Get(), 0), 0);
  std::vector<TFd> clients;
  const sockaddr_in to = Loopback(port);
  for (int i = 0; i < 8; ++i) {
    clients.push_back(OpenSocket(SOCK_STREAM | SOCK_NONBLOCK));
    ::connect(clients.back().Get(), reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  const auto after = ReadTcpExt();
  ASSERT_TRUE(after.count("ListenOverflows"));
  EXPECT_GE(after.at("ListenOverflows") - before.at("ListenOverflows"), 1);
}

}  // namespace
