// The relay load scenarios of p2p-bench-relay. Each starts its server, runs its load and
// returns one JSON object with the figures (or throws std::runtime_error with the reason).
#pragma once

#include <string>

struct TPaths {
  std::string rendezvous;  // p2p-rendezvous
  std::string turnserver;  // coturn's turnserver
};

// Relayed users behaving as real clients, some leaving and rejoining, some chatting, and a
// probe pair measuring latency; figures per window. users = 0: the probe pair alone.
struct TSoakSettings {
  int users = 200;
  int churners = 20;       // leave and rejoin together, a different group each time
  int churn_every_s = 10;  // one churn in the middle of each window
  int chatters = 100;      // in pairs, among the users who never churn
  double chat_rate = 2;    // datagrams/s per chatter
  double probe_rate = 20;  // datagrams/s from one probe to the other
  int seconds = 60;
  int window_s = 10;
};
std::string RunSoak(const TPaths& paths, const TSoakSettings& s);

// N users log in together and behave as real clients; direct = the server not in relay mode.
struct TScaleSettings {
  int users = 200;
  bool direct = false;
};
std::string RunScale(const TPaths& paths, const TScaleSettings& s);

// K pairs, each user sending `rate` datagrams/s of `size` bytes to its partner, through
// p2p-rendezvous --relay ("ours"), coturn ("coturn", TURN channels), or straight ("direct").
struct TPairsSettings {
  std::string target = "ours";
  int pairs = 50;
  double rate = 40;
  int size = 100;
  double seconds = 8;
};
std::string RunPairs(const TPaths& paths, const TPairsSettings& s);
