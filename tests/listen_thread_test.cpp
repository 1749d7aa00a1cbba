/*
 * Runs the reader thread against a fake server on loopback and checks what it hands to the UI
 * queue. The server writes raw frames, the reader cuts the byte stream into header and payload,
 * and its callbacks run when the test pumps the queue. The tests cover framing, a throwing
 * handler, a connection closed by the server and a requested stop.
 */
#include <gtest/gtest.h>

#include <thread>

#include "ClientFixture.h"
#include "ListenThread.h"

namespace {

using namespace std::chrono_literals;

struct TSeen {
  int cmd;
  std::string payload;
  bool operator==(const TSeen&) const = default;
};

// A reader on a real loopback connection, with the test thread as the UI thread.
class ReaderFixture : public ::testing::Test {
 protected:
  TUiQueue queue;
  TFakeServer server;
  TTcpClient client;
  std::unique_ptr<TListenThread> reader;
  std::vector<TSeen> seen;
  int lost = 0;

  void SetUp() override {
    client.Host = "127.0.0.1";
    client.Port = server.Port();
    client.Connect();
    ASSERT_TRUE(server.Accept());
    reader = std::make_unique<TListenThread>(queue, client.Connection());
    // Runs inside the pump on the test thread, so seen needs no lock.
    reader->OnReceive = [this](TPacketHeader h, const std::string& s) {
      EXPECT_TRUE(queue.IsUiThread());
      seen.push_back({h.Cmd, s});
    };
    reader->OnConnectionLost = [this] { ++lost; };
    reader->Start();
  }
  // The queue closes before the reader is destroyed, while the queue and client it was built on
  // still exist.
  void TearDown() override {
    queue.Close();
    reader.reset();
  }
  template <class Pred>
  bool PumpUntil(Pred pred) {
    // The leading :: picks the free function; without it the name would find this member.
    return ::PumpUntil(queue, pred);
  }
};

TEST_F(ReaderFixture, HandsOverWholeFramesInOrderWhateverTheSegments) {
  // Several frames in one segment, including an unknown command with a payload.
  server.Write(Frame(16, 0) + Frame(1, 5, "xxxxx") + Frame(0, 0) + Frame(17, 2, "ab"));
  // One frame spread over many segments.
  const std::string spread = Frame(17, -1, std::string("\0\0\0\5", 4) + "hello");
  // This header carries -1 as its size, and the length follows as four bytes, 0 0 0 5; only
  // "hello" is expected as payload.
  for (char c : spread) {
    server.Write(std::string(1, c));
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(PumpUntil([&] { return seen.size() == 5; }));
  EXPECT_EQ(seen, (std::vector<TSeen>{{16, ""}, {1, "xxxxx"}, {0, ""}, {17, "ab"}, {17, "hello"}}));
  EXPECT_EQ(lost, 0);
}

TEST_F(ReaderFixture, FailingHandlerDoesNotStopTheReader) {
  int calls = 0;
  // OnReceive is only read on the UI thread, which is this thread, so it may change here.
  reader->OnReceive = [&](TPacketHeader h, const std::string&) {
    ++calls;
    if (h.Cmd == 16) throw std::runtime_error("handler failed");
    seen.push_back({h.Cmd, ""});
  };
  server.Write(Frame(16, 0) + Frame(17, 0));
  // Counting calls rather than seen entries shows both frames arrived: the first throws before it
  // is recorded.
  ASSERT_TRUE(PumpUntil([&] { return calls == 2; }));
  EXPECT_EQ(seen, (std::vector<TSeen>{{17, ""}}));
}

TEST_F(ReaderFixture, ServerCloseWhileWaitingForAHeaderIsReportedOnce) {
  server.CloseClient();
  ASSERT_TRUE(PumpUntil([&] { return lost == 1 && reader->Finished(); }));
  EXPECT_TRUE(seen.empty());
  EXPECT_FALSE(client.IsOpen());
}

TEST_F(ReaderFixture, ServerCloseAfterPartOfAHeaderDropsTheBytes) {
  server.Write(Frame(16, 0).substr(0, 10));
  // Gives the reader time to take the ten bytes before the close arrives.
  std::this_thread::sleep_for(20ms);
  server.CloseClient();
  ASSERT_TRUE(PumpUntil([&] { return lost == 1 && reader->Finished(); }));
  EXPECT_TRUE(seen.empty());
}

TEST_F(ReaderFixture, StopRequestThenCloseEndsItSilently) {
  // The stop request comes before the close, so the ended connection is not reported as lost.
  reader->Terminate();
  client.CloseSilently();
  ASSERT_TRUE(PumpUntil([&] { return reader->Finished(); }));
  EXPECT_EQ(lost, 0);
}

}  // namespace
