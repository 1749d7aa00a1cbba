/*
 * Runs a server as a child process inside a fresh temporary folder and reads CPU time and memory
 * of a process from /proc. Both start methods take the same path: make the folder, choose ports,
 * build the arguments or a config, start the child, then poll its log until a marker text appears.
 * Folder, log path, ports and error text are shared state, and a failed start leaves its reason in
 * error_. Stop ends the child before it removes the folder, so the log has to be read earlier.
 */
#include "ServerProcs.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace {

// Both servers bind their sockets within a fraction of a second; far longer means they failed.
constexpr auto kStartWait = std::chrono::seconds(10);
// Ports 10000-32767: below the ephemeral range and above the well-known services.
constexpr int kRangeFloor = 10000;
constexpr int kRangeCeiling = 32767;

std::string Tail(const std::string& text) {
  return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

}  // namespace

// Nothing here reports an error: a figure that cannot be found stays 0.
TProcSample SampleProcess(pid_t pid) {
  TProcSample s;
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // Fields after the command name, which ends at the last ')': state is field 3, utime 14.
  const auto close = stat.rfind(')');
  if (close != std::string::npos) {
    // Skipping ')' and the blank puts the stream at field 3, hence the count from 3: "7 (a b) S 1"
    // yields "S" first. A plain split would miscount when the name holds blanks.
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    // Both values are clock ticks: at 100 ticks per second, 150 user and 50 system make 2.0 s.
    s.cpu_seconds =
        static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) s.rss_kib = std::stol(line.substr(6));
  return s;
}

// Both ends are inclusive. For 500 ports the first is at most 32267 and the last 32766. A count
// above 22767 would turn the bounds of the draw around, which the distribution does not allow.
std::pair<int, int> PickPortRange(int count) {
  std::random_device rd;
  std::uniform_int_distribution<int> first(kRangeFloor, kRangeCeiling - count);
  const int f = first(rd);
  return {f, f + count - 1};
}

TServerUnderLoad::~TServerUnderLoad() {
  Stop();
}

// Clearing dir_ makes a second call skip the removal, so the destructor can follow an explicit
// Stop.
void TServerUnderLoad::Stop() {
  proc_.Stop();
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
  dir_.clear();
}

long TServerUnderLoad::LogBytes() const {
  struct stat st {};
  return ::stat(log_.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

// Reads the whole log again every 10 ms. The marker is looked for before the child is checked, and
// a child that has exited ends the wait early.
bool TServerUnderLoad::WaitForLog(const std::string& marker) {
  const auto deadline = std::chrono::steady_clock::now() + kStartWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ReadFile(log_).find(marker) != std::string::npos) return true;
    if (!proc_.Running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  error_ =
      "the server did not report \"" + marker + "\" within 10 s; its log:\n" + Tail(ReadFile(log_));
  return false;
}

bool TServerUnderLoad::StartRendezvous(const std::string& path, int relay_ports) {
  // mkdtemp writes the final name over the X characters, so this must be a writable array.
  char tmpl[] = "/tmp/p2p-bench-relay-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    error_ = "cannot make a temporary folder in /tmp";
    return false;
  }
  dir_ = tmpl;
  log_ = dir_ + "/server.log";
  tcp_port_ = FreeLoopbackPort(SOCK_STREAM);
  udp_port_ = FreeLoopbackPort(SOCK_DGRAM);
  std::vector<std::string> argv = {path,
                                   "--bind",
                                   "127.0.0.1",
                                   "--tcp-port",
                                   std::to_string(tcp_port_),
                                   "--udp-port",
                                   std::to_string(udp_port_)};
  if (relay_ports > 0) {
    const auto [first, last] = PickPortRange(relay_ports);
    argv.insert(argv.end(),
                {"--relay", "--relay-ports", std::to_string(first) + "-" + std::to_string(last)});
  } else {
    argv.push_back("--relay=off");  // the direct reference, not the default (auto)
  }
  if (!proc_.Start(argv, log_)) {
    error_ = "cannot start " + path;
    return false;
  }
  return WaitForLog("listening");
}

bool TServerUnderLoad::StartTurn(const std::string& path, int relay_ports) {
  char tmpl[] = "/tmp/p2p-bench-turn-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    error_ = "cannot make a temporary folder in /tmp";
    return false;
  }
  dir_ = tmpl;
  log_ = dir_ + "/turn.log";
  udp_port_ = FreeLoopbackPort(SOCK_DGRAM);
  const auto [first, last] = PickPortRange(relay_ports);
  const std::string conf = dir_ + "/turnserver.conf";
  {
    // The enclosing block closes the stream, which flushes the config to disk before the server is
    // started on it.
    std::ofstream c(conf);
    // Anonymous, loopback only, UDP only; peers are other loopback addresses; no CLI, no TLS;
    // its database and log in the temporary folder rather than the system's paths.
    c << "listening-ip=127.0.0.1\nrelay-ip=127.0.0.1\nlistening-port=" << udp_port_
      << "\nmin-port=" << first << "\nmax-port=" << last
      << "\nno-auth\nallow-loopback-peers\nno-cli\nno-tls\nno-dtls\nno-tcp\nno-tcp-relay\n"
         "no-rfc5780\nno-stun-backward-compatibility\nno-software-attribute\n"
         "realm=bench.invalid\nuserdb="
      << dir_ << "/turndb\npidfile=" << dir_ << "/turn.pid\nlog-file=" << log_
      << "\nsimple-log\nno-stdout-log\n";
  }
  if (!proc_.Start({path, "-c", conf}, log_)) {
    error_ = "cannot start " + path;
    return false;
  }
  return WaitForLog("Total General servers");
}
