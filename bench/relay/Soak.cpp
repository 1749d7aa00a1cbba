// Relayed users under churn: all log in and behave as real clients (punch every listed user on
// every set, keepalives, re-registration); every churn interval a group of them closes its TCP
// connection and logs in again; pairs of steady users chat; a probe pair sends stamped chat.
// Per window: the probe's latency, the chat that did not arrive, the punches seen, and the
// server's CPU, memory and log growth.
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ProbePair.h"
#include "PunchPump.h"
#include "Scenarios.h"
#include "ServerProcs.h"
#include "SimClient.h"
#include "Stats.h"

namespace {

// Logging in 200 users takes a second or so; past this the run fails instead of hanging.
constexpr auto kLoginCap = std::chrono::seconds(30);
// After the last send: time for what is in flight to arrive before it counts as lost.
constexpr auto kDrain = std::chrono::seconds(1);
// Keepalives and re-registration are due on a scale of seconds: checked this often.
constexpr auto kTickEvery = std::chrono::seconds(1);
// The longest wait handed to the loop when no punch is queued. Chat is sent between turns, so a
// longer wait would make it leave later than it is due.
constexpr auto kTurn = std::chrono::milliseconds(1);
constexpr auto kSettle = std::chrono::milliseconds(300);
// Loopback addresses 127.<net>.x.y of the load users and of the probe pair.
constexpr std::uint8_t kUserNet = 3;
constexpr std::uint8_t kProbeNet = 6;

// Chat is booked to the window it was sent in, even when it arrives later; punches are booked to
// the window in which they are counted. The process sample and the log growth are filled in once,
// when the window closes.
struct TWindow {
  std::size_t chat_sent = 0, chat_received = 0, chat_unsendable = 0;
  std::size_t punches_seen = 0, punches_sent = 0;
  TProcSample end;
  long log_bytes = 0;
};

// One per client, at the same position as in clients_. A period of 0 marks a user who does not
// chat.
struct TSender {
  std::size_t partner = 0;
  double period_s = 0;
  TClock::time_point next{};
  std::uint64_t seq = 0;
  // A message that could not be sent is entered as -1, which keeps the position equal to the
  // sequence number.
  std::vector<int> window_of;  // by seq: the window it was sent in
  std::vector<bool> arrived;   // by seq
};

// Runs the soak on one thread. Run starts the server, logs everyone in, and turns the loop until
// each client lists all the others; only then does it create the windows and start measuring. From
// there each pass sends the chat that is due, churns, ticks, closes a finished window and turns
// the loop once. Datagrams come back through OnDatagram during those turns, so the counters need
// no locks.
class TSoak {
 public:
  TSoak(const TPaths& paths, const TSoakSettings& s)
      : paths_(paths), s_(s), probe_(kProbeNet, s.probe_rate) {}

