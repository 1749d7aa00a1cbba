// p2p-bench-relay: relay load against p2p-rendezvous --relay (and coturn), started here on
// free loopback ports. Prints one JSON object with the figures.
//   p2p-bench-relay --mode soak  --server PATH [--users 200] [--churners 20] [--chatters 100]
//                   [--seconds 60]
//   p2p-bench-relay --mode scale --server PATH --users N [--direct 1]
//   p2p-bench-relay --mode pairs --server PATH --turnserver PATH --target ours|coturn|direct
//                   --pairs K [--rate 40] [--size 100] [--seconds 8]
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <map>
#include <string>

#include "ChildProcess.h"
#include "Scenarios.h"

namespace {

int Usage(const std::string& why) {
  std::cerr << "p2p-bench-relay: " << why
            << "\nusage: p2p-bench-relay --mode soak|scale|pairs --server PATH "
               "[--turnserver PATH] [--target ours|coturn|direct] [--users N] [--pairs K] "
               "[--churners N] [--chatters N] [--seconds S] [--rate R] [--size B] [--direct 1]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt;
  if (argc % 2 == 0) return Usage("every flag takes a value");
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strncmp(argv[i], "--", 2) != 0) return Usage(std::string("bad argument ") + argv[i]);
    opt[argv[i] + 2] = argv[i + 1];
  }
  if (!opt.count("mode") || !opt.count("server")) return Usage("--mode and --server are needed");
  const TPaths paths{opt["server"], opt.count("turnserver") ? opt["turnserver"] : "turnserver"};
  const auto num = [&](const char* key, double fallback) {
    return opt.count(key) ? std::stod(opt[key]) : fallback;
  };

  // Each simulated user holds a TCP and a UDP socket, and so does the server for it.
  const long limit = RaiseFdLimit();
  const long users = static_cast<long>(std::max(num("users", 200), 2 * num("pairs", 0)));
  if (limit < 2 * users + 64) {
    std::cerr << "p2p-bench-relay: descriptor limit " << limit << " is too low for " << users
              << " users (raise the hard limit: ulimit -Hn)\n";
    return 1;
  }
  try {
    std::string json;
    const std::string mode = opt["mode"];
    if (mode == "soak") {
      TSoakSettings s;
      s.users = static_cast<int>(num("users", s.users));
      s.churners = static_cast<int>(num("churners", s.users ? s.churners : 0));
      s.chatters = static_cast<int>(num("chatters", s.users ? s.chatters : 0));
      s.seconds = static_cast<int>(num("seconds", s.seconds));
      json = RunSoak(paths, s);
    } else if (mode == "scale") {
      TScaleSettings s;
      s.users = static_cast<int>(num("users", s.users));
      s.direct = num("direct", 0) != 0;
      if (s.users < 2) return Usage("--users must be at least 2");
      json = RunScale(paths, s);
    } else if (mode == "pairs") {
      TPairsSettings s;
      s.target = opt.count("target") ? opt["target"] : s.target;
      s.pairs = static_cast<int>(num("pairs", s.pairs));
      s.rate = num("rate", s.rate);
      s.size = static_cast<int>(num("size", s.size));
      s.seconds = num("seconds", s.seconds);
      if (s.pairs < 1 || s.rate <= 0) return Usage("--pairs and --rate must be positive");
      json = RunPairs(paths, s);
    } else {
      return Usage("unknown mode " + mode);
    }
    std::printf("%s\n", json.c_str());
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "p2p-bench-relay: " << e.what() << "\n";
    return 1;
  }
}
