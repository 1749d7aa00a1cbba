// N users log in together and behave as real clients (punch every listed user on every set).
// Figures: time until every client holds a set listing all N, time until every client has
// received the punch of every other user (or how far it got), the server's memory per user
// and CPU. In direct mode the same clients punch each other without the relay.
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include "PunchPump.h"
#include "Scenarios.h"
#include "ServerProcs.h"
#include "SimClient.h"
#include "Stats.h"

namespace {

// A run whose logins or punches stop making progress for this long has got as far as it will:
// the clients punch only on a set, and no set comes once everyone is listed.
constexpr auto kQuiet = std::chrono::seconds(5);
// Bounds a run that keeps making slow progress.
constexpr auto kCap = std::chrono::seconds(90);
constexpr auto kSettle = std::chrono::milliseconds(300);
constexpr auto kTickEvery = std::chrono::seconds(1);
constexpr auto kTurn = std::chrono::milliseconds(5);

class TScale {
 public:
  TScale(const TPaths& paths, const TScaleSettings& s)
      : paths_(paths), s_(s), n_(static_cast<std::size_t>(s.users)), heard_(n_ * n_, false) {}

  std::string Run() {
    if (!server_.StartRendezvous(paths_.rendezvous, s_.direct ? 0 : 2 * s_.users + 100))
      throw std::runtime_error(server_.Error());
    std::this_thread::sleep_for(kSettle);
    const TProcSample idle = SampleProcess(server_.Pid());
    for (std::size_t i = 0; i < n_; ++i) {
      const std::string id = "s" + std::to_string(i);
      auto c = std::make_unique<TSimClient>(id, OwnAddress(5, i), i << 1);
      c->on_datagram = [this, i](TSimClient&, std::string_view d) { OnDatagram(i, d); };
      c->on_set = [this](TSimClient&) { last_progress_ = TClock::now(); };
      c->DeferPunches();
      index_[id] = i;
      if (!c->OpenUdp(loop_)) throw std::runtime_error("cannot open user " + id);
      clients_.push_back(std::move(c));
    }
    const auto start = TClock::now();
    for (auto& c : clients_)
      if (!c->Connect(loop_, {server_.TcpPort(), server_.UdpPort()}))
        throw std::runtime_error("cannot connect user " + c->Id());
    last_progress_ = start;
    std::optional<double> listed_s, punched_s;
    TProcSample at_listed;
    auto next_tick = start + kTickEvery;
    bool busy = false;  // punches are queued
    for (auto now = TClock::now();; now = TClock::now()) {
      loop_.Turn(busy ? std::chrono::milliseconds(0) : kTurn,
                 [this](std::uint64_t key, std::uint32_t events) {
                   clients_[key >> 1]->OnEvent(loop_, key & 1, events);
                 });
      busy = pump_.Run(clients_);
      now = TClock::now();
      if (now >= next_tick) {
        for (auto& c : clients_) c->Tick(now);
        next_tick += kTickEvery;
      }
      if (!listed_s && AllListed()) {
        listed_s = Seconds(now - start);
        at_listed = SampleProcess(server_.Pid());
        last_progress_ = now;
      }
      if (!punched_s && heard_pairs_ == n_ * (n_ - 1)) punched_s = Seconds(now - start);
      if ((listed_s && punched_s) || (!busy && now - last_progress_ > kQuiet) || now - start > kCap)
        break;
    }
    const double end_s = Seconds(TClock::now() - start);
    const TProcSample end = SampleProcess(server_.Pid());
    if (!server_.Running()) throw std::runtime_error("the server ended during the run");
    const long peak = PeakRssKiB(server_.Pid());
    server_.Stop();

    std::size_t sets = 0, punches = 0, closed = 0;
    for (const auto& c : clients_) {
      sets += c->SetsReceived();
      punches += c->PunchesSent();
      closed += c->ClosedByServer();
    }
    const double per_user =
        static_cast<double>(end.rss_kib - idle.rss_kib) / static_cast<double>(n_);
    std::ostringstream o;
    o << "{\"users\": " << n_ << ", \"direct\": " << (s_.direct ? "true" : "false")
      << ", \"listed_seconds\": " << (listed_s ? Num(*listed_s) : "null")
      << ", \"punched_seconds\": " << (punched_s ? Num(*punched_s) : "null")
      << ", \"end_seconds\": " << Num(end_s) << ", \"punch_pairs_heard\": "
      << Num(static_cast<double>(heard_pairs_) / static_cast<double>(n_ * (n_ - 1)))
      << ", \"idle_rss_kib\": " << idle.rss_kib << ", \"end_rss_kib\": " << end.rss_kib
      << ", \"peak_kib\": " << peak << ", \"rss_kib_per_user\": " << Num(per_user)
      << ", \"cpu_to_listed_s\": "
      << (listed_s ? Num(at_listed.cpu_seconds - idle.cpu_seconds) : "null")
      << ", \"cpu_total_s\": " << Num(end.cpu_seconds - idle.cpu_seconds) << ", \"sets\": " << sets
      << ", \"punches_sent\": " << punches << ", \"punches_received\": " << punches_received_
      << ", \"closed_by_server\": " << closed << "}";
    return o.str();
  }

 private:
  static double Seconds(TClock::duration d) { return std::chrono::duration<double>(d).count(); }

  bool AllListed() const {
    for (const auto& c : clients_)
      if (c->OthersListed() != n_ - 1) return false;
    return true;
  }

  void OnDatagram(std::size_t to, std::string_view d) {
    const TDatagram g = Classify(d);
    if (g.kind != TDatagram::Punch) return;
    ++punches_received_;
    const auto from = index_.find(std::string(g.sender));
    if (from == index_.end() || from->second == to) return;
    const std::size_t k = to * n_ + from->second;
    if (heard_[k]) return;
    heard_[k] = true;
    ++heard_pairs_;
    last_progress_ = TClock::now();
  }

  const TPaths& paths_;
  const TScaleSettings& s_;
  std::size_t n_;
  TServerUnderLoad server_;
  TLoadLoop loop_;
  TPunchPump pump_;
  std::vector<std::unique_ptr<TSimClient>> clients_;
  std::unordered_map<std::string, std::size_t> index_;
  std::vector<bool> heard_;  // [to * n + from]
  std::size_t heard_pairs_ = 0;
  std::size_t punches_received_ = 0;
  TClock::time_point last_progress_;
};

}  // namespace

std::string RunScale(const TPaths& paths, const TScaleSettings& s) {
  return TScale(paths, s).Run();
}
