// Frames to handler: M frames written into a loopback TCP connection, read by TListenThread and
// handed one by one to the handler on the UI thread, against a bare blocking read of the same
// bytes on one thread.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <thread>

#include "ListenThread.h"
#include "TcpPair.h"
#include "UiQueue.h"

namespace {

constexpr std::size_t kPayload = 64;
// Bounds a run whose frames never all arrive (a fault): it fails instead of hanging.
constexpr auto kDeadline = std::chrono::seconds(60);

std::string Frames(std::size_t count) {
  TPacketHeader h;
  h.Cmd = 99;  // a command the client ignores: the handler's own work is nil
  h.DataSize = static_cast<std::int32_t>(kPayload);
  const TRawHeader raw = EncodeHeader(h);
  std::string one(raw.begin(), raw.end());
  one.append(kPayload, 'x');
  std::string all;
  all.reserve(one.size() * count);
  for (std::size_t i = 0; i < count; ++i) all += one;
  return all;
}

void BM_FramesListenThread(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const std::string stream = Frames(count);
  TUiQueue queue;
  for (auto _ : state) {
    state.PauseTiming();
    TTcpPair pair;
    auto conn = std::make_shared<TTcpConnection>(std::move(pair.client));
    std::size_t handled = 0;
    auto reader = std::make_unique<TListenThread>(queue, conn);
    reader->OnReceive = [&handled](TPacketHeader, const std::string&) { ++handled; };
    state.ResumeTiming();

    std::thread writer([&] { WriteAll(pair.server.Get(), stream); });
    reader->Start();
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (handled < count && std::chrono::steady_clock::now() < deadline)
      queue.WaitAndRunPending(std::chrono::milliseconds(100));

    state.PauseTiming();
    writer.join();
    reader->Terminate();
    conn->Close();
    while (!reader->Finished()) queue.WaitAndRunPending(std::chrono::milliseconds(10));
    reader.reset();
    if (handled != count) state.SkipWithError("not every frame reached the handler within 60 s");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}

void BM_FramesBareRead(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const std::string stream = Frames(count);
  std::vector<char> buf(32768);
  for (auto _ : state) {
    state.PauseTiming();
    TTcpPair pair;
    state.ResumeTiming();
    std::thread writer([&] { WriteAll(pair.server.Get(), stream); });
    std::size_t got = 0;
    while (got < stream.size()) {
      const ssize_t n = ::recv(pair.client.Get(), buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    writer.join();
    if (got != stream.size()) state.SkipWithError("the stream ended early");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}

BENCHMARK(BM_FramesListenThread)
    ->Arg(20000)
    ->Iterations(1)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FramesBareRead)
    ->Arg(20000)
    ->Iterations(1)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
