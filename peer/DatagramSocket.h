// The client's one UDP endpoint: a bound IPv4 socket, a listener thread that hands each
// datagram to the UI thread, and sends that always leave from the bound socket.
//
// Threads: every public member is used on the UI thread (the thread that constructed the
// TUiQueue). The listener thread only receives and hands each datagram over with
// TUiQueue::Synchronize, waiting until OnUDPRead has run on the UI thread.
//
// Destruction precondition: the listener may be blocked inside Synchronize, waiting for the UI
// thread. So the UI thread must either close the queue (TUiQueue::Close) before destroying an
// active endpoint, or destroy it from another thread while the UI thread keeps running the
// queue; otherwise the destructor's join never returns. A datagram whose hand-off runs after
// the destructor has begun is not shown.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "Destination.h"
#include "Fd.h"
#include "HostResolve.h"
#include "UiQueue.h"

inline constexpr int kUdpDefaultPort = 22015;

// An IPv4 address and port, both in host order.
struct TUdpEndpoint {
  std::uint32_t Address = 0;
  std::uint16_t Port = 0;
  bool operator==(const TUdpEndpoint&) const = default;
};

// One number per endpoint, for hash maps keyed by endpoint.
inline std::uint64_t EndpointKey(const TUdpEndpoint& e) {
  return (static_cast<std::uint64_t>(e.Address) << 16) | e.Port;
}

class TDatagramSocket {
 public:
  explicit TDatagramSocket(TUiQueue& queue);
  // Stops and joins the listener (at once, not after the 1000 ms wait), then closes the socket.
  // See the destruction precondition above.
  ~TDatagramSocket();
  TDatagramSocket(const TDatagramSocket&) = delete;
  TDatagramSocket& operator=(const TDatagramSocket&) = delete;

  // Local port given to a new binding; raised by the caller's port search.
  int DefaultPort = kUdpDefaultPort;
  bool BroadcastEnabled = true;
  // Read when the endpoint opens; a datagram longer than this is dropped whole.
  std::size_t BufferSize = 8192;

  // Looks up host names for Send with a bounded wait; must outlive the endpoint.
  THostResolver* Resolver = &DefaultHostResolver();

  // Runs on the UI thread for each datagram of at most BufferSize bytes.
  std::function<void(const std::string& data, const TUdpEndpoint& from)> OnUDPRead;

  bool Active() const { return active_; }
  // Opens the endpoint if it is closed: binds (creating a binding on DefaultPort when there is
  // none), sets SO_BROADCAST, starts the listener. Throws and stays closed on failure: a bind
  // failure is EP2PError("Could not bind socket. Address and port are already in use.") and
  // keeps the binding; anything else is the socket error.
  void Open();
  // Drops the binding and closes its socket. Only while closed; does nothing while active.
  void ClearBindings();
  bool HasBinding() const { return binding_port_.has_value(); }
  // The bound local port, or 0 while closed.
  int LocalPort() const;

  // One datagram with the bytes of data, to host (LOCALHOST, dotted quad with blanks, else the
  // resolver with the text unchanged) and the low 16 bits of port. Opens the endpoint first
  // when closed, without port search. UI thread only.
  // A name lookup waits at most Resolver's bound; a broadcast or multicast destination is
  // refused (EP2PError) and nothing is sent.
  // Returns where the datagram went, as resolved.
  TUdpEndpoint Send(const std::string& host, std::int32_t port, const std::string& data);
  // Where Send would send to host and port, found and checked as Send does (and failing as it
  // does), with nothing sent and the endpoint left as it is.
  TUdpEndpoint Locate(const std::string& host, std::int32_t port);
  // One datagram to an endpoint already resolved, with no lookup; only while open (throws the
  // socket error for a bad descriptor otherwise). Errors as for Send.
  void SendTo(const TUdpEndpoint& to, const std::string& data);

 private:
  // Every datagram leaves through here: refuses broadcast and multicast destinations, then
  // sends from the bound socket (the endpoint must be open).
  TUdpEndpoint SendDatagram(const sockaddr_in& to, const std::string& data);
  // Runs on the listener thread; gets the socket, the eventfd and the buffer size by value so
  // that it reads no member that the UI thread may write.
  void ListenLoop(int fd, int wake, std::size_t buffer_size);

  TUiQueue& queue_;
  TLocalBroadcasts broadcasts_;  // refused as destinations
  std::optional<int> binding_port_;
  TFd socket_;
  TFd wake_;  // eventfd that wakes the listener at once when it must stop
  bool active_ = false;
  std::atomic<bool> stop_{false};
  std::thread listener_;
};
