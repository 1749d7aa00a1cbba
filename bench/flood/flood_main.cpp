// p2p-bench-flood: a flood of idle TCP connections at p2p-rendezvous (started here on free
// loopback ports) while real clients log in, one every 100 ms; reports how long the real
// clients wait, the server's listen-queue overflows and the flood's rate.
//   p2p-bench-flood --server build/dev/server/p2p-rendezvous [--seconds 20] [--clients 100]
//                   [--interval-ms 100] [--sources 64] [--rate PER_SECOND]
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "Flood.h"
#include "ListeningChild.h"
#include "NetStat.h"
#include "ProcessCpu.h"
#include "RealClients.h"

namespace {

// The real clients start once the flood has run this long, so they meet it at full rate.
constexpr auto kWarmUp = std::chrono::seconds(1);
// The client gives up a connect after 10 s (kConnectTimeLimit in connection/TcpClient.h).
constexpr double kClientLimitS = 10.0;
// Descriptors kept free of the flood for the real clients (two each) and the program itself.
constexpr long kSpareFds = 256;

const char* kUsage =
    "usage: p2p-bench-flood --server PATH [--seconds 20] [--clients 100] [--interval-ms 100]\n"
    "                       [--sources 64] [--rate PER_SECOND]\n"
    "Starts PATH (p2p-rendezvous) on free ports of 127.0.0.1. For --seconds (and until every\n"
    "real client has a set or was watched 15 s) it opens TCP connections from 127.3.0.1 to\n"
    "127.3.0.<sources> as fast as it can (or at --rate), each held idle until the server closes\n"
    "it; meanwhile --clients real clients from 127.4.x.y, one every --interval-ms, log in and\n"
    "register. Prints their times from the start of the connect (median, p99, max), how many\n"
    "took over 10 s or failed, the server's ListenOverflows and the flood's rate.\n"
    "The kernel's counters are per network namespace; as root, a namespace of its own keeps other\n"
    "programs' traffic out of them:\n"
    "  unshare -n sh -c 'ip link set lo up && p2p-bench-flood --server PATH'\n";

int Usage(const std::string& why) {
  std::cerr << "p2p-bench-flood: " << why << "\n" << kUsage;
  return 2;
}

// Seconds of the clients that reached the stage (negative: not reached), sorted.
std::vector<double> Reached(const std::vector<TRealClient>& clients, double TRealClient::*stage) {
  std::vector<double> out;
  for (const TRealClient& c : clients)
    if (c.*stage >= 0) out.push_back(c.*stage);
  std::sort(out.begin(), out.end());
  return out;
}

// The q-quantile by the nearest rank; -1 when there is none.
double Quantile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return -1;
  const auto rank = static_cast<std::size_t>(q * static_cast<double>(sorted.size()) + 0.999999);
  return sorted[std::min(sorted.size(), std::max<std::size_t>(rank, 1)) - 1];
}

