#include "ListenThread.h"

#include <system_error>

#include "FrameReader.h"
#include "SocketError.h"

TListenThread::TListenThread(TUiQueue& queue, std::shared_ptr<TTcpConnection> connection)
    : queue_(queue), connection_(std::move(connection)) {}

TListenThread::~TListenThread() {
  Terminate();
  connection_->Close();
  if (thread_.joinable()) thread_.join();
}

void TListenThread::Start() {
  finished_ = false;
  try {
    thread_ = std::thread([this] { Execute(); });
  } catch (const std::system_error& e) {
    finished_ = true;
    throw EP2PError(std::string("Thread creation error: ") + e.code().message());
  }
}

void TListenThread::Execute() {
  TFrameReader reader([this](void* p, std::size_t n) { return connection_->Receive(p, n); });
  while (!Terminated()) {
    bool whole_frame = false;
    try {
      whole_frame = reader.Next(FHeader, FStream);
    } catch (...) {
      // A socket error or a length we will not read: the stream cannot be trusted past here,
      // so the connection ends rather than retrying a read that keeps failing.
    }
    if (!whole_frame) {
      // Whoever closes first tells: if the controller already closed it, it knows.
      if (connection_->Close() && !Terminated()) ReportLost();
      break;
    }
    try {
      queue_.Synchronize([this] { DoReceive(); });
    } catch (...) {
      // A failing handler must not stop the reader; the next frame is still dispatched.
    }
  }
  finished_ = true;
}

void TListenThread::DoReceive() {
  // A frame read before the user disconnected must not act on the idle client.
  if (Terminated() || !OnReceive) return;
  OnReceive(FHeader, FStream);
}

void TListenThread::ReportLost() {
  try {
    queue_.Synchronize([this] {
      if (!Terminated() && OnConnectionLost) OnConnectionLost();
    });
  } catch (...) {
  }
}
