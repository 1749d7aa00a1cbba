// The client against a hostile server or network: sets that name broadcast and multicast
// destinations, names whose lookup hangs, and a server host that drops SYNs. Each case checks
// the bound that keeps the window answering and the client from flooding anyone.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netdb.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "DatagramSocket.h"
#include "Destination.h"
#include "FakeServer.h"
#include "FakeWindow.h"
#include "HostResolve.h"
#include "Pump.h"
#include "SocketError.h"
#include "SynDropListener.h"
#include "UdpProbe.h"
#include "uNATClient.h"

namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

in_addr Addr(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a;
}

std::string RefusedText(const char* address) {
  return std::string("Refused to send to the broadcast or multicast address ") + address + ".";
}

// Message of what fn throws, "" when it throws nothing.
template <class Fn>
std::string ErrorOf(Fn fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

// A lookup that blocks until released; counts how often it was entered. Shared with the
// lookup threads, which may outlive the test's resolver.
struct TGate {
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
  int entered = 0;

  void Release() {
    const std::lock_guard lock(mutex);
    open = true;
    opened.notify_all();
  }
  int Entered() {
    const std::lock_guard lock(mutex);
    return entered;
  }
};

THostLookup HangingLookup(const std::shared_ptr<TGate>& gate) {
  return [gate](const std::string& name, in_addr& out) {
    std::unique_lock lock(gate->mutex);
    ++gate->entered;
    gate->opened.wait(lock, [&] { return gate->open; });
    if (name.rfind("ok.", 0) != 0) return EAI_NONAME;
    out = Addr("127.0.0.1");
    return 0;
  };
}

// Runs fn on a thread of its own and waits for it with a deadline far beyond every bound,
// so that a hang fails the test instead of stalling it.
template <class Fn>
bool FinishesWithin(Fn fn, std::chrono::seconds deadline = 20s) {
  auto done = std::async(std::launch::async, std::move(fn));
  if (done.wait_for(deadline) != std::future_status::ready) {
    ADD_FAILURE() << "still running after " << deadline.count() << " s";
    std::abort();  // the thread cannot be abandoned safely
  }
  done.get();
  return true;
}

// Runs fn on a thread in a network namespace of its own with only loopback up, so that a
// broken refusal sends nothing beyond this machine's private loopback. Root only.
void InPrivateNetwork(const std::function<void()>& fn) {
  std::string failure;
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      failure = "unshare: " + std::string(std::strerror(errno));
      return;
    }
    TFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq req{};
    std::strcpy(req.ifr_name, "lo");
    if (::ioctl(fd.Get(), SIOCGIFFLAGS, &req) != 0) failure = "SIOCGIFFLAGS";
    req.ifr_flags |= IFF_UP;
    if (failure.empty() && ::ioctl(fd.Get(), SIOCSIFFLAGS, &req) != 0) failure = "SIOCSIFFLAGS";
    if (failure.empty()) fn();
  }).join();
  ASSERT_EQ(failure, "");
}

#define SKIP_UNLESS_ROOT()                                             \
  if (::geteuid() != 0)                                                \
  GTEST_SKIP() << "needs root to make a network namespace, so that a " \
                  "broadcast sent by a fault cannot leave the machine"

// --- Broadcast and multicast destinations ---------------------------------------------------

