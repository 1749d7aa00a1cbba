/*
 * Drives the client form through a fake window against a fake server on the loopback address. A
 * click changes the tick; ticking connects and sends the login, unticking disconnects. The tests
 * then compare two records: the status lines the window collected and the bytes the server
 * received. Waiting for the connection's end on the server side is what proves that nothing
 * followed the login.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "ClientFixture.h"
#include "SocketError.h"

namespace {

using Lines = std::vector<std::string>;

TEST(FormCreate, ProposesTheFirstLocalAddressOrNothing) {
  TUiQueue queue;
  const struct {
    std::function<std::vector<std::string>()> addresses;
    const char* expected;
  } cases[] = {
      {[] {
         return std::vector<std::string>{"10.0.0.5", "192.168.1.2"};
       },
       "10.0.0.5"},
      {[] { return std::vector<std::string>{}; }, ""},
      {[]() -> std::vector<std::string> { throw ESocketError(-2, "Host not found."); }, ""},
  };
  for (const auto& c : cases) {
    TFakeWindow w;
    // The field starts with other text, so the two cases without an address show that FormCreate
    // overwrites it with nothing rather than leaving it alone.
    w.texts[TEditId::ServerHost] = "edTCPHost";
    TFrmP2PClient form(w, queue, c.addresses);
    form.FormCreate();
    EXPECT_EQ(w.GetText(TEditId::ServerHost), c.expected);
    EXPECT_EQ(form.LocalIP(), c.expected);
    EXPECT_TRUE(w.tcp_log.empty());
  }
}

TEST_F(ClientFixture, ClosingWhileConnectedSendsAndLogsNothing) {
  ConnectAndLogin();
  // Copied before the form is destroyed, so that any line logged during the teardown shows up as a
  // difference.
  const auto lines = window.tcp_log;
  form.reset();
  EXPECT_TRUE(server.WaitEnd()) << "something was sent after the login";
  EXPECT_EQ(window.tcp_log, lines);
}

TEST_F(ClientFixture, LoginIsTheOnlyThingSentAndUntickingDisconnects) {
  Click();
  EXPECT_EQ(window.tcp_log, (Lines{"Connecting to 127.0.0.1.", "Connected."}));
  EXPECT_TRUE(form->HasListenThread());
  ASSERT_TRUE(server.Accept());
  // The id stands in a ten-byte space padded with zeros, ahead of a four-byte length with its low
  // byte first. Here that length is 8, for the eight characters of the local address that follow
  // the 16 bytes of header.
  const unsigned char login[] = {0x00, 0x03, 'a', 'b', 'c', 0,   0,   0,   0,   0,   0,   0,
                                 0x08, 0,    0,   0,   '1', '0', '.', '0', '.', '0', '.', '5'};
  EXPECT_EQ(server.Read(sizeof login), std::string(login, login + sizeof login));

  Click();
  EXPECT_EQ(window.tcp_log,
            (Lines{"Connecting to 127.0.0.1.", "Connected.", "Disconnecting.", "Disconnected."}));
  EXPECT_FALSE(form->HasListenThread());
  EXPECT_TRUE(server.WaitEnd()) << "the client sent more than the login frame";
}

TEST_F(ClientFixture, TheLoginConnectionNoticesADeadPathLikeTheServer) {
  Click();
  ASSERT_TRUE(form->TCPClient().IsOpen());
  const int fd = form->TCPClient().Connection()->Handle();
  const auto option = [fd](int level, int name) {
    // Starts at a value none of the checks expects, so a getsockopt call that fails cannot pass
    // for a match.
    int value = -1;
    socklen_t len = sizeof value;
    EXPECT_EQ(::getsockopt(fd, level, name, &value, &len), 0) << name;
    return value;
  };
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 10);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 5);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 3);
  // In milliseconds, and equal to the keepalive total: 10 s idle plus 3 probes 5 s apart is 25 s.
  // Keepalive probes an idle connection; this limit covers data that was sent and stays
  // unacknowledged.
  EXPECT_EQ(option(IPPROTO_TCP, TCP_USER_TIMEOUT), 25000);
  // The last probe a dead path leaves unanswered comes within about 30 s.
  static_assert(kLoginKeepalive.idle + kLoginKeepalive.probes * kLoginKeepalive.interval <=
                std::chrono::seconds(30));
}

TEST(Login, WithoutALocalAddressItIsTheHeaderAlone) {
  TUiQueue queue;
  TFakeWindow window;
  TFakeServer server;
  TFrmP2PClient form(window, queue, [] { return std::vector<std::string>{}; });
  form.FormCreate();
  form.TCPClient().Port = server.Port();
  window.texts[TEditId::UserId] = "abc";
  window.texts[TEditId::ServerHost] = "127.0.0.1";
  form.SetTCPActive(true);
  ASSERT_TRUE(server.Accept());
  const std::string header = server.Read(16);
  ASSERT_EQ(header.size(), 16u);
  // The last four header bytes are the address length, zero here because the form found no local
  // address.
  EXPECT_EQ(header.substr(12), std::string(4, '\0'));
  // Disconnecting has to come first: WaitEnd waits for the end of the connection, which would
  // otherwise stay open.
  form.SetTCPActive(false);
  EXPECT_TRUE(server.WaitEnd()) << "bytes followed the 16-byte header";
}

// Blanks are removed inside the host text as well as around it, and a name keeps its letter case.
// Only a name gets the resolving line; a numeric address goes straight to connecting.
TEST_F(ClientFixture, StatusLinesDependOnTheHostForm) {
  const struct {
    const char* host;
    Lines lines;
  } cases[] = {
      {"127.0.0.1", {"Connecting to 127.0.0.1.", "Connected."}},
      {" 127 .0.0. 1 ", {"Connecting to 127.0.0.1.", "Connected."}},
      {"localhost", {"Resolving hostname localhost.", "Connecting to 127.0.0.1.", "Connected."}},
      {"\t LocalHOST ",
       {"Resolving hostname LocalHOST.", "Connecting to 127.0.0.1.", "Connected."}},
  };
  for (const auto& c : cases) {
    // The click that ended the previous pass logged its disconnect lines, which are not part of
    // this case.
    window.tcp_log.clear();
    window.texts[TEditId::ServerHost] = c.host;
    Click();
    EXPECT_EQ(window.tcp_log, c.lines) << c.host;
    ASSERT_TRUE(server.Accept()) << c.host;
    // Unticks the box, so that the next pass's first click connects again.
    Click();
  }
}

TEST_F(ClientFixture, FailedConnectLogsTheErrorAndUnticks) {
  const int refused_port = TFakeServer().Port();  // nothing listens there any more
  const struct {
    const char* host;
    int port;
    Lines before;
    std::string error_start, error_end;  // the error line; exact when error_end is empty
  } cases[] = {
      {"127.0.0.1",
       refused_port,
       {"Connecting to 127.0.0.1."},
       "Error while connecting : Socket Error # " + std::to_string(ECONNREFUSED) + "\r\n",
       "Connection refused."},
      {"no-such-host.invalid",
       1,
       {"Resolving hostname no-such-host.invalid."},
       "Error while connecting : Socket Error # ",
       "\r\nHost not found."},
      {"   ", 1, {}, "Error while connecting : ", ""},
  };
  for (const auto& c : cases) {
    window.tcp_log.clear();
    window.texts[TEditId::ServerHost] = c.host;
    form->TCPClient().Port = c.port;
    Click();
    EXPECT_FALSE(window.checked) << c.host;
    EXPECT_FALSE(form->HasListenThread()) << c.host;
    EXPECT_EQ(form->UserID(), "abc") << c.host;
    // Has to stop the test on a mismatch: the lines below take the last entry and the range before
    // it, which an empty log does not have.
    ASSERT_EQ(window.tcp_log.size(), c.before.size() + 1) << c.host;
    EXPECT_EQ(Lines(window.tcp_log.begin(), window.tcp_log.end() - 1), c.before) << c.host;
    const std::string& error = window.tcp_log.back();
    if (c.error_end.empty()) {
      EXPECT_EQ(error, c.error_start);
    } else {
      // Only the two ends are compared, which leaves the resolver's error number open.
      EXPECT_TRUE(error.starts_with(c.error_start) && error.ends_with(c.error_end)) << error;
    }
  }
}

TEST_F(ClientFixture, EmptyUserIdUnticksAtOnceAndConnectsNowhere) {
  for (const char* id : {"", " \t "}) {
    window.texts[TEditId::UserId] = id;
    // Left over on purpose: the list must be emptied even though no connection is tried.
    window.users = {"stale"};
    Click();
    EXPECT_FALSE(window.checked) << '"' << id << '"';
    EXPECT_TRUE(window.tcp_log.empty());
    EXPECT_TRUE(window.users.empty());
    EXPECT_EQ(form->UserID(), "");
  }
  // Checked once after both ids; a connection attempt from either pass would still be waiting to
  // be accepted.
  EXPECT_FALSE(server.Accept(std::chrono::milliseconds(200)));
}

TEST_F(ClientFixture, SettingTheTickRunsTheHandlerOnlyOnAChange) {
  form->SetTCPActive(false);  // the state it already has: no handler
  EXPECT_EQ(window.show_checked_calls, 0);

  // A change runs the handler before the setter returns; with an empty id the handler unticks
  // the box from inside itself, which runs it again, nested. Unticking while idle logs nothing.
  window.texts[TEditId::UserId] = "";
  form->SetTCPActive(true);
  EXPECT_FALSE(window.checked);
  // One call for the tick the setter made and one for the handler taking it back.
  EXPECT_EQ(window.show_checked_calls, 2);
  EXPECT_TRUE(window.tcp_log.empty());
}

}  // namespace