  std::string Run() {
    // The two extra users are the probe pair, which every client sees in its sets as well.
    const int total = s_.users + 2;
    // Chatters take the positions from 0 up and churners come from those behind them, so both
    // groups must fit side by side.
    if (s_.chatters > s_.users - s_.churners || s_.chatters % 2 != 0)
      throw std::runtime_error("chatters must be an even number of users who never churn");
    if (!server_.StartRendezvous(paths_.rendezvous, 2 * total + 100))
      throw std::runtime_error(server_.Error());
    std::this_thread::sleep_for(kSettle);
    // Taken before the first login, as the memory figure of a server without users.
    const TProcSample idle = SampleProcess(server_.Pid());

    const TSimServer at{server_.TcpPort(), server_.UdpPort()};
    if (!probe_.Start(at)) throw std::runtime_error("cannot open the probe pair");
    for (int i = 0; i < s_.users; ++i) {
      const std::string id = "u" + std::to_string(i);
      // The position shifted left leaves the low bit for the socket: user 5 gets keys 10 and 11,
      // and Turn finds the client again with key >> 1. The loop is not turned until all clients
      // are in place.
      auto c = std::make_unique<TSimClient>(id, OwnAddress(kUserNet, static_cast<std::size_t>(i)),
                                            static_cast<std::uint64_t>(i) << 1);
      c->on_datagram = [this](TSimClient& to, std::string_view d) { OnDatagram(to, d); };
      c->DeferPunches();
      index_[id] = static_cast<std::size_t>(i);
      if (!c->OpenUdp(loop_) || !c->Connect(loop_, at))
        throw std::runtime_error("cannot open user " + id);
      clients_.push_back(std::move(c));
    }
    senders_.resize(clients_.size());
    for (int i = 0; i < s_.chatters; ++i) {
      // Flipping the lowest bit pairs 0 with 1, 2 with 3 and so on, which is why the number of
      // chatters must be even.
      senders_[static_cast<std::size_t>(i)].partner = static_cast<std::size_t>(i ^ 1);
      senders_[static_cast<std::size_t>(i)].period_s = 1.0 / s_.chat_rate;
    }

    const auto login_start = TClock::now();
    while (!AllListed(static_cast<std::size_t>(total)) || !probe_.Ready()) {
      if (TClock::now() - login_start > kLoginCap)
        throw std::runtime_error("not every user was listed within 30 s");
      Turn();
    }
    const double login_s = std::chrono::duration<double>(TClock::now() - login_start).count();

    // Whole windows only: 65 seconds with windows of 10 give 6 windows and 60 measured seconds.
    const int windows = s_.seconds / s_.window_s;
    // Counting in Turn and OnDatagram is off while this is empty, so login traffic stays out of
    // the figures. start_ must be set before the next turn, because WindowAt counts from it.
    windows_.resize(static_cast<std::size_t>(windows));
    start_ = TClock::now();
    start_sample_ = SampleProcess(server_.Pid());
    // Punches sent during the login are put into the mark so that the first window does not get
    // them.
    for (const auto& c : clients_) punches_mark_ += c->PunchesSent();
    const auto stop = start_ + std::chrono::seconds(windows * s_.window_s);
    for (TSender& snd : senders_) snd.next = start_;
    probe_.Measure(start_, std::chrono::seconds(s_.window_s), windows);
    auto next_tick = start_ + kTickEvery;
    // Times 500 ms is half the interval: with 10 s the first churn comes at 5 s, the next at 15 s.
    auto next_churn = start_ + std::chrono::milliseconds(s_.churn_every_s * 500);
    int churn_round = 0;
    long log_mark = server_.LogBytes();
    int closed_window = 0;
    // Sending and churning end at stop, but the loop runs on for the drain, which also lets the
    // last window close.
    for (auto now = TClock::now(); now < stop + kDrain; now = TClock::now()) {
      if (now < stop) SendDue(now);
      if (s_.churners > 0 && now < stop && now >= next_churn) {
        Churn(churn_round++);
        next_churn += std::chrono::seconds(s_.churn_every_s);
      }
      if (now >= next_tick) {
        for (auto& c : clients_) c->Tick(now);
        next_tick += kTickEvery;
      }
      // The server's figures at each window's end.
      if (closed_window < windows &&
          now >= start_ + std::chrono::seconds((closed_window + 1) * s_.window_s)) {
        TWindow& w = windows_[static_cast<std::size_t>(closed_window)];
        w.end = SampleProcess(server_.Pid());
        const long bytes = server_.LogBytes();
        w.log_bytes = bytes - log_mark;
        log_mark = bytes;
        ++closed_window;
      }
      Turn();
    }
    probe_.Finish();
    if (!server_.Running()) throw std::runtime_error("the server ended during the run");
    // Must come before Stop, while the process still exists.
    const long peak = PeakRssKiB(server_.Pid());
    server_.Stop();
    return Json(idle, login_s, peak);
  }

 private:
  bool AllListed(std::size_t total) const {
    for (const auto& c : clients_)
      if (c->OthersListed() != total - 1) return false;
    return true;
  }