TEST(HostileDestination, BroadcastAndMulticastAreRecognised) {
  const std::vector<in_addr> local = {Addr("10.1.2.255"), Addr("192.168.0.255")};
  const struct {
    const char* address;
    bool refused;
  } rows[] = {
      {"255.255.255.255", true}, {"224.0.0.0", true},        {"224.0.0.1", true},
      {"239.255.255.250", true}, {"239.255.255.255", true},  {"10.1.2.255", true},
      {"192.168.0.255", true},   {"223.255.255.255", false}, {"240.0.0.0", false},
      {"127.0.0.1", false},      {"10.1.2.254", false},      {"10.1.3.255", false},
      {"192.168.1.255", false},  {"198.18.0.1", false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(IsBroadcastOrMulticast(Addr(row.address), local), row.refused) << row.address;
}

TEST(HostileDestination, EveryInterfaceBroadcastIsRefused) {
  for (const in_addr b : LocalBroadcastAddresses())
    EXPECT_EQ(ErrorOf([&] { CheckUnicastDestination(b); }), RefusedText(FormatIPv4(b).c_str()));
  EXPECT_EQ(ErrorOf([] { CheckUnicastDestination(Addr("127.0.0.1")); }), "");
}

TEST(HostileDestination, EndpointSendsNothingToThem) {
  SKIP_UNLESS_ROOT();
  InPrivateNetwork([] {
    TUiQueue queue;
    THostResolver resolver([](const std::string& name, in_addr& out) {
      out = Addr(name == "bcast.test" ? "255.255.255.255" : "239.1.2.3");
      return 0;
    });
    TDatagramSocket udp(queue);
    udp.Resolver = &resolver;
    udp.DefaultPort = 0;
    const struct {
      const char* host;
      const char* refused;
    } rows[] = {
        {"255.255.255.255", "255.255.255.255"},
        {" 255 . 255 . 255 . 255 ", "255.255.255.255"},
        {"224.0.0.1", "224.0.0.1"},
        {"239.255.255.250", "239.255.255.250"},
        {"bcast.test", "255.255.255.255"},  // a name that resolves to one
        {"mcast.test", "239.1.2.3"},
    };
    for (const auto& row : rows)
      EXPECT_EQ(ErrorOf([&] { udp.Send(row.host, 5000, "x"); }), RefusedText(row.refused))
          << row.host;
    TUdpProbe probe(0);
    udp.Send("127.0.0.1", probe.Port(), "still sends");
    const auto got = probe.Receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, "still sends");
  });
}

// One client logged in to a fake server, the test thread as UI thread.
struct TClient {
  TUiQueue queue;
  TFakeWindow window;
  TFakeServer server;
  TFrmP2PClient form{window, queue, [] { return std::vector<std::string>{"127.0.0.1"}; }};

  TClient() {
    form.FormCreate();
    form.TCPClient().Port = server.Port();
    window.texts[TEditId::UserId] = "me";
    window.texts[TEditId::ServerHost] = "127.0.0.1";
  }
  void LogIn() {
    form.SetTCPActive(true);
    ASSERT_TRUE(server.Accept());
    ASSERT_EQ(server.Read(16 + 9).size(), 25u);
  }
  // Sends the set and waits until the UI thread has applied it (its log line appears).
  void ApplySet(const std::string& set) {
    const std::size_t lines = window.tcp_log.size();
    server.Write(Frame(CMD_CONN_INFO_SET, static_cast<std::int32_t>(set.size()), set));
    ASSERT_TRUE(PumpUntil(queue, [&] { return window.tcp_log.size() > lines; }));
    PumpFor(queue, 100ms);  // the hand-off returns to the reader after the log line
  }
};

std::string Group(const std::string& id, const std::string& host, int port) {
  return id + "\r\n" + host + "\r\n" + std::to_string(port) + "\r\n";
}

TEST(HostileDestination, DirectedBroadcastComesFromAddressAndNetmask) {
  const struct {
    const char* address;
    const char* netmask;
    const char* broadcast;  // nullptr: none
  } rows[] = {
      {"10.77.0.2", "255.255.255.0", "10.77.0.255"},
      {"192.168.1.130", "255.255.255.128", "192.168.1.255"},
      {"172.16.5.9", "255.240.0.0", "172.31.255.255"},
      {"127.0.0.1", "255.0.0.0", "127.255.255.255"},
      {"10.0.0.5", "255.255.255.252", "10.0.0.7"},  // /30: the smallest with a broadcast
      {"10.0.0.4", "255.255.255.254", nullptr},     // /31: both addresses are hosts
      {"10.0.0.4", "255.255.255.255", nullptr},
  };
  for (const auto& row : rows) {
    const auto b = DirectedBroadcast(Addr(row.address), Addr(row.netmask));
    EXPECT_EQ(b ? FormatIPv4(*b) : "none", row.broadcast ? row.broadcast : "none") << row.address;
  }
}

// In the private network: a veth pair whose end has 10.77.0.2/24 and no broadcast address
// configured, as `ip addr add` without `brd` leaves it. The kernel still routes 10.77.0.255 as
// the subnet's broadcast.
constexpr const char* kBareSubnetBroadcast = "10.77.0.255";
void AddSubnetWithoutBroadcast() {
  std::string ip;
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (::access(path, X_OK) == 0) ip = path;
  ASSERT_FALSE(ip.empty()) << "the ip tool (iproute2) is not installed";
  // A child started from this thread is in its network namespace.
  for (const std::string args :
       {" link add p2pbare0 type veth peer name p2pbare1", " addr add 10.77.0.2/24 dev p2pbare0",
        " link set p2pbare0 up", " link set p2pbare1 up"})
    ASSERT_EQ(std::system((ip + args).c_str()), 0) << args;
}

TEST(HostileDestination, SetStopsAtABroadcastGroupAndSendAllShowsTheRefusal) {
  SKIP_UNLESS_ROOT();
  InPrivateNetwork([] {
    AddSubnetWithoutBroadcast();
    const auto local = LocalBroadcastAddresses();
    EXPECT_TRUE(std::any_of(local.begin(), local.end(),
                            [](in_addr b) { return FormatIPv4(b) == kBareSubnetBroadcast; }));
    const char* refused[] = {"255.255.255.255", "224.0.0.251", kBareSubnetBroadcast};
    for (const char* target : refused) {
      TClient c;
      c.LogIn();
      TUdpProbe a(0), z(0);
      c.ApplySet(Group("a", "127.0.0.1", a.Port()) + Group("flood", target, 9) +
                 Group("z", "127.0.0.1", z.Port()));
      EXPECT_EQ(c.window.users, (Lines{"a", "flood"})) << target;
      const auto punch = a.Receive();
      ASSERT_TRUE(punch) << target;
      EXPECT_EQ(punch->data, "me : Noop Message");
      EXPECT_FALSE(z.Receive(300ms)) << target;  // the set stopped at the refused group

      c.window.texts[TEditId::Message] = "hi";
      EXPECT_EQ(ErrorOf([&] { c.form.BtnSendAllMsgClick(); }), RefusedText(target));
      const auto msg = a.Receive();
      ASSERT_TRUE(msg) << target;
      EXPECT_EQ(msg->data, "meSend Message : hi");
      c.window.selected = 1;
      EXPECT_EQ(ErrorOf([&] { c.form.BtnSendMsgClick(); }), RefusedText(target));
    }
  });
}

// --- Name lookups that hang ---------------------------------------------------------------

// A lookup that gives up has the resolver's own description, as every number the table lacks.
const std::string kGaveUp =
    "Socket Error # " + std::to_string(EAI_AGAIN) + "\r\nTemporary failure in name resolution";

TEST(HostileLookup, SendFailsAfterTheWaitAndThreadsStayBounded) {
  const auto gate = std::make_shared<TGate>();
  THostResolver resolver(HangingLookup(gate), 100ms, 2);
  TUiQueue queue;
  TDatagramSocket udp(queue);
  udp.Resolver = &resolver;
  udp.DefaultPort = 0;

  const struct {
    const char* host;
    int entered_after;  // lookups started so far: a running name is joined, not started again
  } rows[] = {{"h1.test", 1}, {"h2.test", 2}, {"h3.test", 2}, {"h1.test", 2}, {"h4.test", 2}};
  for (const auto& row : rows) {
    FinishesWithin(
        [&] { EXPECT_EQ(ErrorOf([&] { udp.Send(row.host, 5000, "x"); }), kGaveUp) << row.host; });
    EXPECT_EQ(gate->Entered(), row.entered_after) << row.host;
    EXPECT_EQ(resolver.Outstanding(), static_cast<std::size_t>(row.entered_after)) << row.host;
  }

  // Once the resolver answers, its threads end and names resolve again.
  gate->Release();
  EXPECT_TRUE(PumpUntil(queue, [&] { return resolver.Outstanding() == 0; }));
  TUdpProbe probe(0);
  udp.Send("ok.test", probe.Port(), "resolved");
  const auto got = probe.Receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "resolved");
}

