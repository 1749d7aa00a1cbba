// One client's TCP connection: its peer address, the frames it sent so far and the frames
// still to be sent to it. The event loop decides when to read and write.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Fd.h"
#include "FrameSplitter.h"
#include "OutputQueue.h"

class TConnection {
 public:
  TConnection(TFd fd, const sockaddr_in& peer);

  int Fd() const { return fd_.Get(); }
  std::uint32_t Address() const { return peer_.sin_addr.s_addr; }
  std::string PeerText() const;

  enum class EIo { Ok, Closed, Failed };

  // Receives what one recv() gives (nothing is lost when more is waiting: the loop comes back)
  // into In(). Closed: the peer ended the stream. Failed: see Error().
  EIo Receive();
  TFrameSplitter& In() { return in_; }
  // Bytes received so far: whether a Receive() brought any.
  std::size_t Received() const { return received_; }

  // Queues a frame and sends as much as the socket takes now.
  EIo Send(std::string_view bytes);
  // Queues a set shared with other connections, replacing one that has not started (see
  // TOutputQueue), and sends as much as the socket takes now.
  EIo SendSet(TFrameBytes set);
  // Queues the keys frame of the set queued last, shared likewise (TOutputQueue).
  EIo SendKeys(TFrameBytes keys);
  // Sends more of the output; called when the socket became writable.
  EIo Flush();
  bool HasOutput() const { return !out_.Empty(); }
  // Bytes written but not yet taken by the peer: still queued here (the unsent part of a
  // shared set counts in full for each connection), or in the kernel's send queue without
  // acknowledgement.
  std::size_t Unsent() const;
  // True when more than limit bytes are unsent. The kernel's queue is asked (a system call)
  // only when what was written since it was last asked could take the total above limit, so
  // a reader that keeps up costs one call per limit bytes written, not one per set.
  bool UnsentAbove(std::size_t limit);

  // The errno of the last Failed result, as text.
  std::string Error() const;

  bool watching_writable = false;  // EPOLLOUT is in the epoll set

 private:
  TFd fd_;
  sockaddr_in peer_;
  TFrameSplitter in_;
  TOutputQueue out_;
  int error_ = 0;
  std::size_t received_ = 0;
  // The kernel's send queue when last asked, and what was written to it since.
  std::size_t kernel_when_asked_ = 0;
  std::size_t written_since_asked_ = 0;
};
