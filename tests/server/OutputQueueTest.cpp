// One connection's output: shared sets, latest wins, whole frames, order kept. The peer of a
// socket pair reads only when the test says so, so the socket fills as a slow client's would.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Connection.h"
#include "FrameSplitter.h"
#include "OutputQueue.h"
#include "PrivateFrames.h"
#include "Wire.h"
#include "uP2PCommon.h"

namespace {

// Far more than the socket pair takes at its smallest buffer, within the splitter's bound.
constexpr std::size_t kBig = 60 * 1024;

// A frame whose payload is its name, padded to size with '.' so big ones fill the socket.
std::string Payload(const std::string& name, std::size_t size) {
  std::string p = name;
  p.resize(std::max(size, name.size()), '.');
  return p;
}

std::string NameOf(const std::string& payload) {
  return payload.substr(0, payload.find('.'));
}

class OutputQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    writer_ = TFd(fds[0]);
    reader_ = TFd(fds[1]);
    const int smallest = 1;  // the kernel raises it to its minimum
    ::setsockopt(writer_.Get(), SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest);
  }

  // Reads everything the socket holds now; the names of the whole frames read so far.
  std::vector<std::string> Read() {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(reader_.Get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) break;
      in_.Append(buf, static_cast<std::size_t>(n));
    }
    TClientFrame f;
    TFrameSplitter::ENext next;
    while ((next = in_.Next(f)) == TFrameSplitter::ENext::Frame) {
      EXPECT_EQ(f.header.Cmd, f.payload[0] == 's'   ? CMD_CONN_INFO_SET
                              : f.payload[0] == 'k' ? CMD_PRIVATE_KEYS
                                                    : CMD_OPEN_UDP);
      names_.push_back(NameOf(f.payload));
    }
    EXPECT_EQ(next, TFrameSplitter::ENext::NeedMore) << "the stream lost its frame alignment";
    return names_;
  }
  // Reads and writes in turn until the queue is empty; the names of every frame received.
  std::vector<std::string> ReadAll(TOutputQueue& q) {
    for (int round = 0; round < 10000 && !q.Empty(); ++round) {
      Read();
      EXPECT_EQ(q.WriteTo(writer_.Get()), 0);
    }
    EXPECT_TRUE(q.Empty());
    return Read();
  }

  TFd writer_;
  TFd reader_;
  TFrameSplitter in_;
  std::vector<std::string> names_;
};

// Names starting with 's' are sets, 'k' keys frames, others control frames; a capital first letter
// makes the frame big enough to fill the socket. Each push is followed by a write, as a connection
// does.
struct TCase {
  const char* what;
  std::vector<std::string> pushes;
  std::vector<std::string> received;
};

