/*
 * Runs two simulated clients on one thread and measures latency and loss of the stamped chat that
 * one sends the other. Start opens their sockets and launches Serve, which drives the event loop,
 * the ticks and the paced sends; Measure sets the schedule, and Finish joins the thread. Sending
 * and receiving share that thread, so the vectors indexed by sequence number need no lock.
 */
#include "ProbePair.h"

namespace {

// After the last send: time for what is in flight to arrive before it counts as lost.
constexpr auto kDrain = std::chrono::seconds(1);
constexpr auto kTurn = std::chrono::milliseconds(1);
constexpr auto kTickEvery = std::chrono::seconds(1);

}  // namespace

TProbePair::TProbePair(std::uint8_t own_net, double rate)
    : rate_(rate),
      sender_("pa", OwnAddress(own_net, 0), 0),
      receiver_("pb", OwnAddress(own_net, 1), 2) {
  receiver_.on_datagram = [this](TSimClient&, std::string_view d) { OnDatagram(d); };
}

TProbePair::~TProbePair() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

bool TProbePair::Start(const TSimServer& server) {
  server_ = server;
  if (!sender_.OpenUdp(loop_) || !receiver_.OpenUdp(loop_) || !sender_.Connect(loop_, server) ||
      !receiver_.Connect(loop_, server))
    return false;
  thread_ = std::thread([this] { Serve(); });
  return true;
}

void TProbePair::Measure(TClock::time_point start, std::chrono::seconds window, int windows) {
  start_ = start;
  window_ = window;
  windows_.resize(static_cast<std::size_t>(windows));
  measuring_ = true;  // publishes the fields above to the probe's thread
}

void TProbePair::Finish() {
  if (thread_.joinable()) thread_.join();
}

void TProbePair::Serve() {
  auto next_tick = TClock::now() + kTickEvery;
  std::uint64_t seq = 0;
  TClock::time_point next_send{};
  bool started = false;
  const auto period =
      std::chrono::duration_cast<TClock::duration>(std::chrono::duration<double>(1.0 / rate_));
  while (!stop_) {
    // The constructor's key bases 0 and 2 leave the low bit free for the client: key 3 gives key
    // >> 1 == 1, the receiver, and passes on 1.
    loop_.Turn(kTurn, [this](std::uint64_t key, std::uint32_t events) {
      (key >> 1 == 0 ? sender_ : receiver_).OnEvent(loop_, key & 1, events);
    });
    const auto now = TClock::now();
    if (!ready_) {
      bool a = false, b = false;
      for (const TListed& u : sender_.Listed()) a |= u.id == receiver_.Id();
      for (const TListed& u : receiver_.Listed()) b |= u.id == sender_.Id();
      ready_ = a && b;
    }
    if (now >= next_tick) {
      sender_.Tick(now);
      receiver_.Tick(now);
      next_tick += kTickEvery;
    }
    if (!measuring_) continue;
    if (!started) {
      next_send = start_;
      started = true;
    }
    const auto stop_sending = start_ + window_ * static_cast<long>(windows_.size());
    if (now >= stop_sending + kDrain) break;
    while (next_send <= now && next_send < stop_sending) {
      // A send counts in the window in which it really leaves: with 10 s windows, 25 s after start
      // gives index 2. The clamp covers a late turn, when now has passed stop_sending but
      // next_send has not.
      const auto w = static_cast<std::size_t>((now - start_) / window_);
      TProbeWindow& win = windows_[std::min(w, windows_.size() - 1)];
      if (sender_.SendTo(receiver_.Id(), ChatText(sender_.Id(), StampedText(seq, NowNs())))) {
        ++win.sent;
        window_of_.push_back(static_cast<int>(std::min(w, windows_.size() - 1)));
      } else {
        ++win.unsendable;
        // The -1 keeps window_of_ and arrived_ indexed by seq even when nothing was sent.
        window_of_.push_back(-1);
      }
      arrived_.push_back(false);
      ++seq;
      next_send += period;
    }
  }
}

void TProbePair::OnDatagram(std::string_view d) {
  if (!measuring_) return;
  const TDatagram g = Classify(d);
  if (g.kind != TDatagram::Chat || g.sender != sender_.Id()) return;
  const auto stamp = ParseStamp(g.text);
  // Drops duplicates, sequence numbers not yet issued and unsendable ones, so a window's received
  // cannot exceed its sent.
  if (!stamp || stamp->seq >= arrived_.size() || arrived_[stamp->seq] || window_of_[stamp->seq] < 0)
    return;
  arrived_[stamp->seq] = true;
  TProbeWindow& w = windows_[static_cast<std::size_t>(window_of_[stamp->seq])];
  ++w.received;
  w.latency_us.push_back(static_cast<double>(NowNs() - stamp->sent_ns) / 1e3);
}
