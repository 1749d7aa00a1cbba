#include "ServerSession.h"

#include "LoginFrame.h"
#include "OwnFrames.h"
#include "PrivateFrames.h"

TServerSession::TServerSession(TUiQueue& queue)
    : tcp_(std::make_unique<TTcpClient>()), queue_(queue) {}

TServerSession::~TServerSession() {
  for (auto& reader : readers_) reader->Terminate();
  tcp_->OnStatus = nullptr;
  tcp_->CloseSilently();
  readers_.clear();
  tcp_.reset();
}

TListenThread& TServerSession::Open(const std::string& host, TListenThread::TReceiveEvent receive,
                                    std::function<void()> lost) {
  tcp_->Host = host;
  tcp_->Connect();
  end_pending_ = true;
  address_ = tcp_->RemoteAddress();
  auto reader = std::make_unique<TListenThread>(queue_, tcp_->Connection());
  TListenThread& started = *reader;
  readers_.push_back(std::move(reader));
  started.OnReceive = std::move(receive);
  started.OnConnectionLost = std::move(lost);
  started.Start();
  return started;
}

void TServerSession::Login(const std::string& user_id, const std::string& local_ip) {
  const TRawHeader header = LoginHeader(user_id, local_ip);
  tcp_->Write(header.data(), header.size());
  if (!local_ip.empty()) tcp_->Write(local_ip.data(), local_ip.size());
}

void TServerSession::Dispatch(const TPacketHeader& header, const std::string& stream) {
  switch (header.Cmd) {
    case CMD_OPEN_UDP:
      Events.open_udp();
      break;
    case CMD_CONN_INFO_SET:
      Events.set(stream);
      break;
    case CMD_LOGIN_REFUSED:
      // Our server says why before it closes; the close then logs "Disconnected." as always.
      if (const auto reason = ReadRefusal(stream)) Events.refused(*reason);
      break;
    case CMD_PRIVATE_OFFER:
      // Only an offer makes the client say anything new; a server of the basic protocol never
      // sends one.
      Events.offer(stream);
      break;
    case CMD_PRIVATE_KEYS:
      Events.keys(stream);
      break;
    default:
      break;
  }
}

void TServerSession::Close(TListenThread*& current) {
  if (current) {
    current->Terminate();
    current = nullptr;
  }
  tcp_->Disconnect();
  JoinEnded();
}

void TServerSession::Drop(TListenThread*& current) {
  if (current) {
    current->Terminate();
    current = nullptr;
  }
  tcp_->CloseSilently();
  JoinEnded();
}

void TServerSession::JoinEnded() {
  // A stopped reader ends on its own; join those that have, so threads do not pile up.
  std::erase_if(readers_, [](const std::unique_ptr<TListenThread>& r) {
    return r->Terminated() && r->Finished();
  });
}
