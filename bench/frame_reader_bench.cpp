// Frame splitting throughput: how fast the reader turns a byte stream into frames, for
// small and large payloads, with receives of at most 32 KiB as on the real connection.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>

#include "FrameReader.h"

namespace {

std::string Frames(std::size_t payload, std::size_t count) {
  TPacketHeader h;
  h.Cmd = CMD_CONN_INFO_SET;
  h.DataSize = static_cast<std::int32_t>(payload);
  const TRawHeader raw = EncodeHeader(h);
  std::string one(raw.begin(), raw.end());
  one.append(payload, 'x');
  std::string all;
  for (std::size_t i = 0; i < count; ++i) all += one;
  return all;
}

void BM_ReadFrames(benchmark::State& state) {
  const std::size_t payload = static_cast<std::size_t>(state.range(0));
  const std::size_t count = std::max<std::size_t>(1, (4u << 20) / (payload + kHeaderSize));
  const std::string stream = Frames(payload, count);
  for (auto _ : state) {
    std::size_t pos = 0;
    TFrameReader reader([&](void* p, std::size_t n) {
      const std::size_t k = std::min(n, stream.size() - pos);
      std::memcpy(p, stream.data() + pos, k);
      pos += k;
      return k;
    });
    TPacketHeader h;
    std::string body;
    std::size_t frames = 0;
    while (reader.Next(h, body)) ++frames;
    benchmark::DoNotOptimize(frames);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}
BENCHMARK(BM_ReadFrames)->Arg(0)->Arg(64)->Arg(1024)->Arg(65536)->Arg(1 << 20);

}  // namespace
