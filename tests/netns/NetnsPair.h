// Two network namespaces joined by a veth pair, made with the ip tool and removed again, so
// that a test can run a client and a server on separate hosts inside one process.
#pragma once

#include <string>
#include <vector>

class TNetnsPair {
 public:
  // Full path of the ip tool, or empty when it is not installed.
  static std::string FindIpTool();

  // Names are unique per process: p2pt-srv-<pid> and p2pt-cli-<pid>.
  explicit TNetnsPair(std::string ip_tool);
  // Deletes the namespaces it added; the veth pair goes with them.
  ~TNetnsPair();
  TNetnsPair(const TNetnsPair&) = delete;
  TNetnsPair& operator=(const TNetnsPair&) = delete;

  const std::string& Server() const { return server_; }
  const std::string& Client() const { return client_; }

  // Adds both namespaces; false when the system refuses (no namespace support or privileges).
  bool Add();
  // Joins them by a veth pair, gives each end its address ("a.b.c.d/len") and brings every link
  // up, loopback included. No route is added beyond the link's own subnet. False on failure.
  bool Link(const std::string& server_cidr, const std::string& client_cidr);
  // Takes the server's end of the link down, or up again. Down, nothing crosses either way, and
  // neither side is told: as when a laptop leaves its network. False on failure.
  bool SetLinkUp(bool up);

 private:
  bool Ip(const std::vector<std::string>& args) const;

  std::string ip_;
  std::string server_;
  std::string client_;
  std::vector<std::string> added_;
};
