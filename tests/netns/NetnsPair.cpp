/*
 * Builds a pair of network namespaces by running the ip tool once per step and judging each by its
 * exit status. Add must come before Link, and Link before SetLinkUp, because the later commands
 * name what the earlier ones made. The destructor removes what Add recorded.
 */
#include "NetnsPair.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

extern char** environ;

std::string TNetnsPair::FindIpTool() {
  // sbin is often missing from PATH, so look there too.
  std::string dirs = "/usr/sbin:/sbin:/usr/bin:/bin";
  if (const char* path = std::getenv("PATH")) dirs = std::string(path) + ":" + dirs;
  std::istringstream in(dirs);
  for (std::string dir; std::getline(in, dir, ':');) {
    // An empty entry, as from "::" in PATH, would otherwise yield the candidate "/ip".
    if (dir.empty()) continue;
    const std::string candidate = dir + "/ip";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

TNetnsPair::TNetnsPair(std::string ip_tool)
    : ip_(std::move(ip_tool)),
      server_("p2pt-srv-" + std::to_string(::getpid())),
      client_("p2pt-cli-" + std::to_string(::getpid())) {}

TNetnsPair::~TNetnsPair() {
  for (const auto& name : added_) Ip({"netns", "delete", name});
}

bool TNetnsPair::Add() {
  for (const auto& name : {server_, client_}) {
    if (!Ip({"netns", "add", name})) return false;
    // Recorded only after success: if the second add fails, the destructor deletes the first
    // namespace and leaves alone one that it did not make.
    added_.push_back(name);
  }
  return true;
}

namespace {
const std::string srv_if = "p2pt-s", cli_if = "p2pt-c";
}  // namespace

// The chain stops at the first failure. The veth pair comes first because the address and link
// commands need its interfaces.
bool TNetnsPair::Link(const std::string& server_cidr, const std::string& client_cidr) {
  // Both ends are created inside their namespaces, so no name is ever taken on the host.
  return Ip({"-n", server_, "link", "add", srv_if, "type", "veth", "peer", "name", cli_if, "netns",
             client_}) &&
         Ip({"-n", server_, "addr", "add", server_cidr, "dev", srv_if}) &&
         Ip({"-n", client_, "addr", "add", client_cidr, "dev", cli_if}) &&
         Ip({"-n", server_, "link", "set", "lo", "up"}) &&
         Ip({"-n", client_, "link", "set", "lo", "up"}) &&
         Ip({"-n", server_, "link", "set", srv_if, "up"}) &&
         Ip({"-n", client_, "link", "set", cli_if, "up"});
}

bool TNetnsPair::SetLinkUp(bool up) {
  return Ip({"-n", server_, "link", "set", srv_if, up ? "up" : "down"});
}

bool TNetnsPair::Ip(const std::vector<std::string>& args) const {
  std::vector<std::string> words{ip_};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers are taken once words is complete, since growing it could move the strings and
  // leave them dangling.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  // posix_spawn rather than fork: safe in a process that already runs threads.
  pid_t pid;
  if (::posix_spawn(&pid, ip_.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // A signal can interrupt the wait; giving up then would lose the exit status and leave the
    // child unreaped.
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
