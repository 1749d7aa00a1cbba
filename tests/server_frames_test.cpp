/*
 * Drives the client's window logic against a fake server on loopback and checks what frames,
 * closes and resets do to the log, the check box, the user list and the UDP endpoint. The test
 * thread is the UI thread, so work handed over by the client's reader takes effect only when a
 * test serves the queue; several tests use that to fix the order of a click and a queued report. A
 * second fixture also holds the server's UDP port, so that the registration datagram can be read.
 */
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "ClientFixture.h"
#include "OwnFrames.h"
#include "UdpProbe.h"
#include "uP2PCommon.h"

namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// The frames' effects on the client: connection ends, registration, stale frames.
class ServerFramesFixture : public ClientFixture {
 protected:
  std::size_t CountLines(const std::string& line) const {
    return static_cast<std::size_t>(std::count(window.tcp_log.begin(), window.tcp_log.end(), line));
  }
  // The log must hold exactly one connection's lines, so a test that connects repeatedly clears
  // tcp_log before each round. The ASSERT leaves only this helper, not the calling test.
  void ExpectEndedByServer() {
    ASSERT_TRUE(PumpUntil([&] { return !window.checked; }));
    PumpFor(100ms);  // a second report would show up now
    EXPECT_EQ(window.tcp_log, (Lines{"Connecting to 127.0.0.1.", "Connected.", "Disconnected."}));
    EXPECT_FALSE(form->HasListenThread());
    EXPECT_TRUE(window.users.empty());
  }
};

TEST_F(ServerFramesFixture, ServerCloseUnticksTheBoxAndLogsOnce) {
  ConnectAndLogin();
  // Listed after the login, so the empty list expected at the end shows that ending the connection
  // cleared it.
  window.users = {"someone"};
  server.CloseClient();
  ExpectEndedByServer();
}