TEST_F(OutputQueueTest, NewerSetReplacesAnUnstartedOneWhileFramesKeepTheirOrder) {
  const std::vector<TCase> cases = {
      {"sets into a full socket: the first finishes, the last wins",
       {"sBig1", "s2", "s3", "s4"},
       {"sBig1", "s4"}},
      {"frames between sets are all sent, in order",
       {"sBig1", "f", "s2", "g", "s3"},
       {"sBig1", "f", "g", "s3"}},
      {"a set is not dropped for a later frame", {"sBig1", "s2", "f"}, {"sBig1", "s2", "f"}},
      {"behind a partly written frame", {"Fbig", "s1", "s2", "g"}, {"Fbig", "s2", "g"}},
      {"a set already written is never replaced", {"s1", "s2"}, {"s1", "s2"}},
      {"a set replaced takes its keys frame along; each set sent keeps its own",
       {"sBig1", "k1", "s2", "k2", "s3", "k3"},
       {"sBig1", "k1", "s3", "k3"}},
      {"newer keys of the same set replace those not started",
       {"sBig1", "k1", "k2", "k3"},
       {"sBig1", "k3"}},
      {"keys partly written finish first", {"s1", "kBig1", "k2", "k3"}, {"s1", "kBig1", "k3"}},
      {"keys behind a frame are not replaced",
       {"sBig1", "k1", "f", "k2"},
       {"sBig1", "k1", "f", "k2"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    names_.clear();
    TOutputQueue q;
    for (const std::string& name : c.pushes) {
      const bool big = name[0] == 'F' || name.find("Big") != std::string::npos;
      const bool set = name[0] == 's';
      const bool keys = name[0] == 'k';
      std::string frame = ServerFrame(set    ? CMD_CONN_INFO_SET
                                      : keys ? CMD_PRIVATE_KEYS
                                             : CMD_OPEN_UDP,
                                      Payload(name, big ? kBig : 0));
      if (set)
        q.PushSet(std::make_shared<const std::string>(std::move(frame)));
      else if (keys)
        q.PushKeys(std::make_shared<const std::string>(std::move(frame)));
      else
        q.PushFrame(std::move(frame));
      ASSERT_EQ(q.WriteTo(writer_.Get()), 0);
      if (big) {
        ASSERT_FALSE(q.Empty()) << "the socket took a big frame whole";
      }
    }
    EXPECT_EQ(ReadAll(q), c.received);
  }
}

TEST_F(OutputQueueTest, PartlyWrittenSetFinishesWholeBeforeTheNewerOne) {
  const TFrameBytes older =
      std::make_shared<const std::string>(ServerFrame(CMD_CONN_INFO_SET, Payload("sOld", kBig)));
  const TFrameBytes newer =
      std::make_shared<const std::string>(ServerFrame(CMD_CONN_INFO_SET, Payload("sNew", kBig)));
  TOutputQueue q;
  q.PushSet(older);
  ASSERT_EQ(q.WriteTo(writer_.Get()), 0);
  const std::size_t left = q.Pending();
  ASSERT_GT(left, 0u);
  ASSERT_LT(left, older->size()) << "nothing of the older set was written";
  q.PushSet(newer);
  EXPECT_EQ(q.Pending(), left + newer->size());
  EXPECT_EQ(ReadAll(q), (std::vector<std::string>{"sOld", "sNew"}));
  EXPECT_EQ(q.Pending(), 0u);
}

// A TCP connection on loopback whose accepting side never reads; its receive buffer is the
// smallest the kernel allows. Returns the accepted (server) side in server.
TFd TcpPairOnLoopback(TFd& server) {
  TFd listener(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listener.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener.Get(), 1) != 0 ||
      ::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return TFd();
  TFd client(::socket(AF_INET, SOCK_STREAM, 0));
  const int smallest = 1;
  ::setsockopt(client.Get(), SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest);
  if (::connect(client.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return TFd();
  server = TFd(::accept4(listener.Get(), nullptr, nullptr, SOCK_NONBLOCK));
  return client;
}

int InQueue(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

TEST(ConnectionOutputTest, ConnectionsShareOneSetAndCountWhatTheirPeerHasNotTaken) {
  TFd server_a, server_b;
  const TFd client_a = TcpPairOnLoopback(server_a);
  const TFd client_b = TcpPairOnLoopback(server_b);
  ASSERT_TRUE(client_a.Valid() && server_a.Valid() && client_b.Valid() && server_b.Valid());
  const sockaddr_in peer{};
  TConnection a(std::move(server_a), peer);
  TConnection b(std::move(server_b), peer);
  // Bigger than the send buffer and the peer's receive buffer together.
  const TFrameBytes set = std::make_shared<const std::string>(
      ServerFrame(CMD_CONN_INFO_SET, Payload("s", 8 * 1024 * 1024)));
  ASSERT_EQ(a.SendSet(set), TConnection::EIo::Ok);
  ASSERT_EQ(b.SendSet(set), TConnection::EIo::Ok);
  EXPECT_EQ(set.use_count(), 3) << "each connection holds the set itself, not a copy";
  for (const auto& [conn, client] : {std::pair{&a, client_a.Get()}, {&b, client_b.Get()}}) {
    ASSERT_TRUE(conn->HasOutput());
    // Every byte is still queued here, unacknowledged in the kernel, or in the peer's receive
    // queue (a byte just acknowledged may briefly count twice, never zero times).
    EXPECT_LE(conn->Unsent(), set->size());
    EXPECT_GE(conn->Unsent() + static_cast<std::size_t>(InQueue(client)), set->size());
    EXPECT_GT(conn->Unsent(), set->size() / 2) << "the unsent part of the shared set counts";
  }
  ASSERT_EQ(a.Send(ServerFrame(CMD_OPEN_UDP)), TConnection::EIo::Ok);
  EXPECT_LE(a.Unsent(), set->size() + kHeaderSize);
  EXPECT_GE(a.Unsent() + static_cast<std::size_t>(InQueue(client_a.Get())),
            set->size() + kHeaderSize);
}

TEST_F(OutputQueueTest, WriteToAClosedPeerFailsWithoutASignal) {
  TOutputQueue q;
  q.PushFrame(ServerFrame(CMD_OPEN_UDP));
  reader_.Reset();
  EXPECT_EQ(q.WriteTo(writer_.Get()), EPIPE);
  EXPECT_FALSE(q.Empty());
}

}  // namespace