TEST(HostileLookup, DefaultBoundsHoldAtTheirLimit) {
  const auto gate = std::make_shared<TGate>();
  THostResolver resolver(HangingLookup(gate));  // kLookupWait, kMaxLookupThreads
  for (std::size_t i = 0; i <= kMaxLookupThreads; ++i) {
    const std::string name = "n" + std::to_string(i) + ".test";
    FinishesWithin([&] { EXPECT_EQ(ErrorOf([&] { resolver.Resolve(name); }), kGaveUp) << name; });
  }
  EXPECT_EQ(gate->Entered(), static_cast<int>(kMaxLookupThreads));
  EXPECT_EQ(resolver.Outstanding(), kMaxLookupThreads);
  gate->Release();
}

TEST(HostileLookup, ResolverOutcomesPassThroughAlwaysWithADescription) {
  const auto text = [](int code, const std::string& description) {
    return "Socket Error # " + std::to_string(code) + "\r\n" + description;
  };
  const struct {
    int code;
    int sys_errno;  // errno as the lookup left it
    std::string text;
  } rows[] = {{EAI_NONAME, 0, text(EAI_NONAME, "Host not found.")},
              {EAI_FAIL, 0, text(EAI_FAIL, "Host not found.")},
              {EAI_AGAIN, 0, kGaveUp},
              {EAI_MEMORY, 0, text(EAI_MEMORY, "Memory allocation failure")},
              {EAI_SYSTEM, 0, text(EAI_SYSTEM, "System error")},
              {EAI_SYSTEM, ECONNREFUSED, text(ECONNREFUSED, "Connection refused.")},
              {EAI_SYSTEM, ENOENT, text(ENOENT, "No such file or directory")}};
  for (const auto& row : rows) {
    THostResolver resolver([&](const std::string&, in_addr&) {
      errno = row.sys_errno;
      return row.code;
    });
    EXPECT_EQ(ErrorOf([&] { resolver.Resolve("x.test"); }), row.text);
  }
  THostResolver resolver([](const std::string&, in_addr& out) {
    out = Addr("10.9.8.7");
    return 0;
  });
  EXPECT_EQ(FormatIPv4(resolver.Resolve("x.test")), "10.9.8.7");
  EXPECT_EQ(FormatIPv4(resolver.Resolve("LocalHost")), "127.0.0.1");  // no lookup for these
  EXPECT_EQ(FormatIPv4(resolver.Resolve(" 10 .0.0. 1")), "10.0.0.1");
}