TEST_F(ServerFramesFixture, UntickWhileTheServersCloseWaitsForTheUiThreadLogsOnce) {
  // The test thread is the UI thread: it runs nothing queued until it pumps, so the user's
  // untick comes before the reader's report has run.
  const struct {
    const char* name;
    // The point the reader must have reached before the user unticks. It is polled without serving
    // the queue.
    std::function<bool()> untick_when;
  } cases[] = {
      {"the report is queued", [&] { return queue.PendingCount() == 1; }},
      {"the reader closed the connection", [&] { return !form->TCPClient().IsOpen(); }},
  };
  for (const auto& c : cases) {
    window.tcp_log.clear();
    ConnectAndLogin();
    server.CloseClient();
    const auto end = std::chrono::steady_clock::now() + 5s;
    // Sleeps instead of pumping: a pump would run the reader's report and untick the box before
    // the click below could.
    while (!c.untick_when() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(c.untick_when()) << c.name;
    Click();
    EXPECT_FALSE(window.checked) << c.name;
    PumpFor(100ms);  // the reader's report runs now, if it is queued
    // There is no "Disconnecting." here, because the server's close came before the click, and
    // "Disconnected." stands once although both the click and the report could log it.
    EXPECT_EQ(window.tcp_log, (Lines{"Connecting to 127.0.0.1.", "Connected.", "Disconnected."}))
        << c.name;
    EXPECT_TRUE(window.users.empty()) << c.name;
  }
  // The next connection ends as usual.
  window.tcp_log.clear();
  // For contrast, unticking a live connection logs "Disconnecting." first. It also shows that
  // nothing left over from the rounds above swallows or doubles the lines of a later connection.
  ConnectAndLogin();
  Click();
  PumpFor(50ms);
  EXPECT_EQ(window.tcp_log,
            (Lines{"Connecting to 127.0.0.1.", "Connected.", "Disconnecting.", "Disconnected."}));
}

TEST_F(ServerFramesFixture, ResetEndsTheConnectionLikeAClose) {
  ConnectAndLogin();
  server.ResetClient();
  ExpectEndedByServer();
}

TEST_F(ServerFramesFixture, UntrustedSizeEndsTheConnection) {
  // Two negative sizes and the largest signed 32-bit one, with at most four bytes behind them. The
  // client has to end the connection on the header alone, since the announced data never comes.
  for (const std::string& frame :
       {Frame(17, -7), Frame(17, -1, "\xff\xff\xff\xfe"), Frame(17, 0x7fffffff)}) {
    window.tcp_log.clear();
    ConnectAndLogin();
    server.Write(frame);
    ExpectEndedByServer();
    // The log shows only what the window was told; the end of stream seen by the server shows that
    // the socket itself was closed.
    EXPECT_TRUE(server.WaitEnd()) << "the client kept the connection open";
  }
}

TEST_F(ServerFramesFixture, RefusalReasonIsLoggedBeforeTheCloseOnlyWhenWellFormed) {
  const struct {
    const char* name;
    std::string payload;
    // Empty means that the refusal frame leaves no trace: the log reads as after a plain close.
    Lines between;  // what the server log shows between "Connected." and "Disconnected."
  } cases[] = {
      {"a reason", "the id is in use", {"Login refused: the id is in use"}},
      {"at the bound",
       std::string(kMaxRefusalReason, 'r'),
       {"Login refused: " + std::string(kMaxRefusalReason, 'r')}},
      {"above the bound", std::string(kMaxRefusalReason + 1, 'r'), {}},
      {"empty", "", {}},
      {"a line break", "in use\nConnected.", {}},
      {"a byte above ASCII", "in use \xe2\x80\xae", {}},
  };
  for (const auto& c : cases) {
    window.tcp_log.clear();
    ConnectAndLogin();
    // The frame and the close follow each other at once, so the reason must reach the log ahead of
    // the report of the end.
    server.Write(Frame(CMD_LOGIN_REFUSED, static_cast<std::int32_t>(c.payload.size()), c.payload));
    server.CloseClient();
    ASSERT_TRUE(PumpUntil([&] { return !window.checked; })) << c.name;
    PumpFor(50ms);
    Lines expected{"Connecting to 127.0.0.1.", "Connected."};
    expected.insert(expected.end(), c.between.begin(), c.between.end());
    expected.push_back("Disconnected.");
    EXPECT_EQ(window.tcp_log, expected) << c.name;
  }
}

TEST(RefusalPayload, CutsToTheBoundAndHidesWhatIsNotPrintable) {
  EXPECT_EQ(RefusalPayload("in use"), "in use");
  // Tab, 0x01 and 0xff each become one question mark, so five bytes stay five.
  EXPECT_EQ(RefusalPayload("a\tb\x01\xff"), "a?b??");
  EXPECT_EQ(RefusalPayload(std::string(kMaxRefusalReason + 5, 'x')).size(), kMaxRefusalReason);
  // What RefusalPayload builds passes ReadRefusal's checks, even when the original text held a
  // tab.
  EXPECT_EQ(ReadRefusal(RefusalPayload("a\tb")), "a?b");
}

// The rendezvous server's UDP port, held on loopback by the test.
class RegistrationFixture : public ServerFramesFixture {
 protected:
  TUdpProbe udp_server{SERVER_UDP_PORT};
  // Waits for the server's datagram while serving the UI queue, as the event loop would.
  std::optional<TDatagram> ServerReceive(std::chrono::milliseconds timeout = 5s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      // The frame that opens the endpoint is handled by queued work on this thread, so without
      // this call no datagram would be sent.
      queue.RunPending();
      // The short wait returns to the queue every 10 ms; the outer loop keeps the full time-out.
      if (auto d = udp_server.Receive(10ms)) return d;
    }
    return std::nullopt;
  }
  void SetUp() override {
    // The skip returns before the base SetUp, so no form is created when the port is taken.
    if (!udp_server.Bound()) GTEST_SKIP() << "UDP port 22015 is taken on this machine";
    ServerFramesFixture::SetUp();
  }
};

