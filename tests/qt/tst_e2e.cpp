// End to end on loopback: the real rendezvous server, run as its own program, and three clients
// on one UI queue: alice is the real window driven like a user, bob and carol are the core with
// fake windows. Every test starts a fresh server and logs all three in.
#include <sys/wait.h>

#include <QTest>
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "DrivenClient.h"
#include "ServerProcess.h"
#include "UdpProbe.h"
#include "UiQueue.h"

namespace {

Lines Sorted(Lines lines) {
  std::sort(lines.begin(), lines.end());
  return lines;
}

}  // namespace

class TstE2E : public QObject {
  Q_OBJECT

 private slots:
  void init();
  void cleanup();
  void cleanupTestCase() { TearDown(); }

  void messagesReachExactlyTheirAddressees();
  void aClientThatLeavesDisappearsFromTheOthersLists();
  void hijackedRegistrationChangesNothing();

 private:
  TClient& Client(const std::string& id) {
    return **std::find_if(clients_.begin(), clients_.end(), [&](auto& c) { return c->Id() == id; });
  }
  Lines OthersOf(const TClient& c) const {
    Lines out;
    for (const auto& other : clients_)
      if (other.get() != &c) out.push_back(other->Id());
    return out;
  }
  // Each client lists the other two and shows their hole punches.
  bool AllListed() const {
    return std::all_of(clients_.begin(), clients_.end(), [this](const auto& c) {
      const Lines others = OthersOf(*c);
      return Sorted(c->Users()) == others &&
             std::all_of(others.begin(), others.end(),
                         [&](const std::string& o) { return c->Shows(o + " : Noop Message"); });
    });
  }

  // Ends what init() built, the clients first; returns what went wrong with the server's stop.
  QString TearDown();

  std::unique_ptr<TChildProcess> server_;
  std::unique_ptr<TUiQueue> queue_;
  std::unique_ptr<TQtWakeUp> wake_up_;
  std::vector<std::unique_ptr<TClient>> clients_;  // alice, bob, carol: ids in sorted order
};

void TstE2E::init() {
  TearDown();  // what a failed init() left: Qt Test runs no cleanup() after it
  const int tcp_port = FreeLoopbackPort(SOCK_STREAM);
  server_ = std::make_unique<TChildProcess>();
  const QString failure = StartRendezvous(*server_, tcp_port);
  QVERIFY2(failure.isEmpty(), qPrintable(failure));

  queue_ = std::make_unique<TUiQueue>();
  wake_up_ = std::make_unique<TQtWakeUp>(*queue_);
  clients_.push_back(std::make_unique<TClient>(*queue_, *wake_up_, "alice", tcp_port, true));
  clients_.push_back(std::make_unique<TClient>(*queue_, *wake_up_, "bob", tcp_port, false));
  clients_.push_back(std::make_unique<TClient>(*queue_, *wake_up_, "carol", tcp_port, false));
  for (auto& c : clients_) c->Tick(true);
  QTRY_VERIFY_WITH_TIMEOUT(AllListed(), 5000);
}

void TstE2E::cleanup() {
  const QString failure = TearDown();
  QVERIFY2(failure.isEmpty(), qPrintable(failure));
}

QString TstE2E::TearDown() {
  clients_.clear();
  wake_up_.reset();
  queue_.reset();
  if (!server_) return {};
  const std::optional<int> status = server_->Stop();
  server_.reset();
  if (!status) return QStringLiteral("p2p-rendezvous did not stop on SIGTERM");
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
    return QStringLiteral("p2p-rendezvous ended with wait status %1").arg(*status);
  return {};
}

