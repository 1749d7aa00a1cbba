// The server in relay mode all over loopback sockets, with helpers to join users, read their
// relay ports from the sets and connect pairs through the relay. Every client is on 127.0.0.1,
// so all of them log in from the same address.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ServerFixture.h"

struct TEntry {
  std::string id, host;
  int port = 0;
};

inline std::vector<TEntry> ParseSet(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find("\r\n", at);
    if (end == std::string::npos) break;
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  std::vector<TEntry> out;
  for (std::size_t i = 0; i + 2 < lines.size(); i += 3)
    out.push_back({lines[i], lines[i + 1], std::stoi(lines[i + 2])});
  return out;
}

inline std::string SetAt(const std::string& host,
                         const std::vector<std::pair<std::string, int>>& users) {
  std::string out;
  for (const auto& [id, port] : users)
    out += id + "\r\n" + host + "\r\n" + std::to_string(port) + "\r\n";
  return out;
}

inline std::string Punch(const std::string& id) {
  return id + " : Noop Message";
}

// A port that was free a moment ago; the relay skips any port of its range that is taken.
inline int FreeUdpPort() {
  TUdpSocket probe;
  return probe.Port();
}

class RelayTest : public ServerTest {
 protected:
  void Adjust(TServerOptions& o) override {
    const int first = FreeUdpPort();
    o.relay = ERelayMode::All;
    o.relay_first_port = static_cast<std::uint16_t>(first);
    o.relay_last_port = static_cast<std::uint16_t>(std::min(first + range_size_ - 1, 65535));
    o.public_address = public_address_;
    first_ = o.relay_first_port;
    last_ = o.relay_last_port;
  }

  // Logs in and registers; the relay port of the user, read from its first set.
  int Join(TTestUser& user) {
    Register(user);
    const auto set = user.tcp.NextSet();
    EXPECT_TRUE(set) << user.id << " got no set";
    for (const TEntry& e : ParseSet(set.value_or("")))
      if (e.id == user.id) return e.port;
    ADD_FAILURE() << user.id << " is not listed in its own set";
    return 0;
  }

  // alice, then bob, each logged in and joined, with their relay ports.
  struct TJoinedPair {
    std::unique_ptr<TTestUser> alice, bob;
    int ra = 0, rb = 0;
  };
  TJoinedPair JoinAliceAndBob() {
    TJoinedPair p;
    p.alice = LogIn("alice");
    p.ra = Join(*p.alice);
    p.bob = LogIn("bob");
    p.rb = Join(*p.bob);
    return p;
  }

  // The next datagram at to, skipping the punches of the user relayed at from_port (which are
  // forwarded once both have punched); every one must come from from_port.
  static std::string NextMessage(TTestUser& to, int from_port) {
    for (;;) {
      const auto d = to.udp.Receive();
      if (!d) return "<nothing>";
      EXPECT_EQ(d->from_port, from_port) << "at " << to.id << ": " << d->data;
      if (!d->data.ends_with(" : Noop Message")) return d->data;
    }
  }

  // Both punch each other's relay port; returns once datagrams cross both ways, with nothing
  // left unread.
  static void Connect(TTestUser& a, int ra, TTestUser& b, int rb) {
    a.udp.SendTo(rb, Punch(a.id));
    b.udp.SendTo(ra, Punch(b.id));
    // The server may read a's datagrams before b's punch: until then they are dropped.
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    for (bool crossed = false; !crossed;) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "never relayed";
      a.udp.SendTo(rb, "ping");
      for (std::optional<TUdpSocket::TDatagram> d; !crossed && (d = b.udp.Receive(100ms));)
        crossed = d->data == "ping";
    }
    a.udp.SendTo(rb, "mark");
    while (NextMessage(b, ra) != "mark") {
      ASSERT_FALSE(::testing::Test::HasFailure());
    }
    b.udp.SendTo(ra, "mark");
    while (NextMessage(a, rb) != "mark") {
      ASSERT_FALSE(::testing::Test::HasFailure());
    }
  }

  int range_size_ = 64;
  std::string public_address_;
  int first_ = 0, last_ = 0;
};
