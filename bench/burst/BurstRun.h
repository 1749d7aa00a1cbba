// N clients against one target over loopback, on one epoll loop with non-blocking sockets.
// Against the rendezvous server each client logs in over TCP, registers "$20,"+id from a UDP
// socket of its own on every command 16, and reads its sets; the run ends when every client
// holds a set listing all N. The protocol minimum (p2p-bench-minserver) is driven the same way.
// In joins, each client connects once the one before has registered.
// Against the bare acceptor each client connects and sends its login frame; the run ends when the
// acceptor has read all N (it writes one byte per login).
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

struct TBurstSettings {
  int clients = 1000;
  bool joins = false;  // one after another instead of all at once
  bool bare = false;   // target is the bare acceptor
  int tcp_port = 0;    // target's TCP port on 127.0.0.1
  int udp_port = 0;    // server's UDP port (not used against the acceptor)
  int ack_fd = -1;     // acceptor's output: one byte per login read
  // Without a new frame or acknowledgement for this long, the run gives up; so does it after
  // the cap. Both bound a run whose registrations were lost (those users are never listed).
  std::chrono::milliseconds quiet{3000};
  std::chrono::milliseconds cap{120000};
  // Above 0: a client that registered but has no set yet registers again at this interval.
  // The real client registers once; this shows what the server costs once everyone is in.
  std::chrono::milliseconds reregister{0};
};

struct TBurstResult {
  bool complete = false;  // every client held a full set (acceptor: read every login)
  double seconds = 0;     // to completion, or to the last progress when given up
  std::size_t sets = 0;
  std::size_t set_bytes = 0;     // payload bytes of every set received
  std::size_t never_listed = 0;  // N minus the users of the largest set a client holds
  std::size_t without_set = 0;   // clients that never received a set
  std::size_t closed_by_target = 0;
  std::size_t connect_failures = 0;
  std::size_t reregistrations = 0;
  std::string error;
};

TBurstResult RunBurst(const TBurstSettings& settings);