void TstE2E::messagesReachExactlyTheirAddressees() {
  struct Direct {
    const char* from;
    const char* to;
    const char* text;
  };
  const Direct direct[] = {
      {"alice", "bob", "a to b"},
      {"alice", "carol", "a to c"},
      {"bob", "alice", "b to a"},
      {"carol", "bob", "c to b"},
  };
  const std::pair<const char*, const char*> to_all[] = {{"bob", "b to all"}, {"alice", "a to all"}};

  std::map<std::string, Lines> expected;
  for (const Direct& m : direct) {
    Client(m.from).SendTo(m.to, m.text);
    expected[m.to].push_back(std::string(m.from) + " Send Message : " + m.text);
  }
  for (const auto& [from, text] : to_all) {
    Client(from).SendAll(text);
    for (const std::string& to : OthersOf(Client(from)))
      expected[to].push_back(std::string(from) + "Send Message : " + text);
  }
  for (auto& c : clients_) {
    for (const std::string& line : expected[c->Id()])
      QTRY_VERIFY2_WITH_TIMEOUT(c->Shows(line), (c->Id() + ": " + line).c_str(), 5000);
  }
  // Nothing arrived anywhere else: every chat line a client shows is one meant for it.
  for (auto& c : clients_) {
    Lines chat;
    for (const std::string& line : c->UdpLog())
      if (line.find("Send Message : ") != std::string::npos) chat.push_back(line);
    QCOMPARE(Sorted(chat), Sorted(expected[c->Id()]));
  }
}

void TstE2E::aClientThatLeavesDisappearsFromTheOthersLists() {
  Client("carol").Tick(false);
  QVERIFY(Client("carol").Users().empty());
  QTRY_COMPARE_WITH_TIMEOUT(Client("alice").Users(), Lines{"bob"}, 5000);
  QTRY_COMPARE_WITH_TIMEOUT(Client("bob").Users(), Lines{"alice"}, 5000);

  // The server has let the id go: carol can log in again and is listed everywhere.
  Client("carol").Tick(true);
  QTRY_VERIFY_WITH_TIMEOUT(AllListed(), 5000);
}

void TstE2E::hijackedRegistrationChangesNothing() {
  const int alice_port = Client("alice").Form().UDPServer().LocalPort();
  const int carol_port = Client("carol").Form().UDPServer().LocalPort();
  // alice logged in from 127.0.0.1; this claims her id from another address.
  TUdpProbe hijacker(0, "127.0.0.2");
  QVERIFY(hijacker.Bound());
  hijacker.SendTo(SERVER_UDP_PORT, "$20,alice");
  // Another host behind carol's address (a carrier-grade NAT shares it) claims her endpoint
  // from another port while hers is in use: the server asks carol over her connection, and her
  // client answers from its own endpoint.
  TUdpProbe thief(0);
  QVERIFY(thief.Bound());
  thief.SendTo(SERVER_UDP_PORT, "$20,carol");
  // Longer than the server waits for an answer to its check; then bob leaves and comes back,
  // so that everyone gets a set that shows whatever the claims did.
  QTest::qWait(2500);
  Client("bob").Tick(false);
  QTRY_COMPARE_WITH_TIMEOUT(Client("alice").Users(), Lines{"carol"}, 5000);
  Client("bob").Tick(true);
  QTRY_VERIFY_WITH_TIMEOUT(AllListed(), 5000);

  // The server runs as users run it (auto): bob's new login is relayed until his punches show
  // that the pair can go direct, then everyone is listed at the endpoint it really has.
  const auto listed_at = [&](const char* viewer, const char* id, int port) {
    const std::optional<TPeerClient> e = Client(viewer).EntryOf(id);
    return e && e->Host == "127.0.0.1" && e->Port == port;
  };
  for (const char* id : {"bob", "carol"})
    QTRY_VERIFY2_WITH_TIMEOUT(listed_at(id, "alice", alice_port), id, 5000);
  for (const char* id : {"alice", "bob"})
    QTRY_VERIFY2_WITH_TIMEOUT(listed_at(id, "carol", carol_port), id, 5000);
  for (auto& c : clients_)
    QVERIFY2(c->TcpLogText().find("127.0.0.2") == std::string::npos, c->Id().c_str());
  // alice's peers still reach her.
  Client("bob").SendTo("alice", "still you");
  QTRY_VERIFY_WITH_TIMEOUT(Client("alice").Shows("bob Send Message : still you"), 5000);
}

QTEST_MAIN(TstE2E)
#include "tst_e2e.moc"