TEST(HostileLookup, SetWithAHangingNameStopsThereAndTheUiThreadGoesOn) {
  const auto gate = std::make_shared<TGate>();
  THostResolver resolver(HangingLookup(gate), 100ms, 2);
  TClient c;
  c.form.UDPServer().Resolver = &resolver;
  c.form.UDPServer().DefaultPort = 0;
  c.LogIn();
  TUdpProbe a(0), z(0);
  c.ApplySet(Group("a", "127.0.0.1", a.Port()) + Group("slow", "hang.test", 9) +
             Group("z", "127.0.0.1", z.Port()));
  EXPECT_EQ(c.window.users, (Lines{"a", "slow"}));
  EXPECT_TRUE(a.Receive());
  EXPECT_FALSE(z.Receive(300ms));
  c.window.selected = 1;
  EXPECT_EQ(ErrorOf([&] { c.form.BtnSendMsgClick(); }), kGaveUp);
  gate->Release();
}

TEST(HostileLookup, ConnectToAHangingNameFailsWithTheLookupError) {
  const auto gate = std::make_shared<TGate>();
  THostResolver resolver(HangingLookup(gate), 100ms, 2);
  TClient c;
  c.form.TCPClient().Resolver = &resolver;
  c.window.texts[TEditId::ServerHost] = "hang.test";
  FinishesWithin([&] { c.form.SetTCPActive(true); });
  EXPECT_EQ(c.window.tcp_log,
            (Lines{"Resolving hostname hang.test.", "Error while connecting : " + kGaveUp}));
  EXPECT_FALSE(c.window.checked);
  gate->Release();
}