  // Rounds down, then holds the result at the last window: with six windows of 10 s, 25 s is
  // window 2 and 60.5 s, in the drain, is window 5. Needs at least one window.
  int WindowAt(TClock::time_point t) const {
    const auto w = static_cast<int>((t - start_) / std::chrono::seconds(s_.window_s));
    return std::min(w, static_cast<int>(windows_.size()) - 1);
  }

  void Turn() {
    // With punches queued the loop only collects what is ready and does not wait, so the pump gets
    // its next go at once.
    loop_.Turn(busy_ ? std::chrono::milliseconds(0) : kTurn,
               [this](std::uint64_t key, std::uint32_t events) {
                 clients_[key >> 1]->OnEvent(loop_, key & 1, events);
               });
    busy_ = pump_.Run(clients_);
    if (windows_.empty()) return;
    // Punches sent are counted in the client on each set; attribute them to the current window.
    std::size_t sent = 0;
    // The clients' counters only grow, so the difference to the mark is what this turn sent: 1500
    // after 1200 adds 300.
    for (const auto& c : clients_) sent += c->PunchesSent();
    windows_[static_cast<std::size_t>(WindowAt(TClock::now()))].punches_sent +=
        sent - punches_mark_;
    punches_mark_ = sent;
  }

  // Users after the chatters, a different group of `churners` each round.
  void Churn(int round) {
    const int pool = s_.users - s_.chatters;
    const int groups = std::max(1, pool / s_.churners);
    // With 200 users, 100 chatters and 20 churners there are 5 groups; round 7 takes group 2,
    // users 140 to 159. The caller makes sure churners is not 0 before this divides by it.
    const int first = s_.chatters + (round % groups) * s_.churners;
    for (int i = first; i < first + s_.churners && i < s_.users; ++i) {
      TSimClient& c = *clients_[static_cast<std::size_t>(i)];
      // The UDP socket stays open across the new login, and the call does nothing if the server
      // had already closed the connection.
      c.Disconnect(loop_);
      c.Connect(loop_, {server_.TcpPort(), server_.UdpPort()});
    }
  }

  void SendDue(TClock::time_point now) {
    for (std::size_t i = 0; i < senders_.size(); ++i) {
      TSender& snd = senders_[i];
      // Without this a period of 0 would never move next forward and the loop below would not end.
      if (snd.period_s == 0) continue;
      // Catches up after a delay: due at 0.5 s with a period of 0.5 s, a call at 1.7 s sends three
      // messages and leaves next at 2.0 s. Adding to next instead of to now keeps the average
      // rate.
      while (snd.next <= now) {
        const int w = WindowAt(now);
        TWindow& win = windows_[static_cast<std::size_t>(w)];
        TSimClient& c = *clients_[i];
        const std::string text = StampedText(snd.seq, NowNs());
        if (c.SendTo(clients_[snd.partner]->Id(), ChatText(c.Id(), text))) {
          ++win.chat_sent;
          snd.window_of.push_back(w);
        } else {
          ++win.chat_unsendable;
          snd.window_of.push_back(-1);
        }
        snd.arrived.push_back(false);
        ++snd.seq;
        snd.next += std::chrono::duration_cast<TClock::duration>(
            std::chrono::duration<double>(snd.period_s));
      }
    }
  }

  void OnDatagram(TSimClient& to, std::string_view d) {
    if (windows_.empty()) return;
    const TDatagram g = Classify(d);
    if (g.kind == TDatagram::Punch) {
      ++windows_[static_cast<std::size_t>(WindowAt(TClock::now()))].punches_seen;
      return;
    }
    if (g.kind != TDatagram::Chat) return;
    const auto from = index_.find(std::string(g.sender));
    const auto stamp = ParseStamp(g.text);
    if (from == index_.end() || !stamp) return;
    TSender& snd = senders_[from->second];
    // Counts a message once, and only at the partner it was meant for. The size check also turns
    // away numbers never given out, before they are used as a position.
    if (clients_[snd.partner].get() != &to || stamp->seq >= snd.arrived.size() ||
        snd.arrived[stamp->seq] || snd.window_of[stamp->seq] < 0)
      return;
    snd.arrived[stamp->seq] = true;
    // A message sent at 9.99 s and received at 10.01 s still counts for the first window, so its
    // loss compares like with like.
    ++windows_[static_cast<std::size_t>(snd.window_of[stamp->seq])].chat_received;
  }

