// A program run as a child of a test or benchmark program: started with its standard error in
// a file or its standard output on a pipe, asked to stop with SIGTERM and killed if it does not.
// The child dies with its parent, so a crashed parent leaves nothing running. (Not QProcess:
// after its start ThreadSanitizer took the parent for a forked child and refused threads.)
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

class TChildProcess {
 public:
  TChildProcess() = default;
  ~TChildProcess();
  TChildProcess(const TChildProcess&) = delete;
  TChildProcess& operator=(const TChildProcess&) = delete;

  // argv[0] is the program's path. stderr_path: file for its standard error (empty: inherit).
  // With pipe_stdout its standard output is readable from StdoutFd(). death_signal: what the
  // child gets when this process ends without stopping it (a child that must clean up after
  // itself, as an X server does, wants SIGTERM).
  bool Start(const std::vector<std::string>& argv, const std::string& stderr_path,
             bool pipe_stdout = false, int death_signal = SIGKILL);
  pid_t Pid() const { return pid_; }
  int StdoutFd() const { return stdout_fd_; }
  bool Running();
  // SIGTERM, up to timeout for the end, then SIGKILL. The wait status.
  std::optional<int> Stop(std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::optional<int> status_;
};

// VmHWM (peak resident memory) of a live process in KiB; 0 when it cannot be read.
long PeakRssKiB(pid_t pid);
// A TCP or UDP port on 127.0.0.1 that was free a moment ago.
int FreeLoopbackPort(int type);
// Raises this process's descriptor limit to its hard limit; children inherit it.
long RaiseFdLimit();
// The whole file, or "" when it cannot be read.
std::string ReadFile(const std::string& path);