// --- A server host that drops SYNs ------------------------------------------------------

const std::string kTimedOut = "Socket Error # 110\r\nConnection timed out.";
const std::string kAborted = "Socket Error # 4\r\nInterrupted system call.";

TEST(HostileConnect, TimeLimitOrAbortEndsTheConnectWithNoSocketLeft) {
  TSynDropListener dead;
  const struct {
    const char* name;
    std::chrono::milliseconds limit;
    int abort_on_call;  // the hook's call that asks to abort; 0: never
    std::string error;
  } rows[] = {
      {"time limit", 300ms, 0, kTimedOut},
      {"abort at the first wait", 20s, 1, kAborted},
      {"abort at the fifth wait", 20s, 5, kAborted},
  };
  for (const auto& row : rows) {
    const int sockets = OpenSocketCount();
    TTcpClient client;
    client.Host = "127.0.0.1";
    client.Port = dead.Port();
    client.ConnectTimeout = row.limit;
    int calls = 0;
    bool connecting_seen = true;
    client.OnConnectWait = [&] {
      connecting_seen = connecting_seen && client.Connecting();
      return ++calls != row.abort_on_call;
    };
    const auto start = std::chrono::steady_clock::now();
    FinishesWithin([&] { EXPECT_EQ(ErrorOf([&] { client.Connect(); }), row.error) << row.name; });
    if (row.abort_on_call == 0) {
      EXPECT_GE(std::chrono::steady_clock::now() - start, row.limit) << row.name;
      EXPECT_GT(calls, 1) << row.name;  // the window had its turns while waiting
    } else {
      EXPECT_EQ(calls, row.abort_on_call) << row.name;
    }
    EXPECT_TRUE(connecting_seen) << row.name;
    EXPECT_FALSE(client.Connecting()) << row.name;
    EXPECT_FALSE(client.IsOpen()) << row.name;
    EXPECT_EQ(OpenSocketCount(), sockets) << row.name;
  }
}

TEST(HostileConnect, WindowLogsTheTimeOutAtTheDefaultLimit) {
  TSynDropListener dead;
  TClient c;
  c.form.TCPClient().Port = dead.Port();
  ASSERT_EQ(c.form.TCPClient().ConnectTimeout, kConnectTimeLimit);
  const auto start = std::chrono::steady_clock::now();
  FinishesWithin([&] { c.form.SetTCPActive(true); }, 60s);
  EXPECT_GE(std::chrono::steady_clock::now() - start, kConnectTimeLimit);
  EXPECT_EQ(c.window.tcp_log,
            (Lines{"Connecting to 127.0.0.1.", "Error while connecting : " + kTimedOut}));
  EXPECT_FALSE(c.window.checked);
  EXPECT_FALSE(c.form.HasListenThread());
}

TEST(HostileConnect, WaitHookLeavesAnAnsweringServerAlone) {
  TClient c;
  int calls = 0;
  c.form.TCPClient().OnConnectWait = [&] { return ++calls > 0; };
  c.LogIn();
  EXPECT_EQ(c.window.tcp_log, (Lines{"Connecting to 127.0.0.1.", "Connected."}));
  EXPECT_TRUE(c.form.TCPClient().IsOpen());
  // The login went out on a blocking socket again: the reader still sees the server's frames.
  c.server.Write(Frame(CMD_CONN_INFO_SET, 0));
  EXPECT_TRUE(PumpUntil(c.queue, [&] { return c.window.tcp_log.size() == 3; }));
}

}  // namespace
