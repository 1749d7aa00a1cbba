// p2p-bench-burst: one burst of N clients against p2p-rendezvous, the protocol minimum
// (p2p-bench-minserver, told N) or the bare acceptor, started here on free loopback ports.
// Prints one JSON object with the figures, the target's CPU time over the run among them.
//   p2p-bench-burst --target server|minimum|bare --mode burst|joins --clients N
//                   [--server PATH] [--minimum PATH] [--acceptor PATH] [--give-up SECONDS]
//                   [--reregister-ms MS] [--relay off|all|auto]
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "BurstRun.h"
#include "ChildProcess.h"
#include "ListeningChild.h"
#include "ProcessCpu.h"

namespace {

// The acceptor prints its port as soon as it listens; 5 s leaves room for a busy machine.
constexpr auto kStartWait = std::chrono::seconds(5);

int Usage(const std::string& why) {
  std::cerr << "p2p-bench-burst: " << why
            << "\nusage: p2p-bench-burst --target server|minimum|bare --mode burst|joins "
               "--clients N [--server PATH] [--minimum PATH] [--acceptor PATH] "
               "[--give-up SECONDS] [--reregister-ms MS] [--relay off|all|auto]\n"
               "(the path of the target's program is needed: --server, --minimum or --acceptor)\n";
  // 2 marks a wrong command line; a run that fails returns 1.
  return 2;
}

// The server, or the minimum with extra arguments; both take the same flags for their sockets.
bool StartServer(TChildProcess& proc, const std::string& path,
                 const std::vector<std::string>& extra, const std::string& log, TBurstSettings& s,
                 std::string& error) {
  // The server is told its ports, so they are chosen here and kept in s, where the clients find
  // them.
  s.tcp_port = FreeLoopbackPort(SOCK_STREAM);
  s.udp_port = FreeLoopbackPort(SOCK_DGRAM);
  std::vector<std::string> argv{path,
                                "--bind",
                                "127.0.0.1",
                                "--tcp-port",
                                std::to_string(s.tcp_port),
                                "--udp-port",
                                std::to_string(s.udp_port)};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return StartListening(proc, argv, log, error);
}

// The acceptor picks its own port and reports it on its standard output. The same stream then
// carries one byte per login, so its descriptor is handed on to the run in s, and proc has to stay
// alive until the run is over.
bool StartAcceptor(TChildProcess& proc, const std::string& path, TBurstSettings& s,
                   std::string& error) {
  if (!proc.Start({path}, "", true)) {
    error = "cannot start " + path;
    return false;
  }
  // First line: "port N".
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + kStartWait;
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    // Polling for 50 ms at a time lets the loop notice the deadline while nothing is printed.
    pollfd p{proc.StdoutFd(), POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char c;
    // One byte at a time, so that nothing after the newline is taken: those bytes are
    // acknowledgements the run must count. End of stream ends the wait early.
    if (::read(proc.StdoutFd(), &c, 1) != 1) break;
    line += c;
  }
  if (std::sscanf(line.c_str(), "port %d", &s.tcp_port) != 1) {
    error = path + " did not report its port within 5 s";
    return false;
  }
  s.ack_fd = proc.StdoutFd();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strncmp(argv[i], "--", 2) != 0) return Usage(std::string("bad argument ") + argv[i]);
    opt[argv[i] + 2] = argv[i + 1];
  }
  // The program name and the pairs give an odd argc: three flags with values make 7. An even one
  // means the last flag has no value, which the loop above left unread.
  if (argc % 2 == 0) return Usage("every flag takes a value");
  for (const char* need : {"target", "mode", "clients"})
    if (!opt.count(need)) return Usage(std::string("missing --") + need);
  const std::string target_name = opt["target"];
  const std::map<std::string, std::string> program_flag{
      {"server", "server"}, {"minimum", "minimum"}, {"bare", "acceptor"}};
  if (!program_flag.count(target_name)) return Usage("unknown target " + target_name);
  // Indexing inserts an empty path when the flag is absent, so the next check covers a missing
  // flag and an empty value alike.
  const std::string program_path = opt[program_flag.at(target_name)];
  if (program_path.empty()) return Usage("missing --" + program_flag.at(target_name));

  TBurstSettings s;
  s.clients = std::stoi(opt["clients"]);
  s.bare = target_name == "bare";
  s.joins = opt["mode"] == "joins";
  // Only the cap changes; the run still gives up after the quiet time without progress.
  if (opt.count("give-up")) s.cap = std::chrono::seconds(std::stoi(opt["give-up"]));
  if (opt.count("reregister-ms"))
    s.reregister = std::chrono::milliseconds(std::stoi(opt["reregister-ms"]));
  if (s.clients < 1) return Usage("--clients must be at least 1");

  const long limit = RaiseFdLimit();
  // Each client may hold a TCP and a UDP socket, and 64 are left for everything else: 1000 clients
  // need a limit of 2064.
  if (limit < 2L * s.clients + 64) {
    std::cerr << "p2p-bench-burst: descriptor limit " << limit << " is too low for " << s.clients
              << " clients (raise the hard limit: ulimit -Hn)\n";
    return 1;
  }

  TChildProcess target;
  // The process id keeps runs side by side from sharing a log.
  const std::string log = "/tmp/p2p-bench-server-" + std::to_string(::getpid()) + ".log";
  std::string error;
  std::vector<std::string> extra;
  // The minimum sends its set once this many have registered, so the number must match the run's.
  if (target_name == "minimum") extra = {"--clients", std::to_string(s.clients)};
  // The server's own default otherwise (auto).
  if (target_name == "server" && opt.count("relay")) extra = {"--relay=" + opt["relay"]};
  const bool started = s.bare ? StartAcceptor(target, program_path, s, error)
                              : StartServer(target, program_path, extra, log, s, error);
  if (!started) {
    std::cerr << "p2p-bench-burst: " << error << "\n";
    std::remove(log.c_str());
    return 1;
  }

  // Taken once the target is listening, so that the difference leaves out its start-up.
  const double cpu_before = ProcessCpuSeconds(target.Pid());
  const TBurstResult r = RunBurst(s);
  // These readings and the alive check come before Stop(): afterwards there is no live process to
  // measure, and the target would count as ended during the run.
  const double cpu_after = ProcessCpuSeconds(target.Pid());
  const long peak_kib = PeakRssKiB(target.Pid());
  const bool alive = target.Running();
  target.Stop();
  std::remove(log.c_str());
  // A run that gave up is not an error: its figures are printed with complete false and the exit
  // status is 0.
  if (!r.error.empty() || !alive) {
    std::cerr << "p2p-bench-burst: "
              << (r.error.empty() ? "the target ended during the run" : r.error) << "\n";
    return 1;
  }
  std::printf(
      "{\"complete\": %s, \"seconds\": %.6f, \"sets\": %zu, \"set_bytes\": %zu, "
      "\"peak_kib\": %ld, \"never_listed\": %zu, \"without_set\": %zu, \"closed_by_target\": %zu, "
      "\"connect_failures\": %zu, \"reregistrations\": %zu, \"cpu_seconds\": %.6f}\n",
      r.complete ? "true" : "false", r.seconds, r.sets, r.set_bytes, peak_kib, r.never_listed,
      r.without_set, r.closed_by_target, r.connect_failures, r.reregistrations,
      cpu_before < 0 || cpu_after < 0 ? -1.0 : cpu_after - cpu_before);
  return 0;
}
