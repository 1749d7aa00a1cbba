// The relay's own bucket for one sender, as the server counts what it forwards, modelled on the
// test's clock: what a paced client sends must always fit it.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>

#include "RelayLimit.h"

template <typename TTimePoint>
struct TRelayBucketModel {
  double datagrams = static_cast<double>(kRelayForwardLimit.datagram_burst);
  double bytes = static_cast<double>(kRelayForwardLimit.byte_burst);
  TTimePoint last{};
  bool Forwards(std::size_t size, TTimePoint now) {
    const double s = std::chrono::duration<double>(now - last).count();
    last = now;
    datagrams = std::min<double>(datagrams + s * kRelayForwardLimit.datagrams_per_second,
                                 kRelayForwardLimit.datagram_burst);
    bytes = std::min<double>(bytes + s * kRelayForwardLimit.bytes_per_second,
                             kRelayForwardLimit.byte_burst);
    if (datagrams < 1 || bytes < static_cast<double>(size)) return false;
    datagrams -= 1;
    bytes -= static_cast<double>(size);
    return true;
  }
};