std::string Figures(const char* name, const std::vector<double>& v, std::size_t of) {
  char line[256];
  std::snprintf(line, sizeof line,
                "\"%s\": {\"reached\": %zu, \"of\": %zu, \"median_s\": %.4f, \"p99_s\": %.4f, "
                "\"max_s\": %.4f}",
                name, v.size(), of, Quantile(v, 0.5), Quantile(v, 0.99),
                v.empty() ? -1.0 : v.back());
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt{{"seconds", "20"},
                                         {"clients", "100"},
                                         {"interval-ms", "100"},
                                         {"sources", "64"},
                                         {"rate", "0"}};
  for (int i = 1; i < argc; i += 2) {  // each option with its value
    if (std::strcmp(argv[i], "--help") == 0) {
      std::cout << kUsage;
      return 0;
    }
    if (std::strncmp(argv[i], "--", 2) != 0 || i + 1 >= argc)
      return Usage(std::string("bad argument ") + argv[i]);
    opt[argv[i] + 2] = argv[i + 1];
  }
  if (!opt.count("server")) return Usage("missing --server");
  const int seconds = std::stoi(opt["seconds"]);
  TRealSettings real;
  real.clients = std::stoi(opt["clients"]);
  real.interval = std::chrono::milliseconds(std::stoi(opt["interval-ms"]));
  TFloodSettings flood;
  flood.sources = std::stoi(opt["sources"]);
  flood.rate = std::stod(opt["rate"]);
  if (seconds < 1 || real.clients < 1 || real.clients > 250 * 250 || flood.sources < 1 ||
      flood.sources > 254)
    return Usage("out of range: --seconds >= 1, 1 <= --clients <= 62500, 1 <= --sources <= 254");

  const long limit = RaiseFdLimit();
  const long room = limit - 2L * real.clients - kSpareFds;
  if (room < 1000) {
    std::cerr << "p2p-bench-flood: descriptor limit " << limit << " is too low\n";
    return 1;
  }
  flood.max_open = static_cast<std::size_t>(room);

  TChildProcess server;
  const std::string log = "/tmp/p2p-bench-flood-" + std::to_string(::getpid()) + ".log";
  flood.tcp_port = real.tcp_port = FreeLoopbackPort(SOCK_STREAM);
  real.udp_port = FreeLoopbackPort(SOCK_DGRAM);
  std::string error;
  if (!StartListening(server,
                      {opt["server"], "--bind", "127.0.0.1", "--tcp-port",
                       std::to_string(real.tcp_port), "--udp-port", std::to_string(real.udp_port)},
                      log, error)) {
    std::cerr << "p2p-bench-flood: " << error << "\n";
    std::remove(log.c_str());
    return 1;
  }

  const auto before = ReadTcpExt();
  const double cpu_before = ProcessCpuSeconds(server.Pid());
  const auto start = std::chrono::steady_clock::now();
  std::atomic<bool> stop{false};
  TFloodResult flood_result;
  std::thread flooder([&] { flood_result = RunFlood(flood, stop); });
  std::this_thread::sleep_for(kWarmUp);
  const TRealResult real_result = RunRealClients(real);
  std::this_thread::sleep_until(start + std::chrono::seconds(seconds));
  stop = true;
  flooder.join();
  const auto after = ReadTcpExt();
  const double cpu = ProcessCpuSeconds(server.Pid()) - cpu_before;
  const long peak_kib = PeakRssKiB(server.Pid());
  const bool alive = server.Running();
  server.Stop();
  std::remove(log.c_str());
  if (!flood_result.error.empty() || !alive) {
    std::cerr << "p2p-bench-flood: "
              << (alive ? flood_result.error : std::string("the server ended during the run"))
              << "\n";
    return 1;
  }

  const auto& clients = real_result.clients;
  std::size_t failed = 0, connect_over = 0, open_udp_over = 0, set_over = 0;
  for (const TRealClient& c : clients) {
    failed += c.failed;
    connect_over += c.connected < 0 || c.connected > kClientLimitS;
    open_udp_over += c.open_udp < 0 || c.open_udp > kClientLimitS;
    set_over += c.first_set < 0 || c.first_set > kClientLimitS;
  }
  const auto delta = [&](const char* name) {
    const auto a = after.find(name), b = before.find(name);
    return a == after.end() || b == before.end() ? -1 : a->second - b->second;
  };
  std::printf(
      "{\"flood\": {\"seconds\": %.3f, \"started\": %zu, \"established\": %zu, "
      "\"started_per_s\": %.0f, \"established_per_s\": %.0f, \"closed_by_server\": %zu, "
      "\"closed_by_flood\": %zu, \"failed\": %zu, \"peak_open\": %zu},\n"
      " \"real_clients\": {\"clients\": %zu, %s, %s, %s,\n"
      "   \"failed\": %zu, \"connect_over_10s\": %zu, \"open_udp_over_10s\": %zu, "
      "\"first_set_over_10s\": %zu},\n"
      " \"server\": {\"cpu_seconds\": %.3f, \"peak_kib\": %ld},\n"
      " \"tcpext\": {\"ListenOverflows\": %lld, \"ListenDrops\": %lld, \"TCPReqQFullDrop\": %lld, "
      "\"TCPReqQFullDoCookies\": %lld, \"SyncookiesSent\": %lld}}\n",
      flood_result.seconds, flood_result.started, flood_result.established,
      static_cast<double>(flood_result.started) / flood_result.seconds,
      static_cast<double>(flood_result.established) / flood_result.seconds,
      flood_result.closed_by_server, flood_result.closed_by_flood, flood_result.failed,
      flood_result.peak_open, clients.size(),
      Figures("connected", Reached(clients, &TRealClient::connected), clients.size()).c_str(),
      Figures("open_udp", Reached(clients, &TRealClient::open_udp), clients.size()).c_str(),
      Figures("first_set", Reached(clients, &TRealClient::first_set), clients.size()).c_str(),
      failed, connect_over, open_udp_over, set_over, cpu, peak_kib,
      static_cast<long long>(delta("ListenOverflows")),
      static_cast<long long>(delta("ListenDrops")),
      static_cast<long long>(delta("TCPReqQFullDrop")),
      static_cast<long long>(delta("TCPReqQFullDoCookies")),
      static_cast<long long>(delta("SyncookiesSent")));
  return 0;
}
