#include "PathKeeper.h"

#include "uP2PCommon.h"

TPathKeeper::TPathKeeper(TUiQueue& queue, std::chrono::steady_clock::duration tick, TClock now,
                         TDatagramSocket& socket, TPeerTable& peers, TPrivateChat& chat,
                         TRelayPacer& pacer, const std::string& own_id)
    : now_(std::move(now)),
      socket_(socket),
      peers_(peers),
      chat_(chat),
      pacer_(pacer),
      own_id_(own_id),
      ticker_(std::make_unique<TUiTicker>(queue, tick)) {}

void TPathKeeper::Start(std::function<void()> each_round) {
  each_round_ = std::move(each_round);
  ticker_->Start([this] { Round(); });
}

void TPathKeeper::Stop() {
  ticker_->Stop();
  plan_.Clear();
  registration_to_.reset();
}

std::optional<std::string> TPathKeeper::Register(const std::string& host) {
  for (;;) {
    try {
      socket_.Open();
      break;
    } catch (const std::exception& e) {
      socket_.ClearBindings();
      if (socket_.DefaultPort >= 65535)
        return std::string("UDP endpoint could not be opened : ") + e.what();
      ++socket_.DefaultPort;
    }
  }
  const TUdpEndpoint to = socket_.Send(host, SERVER_UDP_PORT, "$20," + own_id_);
  peers_.SetServerUdpAddress(to.Address);
  registration_to_ = to;
  plan_.NoteRegistration(now_());
  return std::nullopt;
}

void TPathKeeper::ForgetPeers() {
  plan_.ClearPeers();
  hello_owed_.clear();
}

void TPathKeeper::Punch(std::size_t row) {
  // A server that keeps sending sets cannot make the client send more than the budget.
  const TUdpEndpoint at = *peers_[row].Punched;
  if (!plan_.ListPeer(at, now_())) return;
  socket_.Open();  // the first punch opens a closed socket
  SendCounted(at, PunchText());
  if (!chat_.Offered()) return;
  if (peers_.ChannelOf(row))
    HelloWithPunch(row);
  else
    hello_owed_.push_back(row);
}

void TPathKeeper::HelloWithPunch(std::size_t row) {
  const TPeerClient& peer = peers_[row];
  TPrivateChannel* channel = peers_.ChannelOf(peer);
  if (!channel || !peer.Punched || !plan_.TakeExtra(now_())) return;
  SendCounted(*peer.Punched, chat_.SealHello(*channel));
}

void TPathKeeper::KeysArrived() {
  // Background sends, like the punches they follow: a failure shows nothing. A peer whose key
  // this frame still lacks (its answer reached the server after the set went out) is owed its
  // hello until a later keys frame brings the key or a new set lists everyone anew: towards a
  // peer that answered, the relay learns our path only from a proven datagram.
  std::vector<std::size_t> still_owed;
  for (const std::size_t row : hello_owed_) {
    if (!peers_.ChannelOf(row)) {
      still_owed.push_back(row);
      continue;
    }
    try {
      HelloWithPunch(row);
    } catch (const std::exception&) {
    }
  }
  hello_owed_ = std::move(still_owed);
}

void TPathKeeper::SendPlain(const std::string& host, int port, const std::string& data) {
  const TUdpEndpoint to = socket_.Send(host, port, data);
  pacer_.Charge(to, data.size(), now_());
  plan_.NoteSent(to, now_());
}

void TPathKeeper::SendCounted(const TUdpEndpoint& to, const std::string& data) {
  socket_.SendTo(to, data);
  pacer_.Charge(to, data.size(), now_());
}

void TPathKeeper::SendQuietly(const TUdpEndpoint& to, const std::string& data) {
  try {
    SendCounted(to, data);
  } catch (const std::exception&) {
  }
}

void TPathKeeper::Round() {
  if (!enabled_ || !socket_.Active()) return;
  const TKeepalivePlan::TRound round = plan_.TakeDue(now_());
  // A private peer's keepalive is a sealed hello, which also proves its mapping to the relay.
  const auto hello = [this](const TUdpEndpoint& to, TPrivateChannel& channel) {
    try {
      SendCounted(to, chat_.SealHello(channel));
    } catch (const std::exception&) {
    }
  };
  for (const TUdpEndpoint& to : round.punches) {
    SendQuietly(to, PunchText());
    TPrivateChannel* channel = peers_.ChannelAt(to);
    if (channel && plan_.TakeExtra(now_())) hello(to, *channel);
  }
  for (const TUdpEndpoint& to : round.peers) {
    if (TPrivateChannel* channel = peers_.ChannelAt(to))
      hello(to, *channel);
    else
      SendQuietly(to, "");
  }
  if (each_round_) each_round_();
  if (round.registration && registration_to_) SendQuietly(*registration_to_, "$20," + own_id_);
}
