/*
 * Starts a child with fork and exec and collects its end through one stored wait status. Running
 * polls without blocking and keeps the status once it has it; Stop and the destructor ask Running
 * first, so they do not signal a pid already reaped. The free functions read /proc and files, find
 * a port and raise the descriptor limit.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "Loopback.h"

TChildProcess::~TChildProcess() {
  if (pid_ > 0 && Running()) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
}

// True means only that the fork succeeded. A failed set-up or exec in the child shows later as
// exit status 127.
bool TChildProcess::Start(const std::vector<std::string>& argv, const std::string& stderr_path,
                          bool pipe_stdout, int death_signal) {
  int out[2] = {-1, -1};
  if (pipe_stdout && ::pipe2(out, O_CLOEXEC) != 0) return false;
  // Built before the fork, because the child of a threaded process should not allocate memory
  // before exec. The pointers refer to argv's own strings.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // The death signal covers only a parent that dies after this call; the getppid check catches
    // one that died between fork and here.
    if (::prctl(PR_SET_PDEATHSIG, death_signal) != 0 || ::getppid() != parent) ::_exit(127);
    if (!stderr_path.empty()) {
      const int fd = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || ::dup2(fd, 2) < 0) ::_exit(127);
    }
    // The copy made by dup2 lacks the close-on-exec flag, so it survives the exec while both
    // original pipe ends close.
    if (pipe_stdout && ::dup2(out[1], 1) < 0) ::_exit(127);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  if (pipe_stdout) {
    ::close(out[1]);
    // With the parent's write end closed, reading gives end of file once no child process holds
    // the pipe.
    stdout_fd_ = out[0];
    if (pid_ < 0) {
      ::close(stdout_fd_);
      stdout_fd_ = -1;
    }
  }
  return pid_ > 0;
}

bool TChildProcess::Running() {
  if (pid_ <= 0 || status_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
  status_ = status;
  return false;
}

std::optional<int> TChildProcess::Stop(std::chrono::milliseconds timeout) {
  if (Running()) ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (Running()) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    status_ = status;
    // No value tells the caller that the child had to be killed; the status is still stored, so
    // Running stays false.
    return std::nullopt;
  }
  return status_;
}

long PeakRssKiB(pid_t pid) {
  // A line such as "VmHWM:   5120 kB" gives 5120: the label is six characters long, and stol skips
  // the blanks and stops at the unit.
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

int FreeLoopbackPort(int type) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  const int port = BindLoopback(fd);
  ::close(fd);
  return port;
}

long RaiseFdLimit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return -1;
  // Raising the soft limit up to the hard one needs no privilege. The limit is read back
  // afterwards, so the result is the one in force.
  r.rlim_cur = r.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &r);
  ::getrlimit(RLIMIT_NOFILE, &r);
  return static_cast<long>(r.rlim_cur);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
