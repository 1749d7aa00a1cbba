// Parsing and applying sets of K users: a command-17 frame written by a stand-in server, read
// by the real reader and applied by GetConnInfoSet (list, table, one hole punch per user to a
// sink socket on loopback), against a bare read of the same frame that splits the lines and
// sends one punch per user from a plain socket. Time per user shows whether it is linear.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <semaphore>
#include <string_view>
#include <thread>
#include <vector>

#include "BenchWindow.h"
#include "ChildProcess.h"
#include "SetServer.h"
#include "TcpPair.h"
#include "UiQueue.h"
#include "uNATClient.h"

namespace {

constexpr auto kDeadline = std::chrono::seconds(60);

void BM_ApplySet(benchmark::State& state) {
  const auto users = static_cast<std::size_t>(state.range(0));
  TUiQueue queue;
  TBenchWindow window;
  TFrmP2PClient form(window, queue, [] { return std::vector<std::string>{"127.0.0.1"}; });
  form.FormCreate();
  int sink_port = 0;
  const TFd sink = BoundUdpSocket(sink_port);  // never read: the kernel drops what overflows
  TSetServer server;
  form.TCPClient().Port = server.Port();
  form.UDPServer().DefaultPort = FreeLoopbackPort(SOCK_DGRAM);
  window.texts[TEditId::UserId] = "bench";
  window.texts[TEditId::ServerHost] = "127.0.0.1";
  form.SetTCPActive(true);
  if (!server.AcceptLogin()) return state.SkipWithError("the client did not log in");
  const std::string payload = BuildSet(users, "127.0.0.1", sink_port);

  for (auto _ : state) {
    server.SendFrame(CMD_CONN_INFO_SET, payload);
    // The reader hands over the frame only; when that hand-off has run, the set is applied.
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (queue.WaitAndRunPending(std::chrono::milliseconds(100)) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        state.SkipWithError("the set was not applied within 60 s");
        break;
      }
    }
  }
  state.counters["users_applied"] = window.users;
  state.counters["ns_per_user"] =
      benchmark::Counter(static_cast<double>(users) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  form.SetTCPActive(false);
}

// Reads one frame of the given payload size from fd.
bool ReadFrame(int fd, std::string& payload) {
  TRawHeader raw;
  std::size_t got = 0;
  while (got < raw.size()) {
    const ssize_t n = ::recv(fd, raw.data() + got, raw.size() - got, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  payload.resize(static_cast<std::size_t>(DecodeHeader(raw).DataSize));
  got = 0;
  while (got < payload.size()) {
    const ssize_t n = ::recv(fd, payload.data() + got, payload.size() - got, 0);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

void BM_BareSet(benchmark::State& state) {
  const auto users = static_cast<std::size_t>(state.range(0));
  int sink_port = 0;
  const TFd sink = BoundUdpSocket(sink_port);
  int own_port = 0;
  const TFd own = BoundUdpSocket(own_port);
  TTcpPair pair;
  const std::string payload = BuildSet(users, "127.0.0.1", sink_port);
  TPacketHeader h;
  h.Cmd = CMD_CONN_INFO_SET;
  h.DataSize = static_cast<std::int32_t>(payload.size());
  const TRawHeader raw = EncodeHeader(h);
  const std::string frame = std::string(raw.begin(), raw.end()) + payload;
  const std::string punch = "bench : Noop Message";
  std::string got;
  std::vector<std::string_view> lines;
  // A large frame does not fit in the socket buffers: a writer thread, started once, sends
  // each frame while this thread reads it, as the stand-in server does for the real client.
  std::counting_semaphore<> go(0);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (;;) {
      go.acquire();
      if (stop) return;
      WriteAll(pair.server.Get(), frame);
    }
  });
  for (auto _ : state) {
    go.release();
    if (!ReadFrame(pair.client.Get(), got)) state.SkipWithError("the frame did not arrive");
    lines.clear();
    std::string_view rest(got);
    for (std::size_t at; (at = rest.find("\r\n")) != std::string_view::npos;
         rest.remove_prefix(at + 2))
      lines.push_back(rest.substr(0, at));
    for (std::size_t k = 0; k + 2 < lines.size(); k += 3) {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      const std::string host(lines[k + 1]);
      ::inet_pton(AF_INET, host.c_str(), &to.sin_addr);
      to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(std::string(lines[k + 2]))));
      ::sendto(own.Get(), punch.data(), punch.size(), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof to);
    }
  }
  stop = true;
  go.release();
  writer.join();
  state.counters["ns_per_user"] =
      benchmark::Counter(static_cast<double>(users) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Enough iterations that each size runs about as long as the others.
BENCHMARK(BM_ApplySet)
    ->Arg(10)
    ->Iterations(1000)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ApplySet)
    ->Arg(1000)
    ->Iterations(30)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ApplySet)
    ->Arg(100000)
    ->Iterations(1)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareSet)
    ->Arg(10)
    ->Iterations(1000)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareSet)
    ->Arg(1000)
    ->Iterations(30)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareSet)
    ->Arg(100000)
    ->Iterations(1)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
