// The session with the rendezvous server: the TCP connection, the readers of its frames, the
// login, and each frame handed to the event of its command. What a frame means is the
// window's business; this part only knows which event it is.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ListenThread.h"
#include "TcpClient.h"
#include "UiQueue.h"
#include "uP2PCommon.h"

class TServerSession {
 public:
  using TStreamEvent = std::function<void(const std::string& stream)>;
  // One per command the client reads; any other command is ignored, as the basic client does.
  struct TEvents {
    std::function<void()> open_udp;
    TStreamEvent set;
    std::function<void(const std::string& reason)> refused;
    TStreamEvent offer;
    TStreamEvent keys;
  };

  explicit TServerSession(TUiQueue& queue);
  // The connection closes without a status line or a frame; readers end and are joined.
  ~TServerSession();
  TServerSession(const TServerSession&) = delete;
  TServerSession& operator=(const TServerSession&) = delete;

  TEvents Events;

  TTcpClient& Client() { return *tcp_; }
  // Connects (the client's OnStatus and OnConnected run inside) and starts a reader whose
  // frames go to `receive` and whose lost connection to `lost`; returns that reader.
  TListenThread& Open(const std::string& host, TListenThread::TReceiveEvent receive,
                      std::function<void()> lost);
  // The login frame, then our local address as its payload.
  void Login(const std::string& user_id, const std::string& local_ip);
  void Dispatch(const TPacketHeader& header, const std::string& stream);
  void Write(const std::string& frame) { tcp_->Write(frame.data(), frame.size()); }
  // Stops the current reader, disconnects, and joins the readers that have ended.
  void Close(TListenThread*& current);
  // As Close, without a status line: the loss was logged already.
  void Drop(TListenThread*& current);

  // The connection is up and its end has not been logged yet: whoever ends it, the server or
  // the user, "Disconnected." is logged once.
  bool EndPending() const { return end_pending_; }
  void EndLogged() { end_pending_ = false; }
  // The server's address (host order) as this connection reached it.
  std::uint32_t Address() const { return address_; }

 private:
  void JoinEnded();

  std::unique_ptr<TTcpClient> tcp_;
  TUiQueue& queue_;
  // Readers that were told to stop; joined when they end, at the latest at destruction.
  std::vector<std::unique_ptr<TListenThread>> readers_;
  bool end_pending_ = false;
  std::uint32_t address_ = 0;
};
