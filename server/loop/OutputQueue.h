// What the server still has to write to one client, in order.
//
// Control frames (command 16) are owned by the queue and always sent. Sets are built once and
// shared by every connection that sends them: a connection holds a reference and its position,
// never a copy. Only the newest set matters to a client, so a set not started yet is dropped
// when a newer one is pushed; a set partly written is finished first, so the stream stays a
// sequence of whole frames. What reaches the client is therefore the pushed frames in push
// order, less the sets that a later set replaced before they started: at most one set waits
// here besides the one being written. A keys frame (private chat's command 35) belongs to the
// set before it and is shared the same way: it goes with its set when that set is replaced, and
// newer keys of the same set replace those not started yet, so keys never pile up either.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

using TFrameBytes = std::shared_ptr<const std::string>;

class TOutputQueue {
 public:
  void PushFrame(std::string bytes);
  void PushSet(TFrameBytes set);
  void PushKeys(TFrameBytes keys);

  // Writes as much as the non-blocking socket fd takes now. Returns 0, or the errno of a
  // failed write (a full socket is not a failure).
  int WriteTo(int fd);

  bool Empty() const { return entries_.empty(); }
  // Bytes still to be written, the unsent part of shared sets included.
  std::size_t Pending() const;

 private:
  enum class EKind { Frame, Set, Keys };
  struct TEntry {
    TFrameBytes bytes;
    EKind kind;
  };
  bool Started() const { return written_ > 0; }
  void Consume(std::size_t n);

  // Front first; a handful at most (see above), so erasing at the front is cheap.
  std::vector<TEntry> entries_;
  std::size_t written_ = 0;  // bytes of entries_.front() already written
};