  std::string Json(const TProcSample& idle, double login_s, long peak) {
    std::ostringstream o;
    o << "{\"users\": " << s_.users << ", \"login_seconds\": " << Num(login_s)
      << ", \"idle_rss_kib\": " << idle.rss_kib << ", \"peak_kib\": " << peak;
    std::size_t closed = 0;
    for (const auto& c : clients_) closed += c->ClosedByServer();
    o << ", \"closed_by_server\": " << closed << ", \"windows\": [";
    // CPU time is cumulative, so each window is charged the difference to the one before; the
    // first starts from the sample taken after the login. 1.5 s of CPU in a 10 s window is 15
    // percent, and several busy cores can exceed 100.
    double cpu_mark = start_sample_.cpu_seconds;
    for (std::size_t k = 0; k < windows_.size(); ++k) {
      TWindow& w = windows_[k];
      TProbeWindow& p = probe_.Windows()[k];
      const double secs = s_.window_s;
      const auto loss = [](std::size_t sent, std::size_t got) {
        // 200 sent and 190 received give 0.05. With nothing sent there is no loss to state, and
        // NaN keeps that apart from a loss of 0.
        return sent ? 1.0 - static_cast<double>(got) / static_cast<double>(sent) : std::nan("");
      };
      o << (k ? ", " : "") << "{\"probe_p50_us\": " << Num(Quantile(p.latency_us, 0.5))
        << ", \"probe_p99_us\": " << Num(Quantile(p.latency_us, 0.99))
        << ", \"probe_loss\": " << Num(loss(p.sent, p.received))
        << ", \"probe_unsendable\": " << p.unsendable << ", \"chat_sent\": " << w.chat_sent
        << ", \"chat_loss\": " << Num(loss(w.chat_sent, w.chat_received))
        << ", \"chat_unsendable\": " << w.chat_unsendable
        << ", \"punches_seen_per_s\": " << Num(static_cast<double>(w.punches_seen) / secs)
        << ", \"punches_sent_per_s\": " << Num(static_cast<double>(w.punches_sent) / secs)
        << ", \"rss_kib\": " << w.end.rss_kib
        << ", \"cpu_percent\": " << Num((w.end.cpu_seconds - cpu_mark) / secs * 100)
        << ", \"log_bytes_per_s\": " << Num(static_cast<double>(w.log_bytes) / secs) << "}";
      cpu_mark = w.end.cpu_seconds;
    }
    o << "]}";
    return o.str();
  }

  // Both are references, so the caller's objects must outlive this one.
  const TPaths& paths_;
  const TSoakSettings& s_;
  // Members are destroyed in reverse order, so the clients go first and the server is stopped
  // after them, also when Run throws.
  TServerUnderLoad server_;
  TLoadLoop loop_;
  TPunchPump pump_;
  bool busy_ = false;  // punches are queued
  std::vector<std::unique_ptr<TSimClient>> clients_;
  // The position found here is valid for clients_ and senders_ alike.
  std::unordered_map<std::string, std::size_t> index_;
  std::vector<TSender> senders_;
  std::vector<TWindow> windows_;
  TClock::time_point start_;
  TProcSample start_sample_;
  TProbePair probe_;
  std::size_t punches_mark_ = 0;
};

}  // namespace

// A fresh object for each run: the counters, marks and windows are not reset for a second one.
std::string RunSoak(const TPaths& paths, const TSoakSettings& s) {
  return TSoak(paths, s).Run();
}