TEST_F(RegistrationFixture, RegistersFromTheNextFreePortAndKeepsItAcrossLogins) {
  // The server holds 127.0.0.1:22015, so the client's endpoint cannot have 22015.
  ConnectAndLogin();
  server.Write(Frame(CMD_OPEN_UDP, 0));
  const auto first = ServerReceive();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->data, "$20,abc");
  // The search for a free port goes upwards from the server's port number.
  EXPECT_GT(first->from_port, SERVER_UDP_PORT);
  ASSERT_TRUE(PumpUntil([&] { return form->UDPServer().LocalPort() == first->from_port; }));

  Click();  // disconnect: the endpoint stays
  EXPECT_TRUE(form->UDPServer().Active());
  // The blanks must not reach the datagram: "$20,xyz" is expected below.
  window.texts[TEditId::UserId] = " xyz ";
  window.texts[TEditId::ServerHost] = " 127.0.0.1 ";  // the registration takes it untrimmed
  ConnectAndLogin();
  // The first frame had no payload and this one has three bytes, yet it registers in the same way.
  server.Write(Frame(CMD_OPEN_UDP, 3, "abc"));
  const auto second = ServerReceive();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->data, "$20,xyz");
  // The same source port shows that the second frame reused the open endpoint instead of binding
  // another.
  EXPECT_EQ(second->from_port, first->from_port);

  // The endpoint shows what reaches it.
  TUdpProbe peer(0);
  peer.SendTo(first->from_port, "bob : Noop Message");
  ASSERT_TRUE(PumpUntil([&] { return !window.udp_log.empty(); }));
  EXPECT_EQ(window.udp_log, (Lines{"bob : Noop Message"}));
}

TEST_F(RegistrationFixture, UnresolvableHostSendsAndShowsNothing) {
  ConnectAndLogin();
  // Changed only after the login, so the TCP connection stands and just the registration meets the
  // new name, which the offline resolver refuses.
  window.texts[TEditId::ServerHost] = "no-such-host.invalid";
  const Lines before = window.tcp_log;
  // The endpoint still opens; only the sending fails. The macro is needed because an ASSERT inside
  // OpenEndpoint would not stop this test.
  ASSERT_NO_FATAL_FAILURE(OpenEndpoint());
  PumpFor(50ms);
  EXPECT_FALSE(ServerReceive(200ms).has_value());
  EXPECT_EQ(window.tcp_log, before);
  EXPECT_TRUE(window.checked);
}

TEST_F(RegistrationFixture, FrameQueuedBeforeUntickingIsDropped) {
  ConnectAndLogin();
  server.Write(Frame(CMD_OPEN_UDP, 0));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Looks only at the count, so the frame's work stays queued until after the click.
  while (queue.PendingCount() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(queue.PendingCount(), 1u);
  Click();
  // The frame's work runs here, when its connection has already been ended by the click, and must
  // not open the endpoint.
  queue.RunPending();
  EXPECT_FALSE(form->UDPServer().Active());
  EXPECT_FALSE(ServerReceive(100ms).has_value());
}

TEST_F(RegistrationFixture, NoFreePortLeavesTheEndpointClosedWithOneLine) {
  TUdpProbe last_port(65535);
  if (!last_port.Bound()) GTEST_SKIP() << "UDP port 65535 is taken on this machine";
  // The search starts at the highest port number, which the probe holds, so there is no next port
  // to try.
  form->UDPServer().DefaultPort = 65535;
  ConnectAndLogin();
  server.Write(Frame(CMD_OPEN_UDP, 0));
  // The third line follows "Connecting to 127.0.0.1." and "Connected."; the connection itself
  // stays up.
  ASSERT_TRUE(PumpUntil([&] { return window.tcp_log.size() == 3; }));
  EXPECT_EQ(window.tcp_log.back(),
            "UDP endpoint could not be opened : Could not bind socket. Address and port are "
            "already in use.");
  EXPECT_FALSE(form->UDPServer().Active());
  EXPECT_FALSE(ServerReceive(100ms).has_value());
}

}  // namespace
