// The one reader of a server connection. It reads frames and hands each whole frame to the UI
// thread, waiting until it has been dealt with, so the server is held back by flow control
// rather than by a queue of frames.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "TcpConnection.h"
#include "UiQueue.h"
#include "uP2PCommon.h"

class TListenThread {
 public:
  // The handler gets its own copy of the header; the payload is valid during the call only.
  using TReceiveEvent = std::function<void(TPacketHeader header, const std::string& stream)>;

  // Created without running; the reader reads only this connection, never a later one.
  TListenThread(TUiQueue& queue, std::shared_ptr<TTcpConnection> connection);
  // Stops, wakes and joins the thread. Must not run while the thread waits in a hand-off
  // that the UI thread will never serve: close the queue first.
  ~TListenThread();
  TListenThread(const TListenThread&) = delete;
  TListenThread& operator=(const TListenThread&) = delete;

  // Both run on the UI thread. OnConnectionLost runs when the server ended the connection or
  // the stream failed, and never after a stop request.
  TReceiveEvent OnReceive;
  std::function<void()> OnConnectionLost;

  // Throws EP2PError("Thread creation error: ...") when the system has no thread for it.
  void Start();
  // Sets the stop flag and nothing else; frames whose hand-off is still queued are dropped.
  void Terminate() { terminated_ = true; }
  bool Terminated() const { return terminated_.load(); }
  // True once the thread has ended, or when it was never started.
  bool Finished() const { return finished_.load(); }

 private:
  void Execute();
  void DoReceive();
  void ReportLost();

  TUiQueue& queue_;
  std::shared_ptr<TTcpConnection> connection_;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> finished_{true};
  TPacketHeader FHeader;
  std::string FStream;
  std::thread thread_;
};
