/*
 * Brings two client cores to the point where each lists the other, by writing the server's frames
 * to them itself. LogInPair comes first: it collects the public keys and opens the endpoints whose
 * local ports ListPair then puts into the sets. Both wait through Pump, which runs the clients'
 * queued work on the calling thread, so a blocking call here would hold that work up.
 */
#include "PairFixture.h"

#include <sys/socket.h>

#include "ChildProcess.h"
#include "PrivateDatagram.h"
#include "uP2PCommon.h"

namespace {

// The free port picked when the client was made may be taken by the time it binds (other
// programs on the machine bind ports too); a few fresh ones make that a non-event.
constexpr int kOpenTries = 5;

bool OpenEndpoint(TDatagramSocket& udp) {
  // At most five opens: the fifth failure returns before another port is picked.
  for (int tries = 1;; ++tries) {
    try {
      udp.Open();
      return true;
    } catch (const std::exception&) {
      if (tries == kOpenTries) return false;
      udp.ClearBindings();
      udp.DefaultPort = FreeLoopbackPort(SOCK_DGRAM);
    }
  }
}

}  // namespace

bool Pump(TUiQueue& queue, const std::function<bool()>& done,
          std::chrono::steady_clock::duration deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  // done() is tested before the clock, so a condition that already holds succeeds even with a zero
  // deadline.
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    // The short wait also sets how often done() is polled, for conditions such as ReadAnswer's
    // socket read that queue nothing.
    queue.WaitAndRunPending(std::chrono::milliseconds(5));
  }
  return true;
}

TBenchClient::TBenchClient(TUiQueue& queue, const std::string& name)
    : id(name), form(window, queue, [] { return std::vector<std::string>{"127.0.0.1"}; }) {
  form.FormCreate();
  form.TCPClient().Port = server.Port();
  form.UDPServer().DefaultPort = FreeLoopbackPort(SOCK_DGRAM);
  window.texts[TEditId::UserId] = id;
  window.texts[TEditId::ServerHost] = kPairServerHost;
}

void TBenchClient::Send(const std::string& text) {
  // Index 0 is the peer only once ListPair has succeeded.
  window.selected = 0;
  window.texts[TEditId::Message] = text;
  form.BtnSendMsgClick();
}

std::optional<TSignedKey> TBenchClient::ReadAnswer(TUiQueue& queue) {
  std::string got;
  const std::size_t want = kHeaderSize + kPrivateKeySize;
  Pump(queue, [&] {
    char buf[256];
    // Asks only for the bytes still missing, so anything after the answer stays in the socket.
    // That count is bounded by want alone, which must therefore fit in buf.
    const ssize_t n = ::recv(server.ClientFd(), buf, want - got.size(), MSG_DONTWAIT);
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    return got.size() >= want;
  });
  if (got.size() < want) return std::nullopt;
  const TKeyRead read = ReadPrivateKey(std::string_view(got).substr(kHeaderSize));
  if (read.status != EPrivateFrame::Read) return std::nullopt;
  return read.signed_key;
}

std::optional<std::vector<TPeerKey>> LogInPair(TUiQueue& queue, TBenchClient& alice,
                                               TBenchClient& bob, bool both_private) {
  std::vector<TPeerKey> keys;
  for (TBenchClient* c : {&alice, &bob}) {
    c->form.SetTCPActive(true);
    if (!c->server.AcceptLogin()) return std::nullopt;
    if (both_private) {
      TRelaySecret secret{};
      // The secret follows the id's length: every byte is 5 for "alice" and 3 for "bob", so ids of
      // equal length would share one.
      secret.fill(static_cast<unsigned char>(c->id.size()));
      c->server.SendFrame(CMD_PRIVATE_OFFER, PrivateOfferPayload(secret));
      const std::optional<TSignedKey> key = c->ReadAnswer(queue);
      if (!key) return std::nullopt;
      keys.push_back({c->id, *key});
    }
    if (!OpenEndpoint(c->form.UDPServer())) return std::nullopt;
  }
  return keys;
}

bool ListPair(TUiQueue& queue, TBenchClient& alice, TBenchClient& bob,
              const std::vector<TPeerKey>& keys, int bob_port, int alice_port) {
  // Each client skips its own entry, so each set need only list the other where it is seen.
  const auto set_for = [](TBenchClient& self, const TBenchClient& peer, int port) {
    return self.id + "\r\n127.0.0.1\r\n" + std::to_string(self.form.UDPServer().LocalPort()) +
           "\r\n" + peer.id + "\r\n127.0.0.1\r\n" + std::to_string(port) + "\r\n";
  };
  alice.server.SendFrame(CMD_CONN_INFO_SET, set_for(alice, bob, bob_port));
  bob.server.SendFrame(CMD_CONN_INFO_SET, set_for(bob, alice, alice_port));
  // An empty key list is what marks a plain pair.
  const bool both_private = !keys.empty();
  for (TBenchClient* c : {&alice, &bob})
    if (both_private) c->server.SendFrame(CMD_PRIVATE_KEYS, *PrivateKeysPayload(keys));
  const auto ready = [&](TBenchClient& c, const std::string& peer) {
    // The count is tested first, so Peers()[0] is read only when an entry exists. A plain pair is
    // ready only without a channel.
    return c.window.users == 1 && c.form.Peers()[0].Punched &&
           (c.form.PrivateChat().ChannelOf(peer) != nullptr) == both_private;
  };
  return Pump(queue, [&] { return ready(alice, "bob") && ready(bob, "alice"); });
}
