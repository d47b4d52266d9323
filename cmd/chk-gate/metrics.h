// The gate's counters and the exchange latency histogram, in the Prometheus
// text format. Thread-safe: every loop counts into the same registry.
#ifndef CHK_CMD_CHK_GATE_METRICS_H_
#define CHK_CMD_CHK_GATE_METRICS_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/failure.h"
#include "gate/answer.h"
#include "gate/config.h"

namespace prometheus {
class Counter;
class Gauge;
class Histogram;
class Registry;
template <typename T>
class Family;
}  // namespace prometheus

namespace gatesrv {

class Metrics {
 public:
  // Counters per endpoint are made for these endpoints (and their replay
  // paths); per action for the daemon's named actions and the numbers that
  // `actions` has rules for. Any other number counts as action="other": a
  // daemon's numbers never make series without end.
  explicit Metrics(const std::vector<gate::Endpoint>& endpoints,
                   const gate::ActionTable& actions = gate::ActionTable());
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // One request to endpoint index `i` (as in the configuration); replay: its
  // replay path.
  void Request(std::size_t i, bool replay);
  void NotFound();
  void BadRequest();
  // One NOTIFY of HAProxy's agent family (endpoint="spop", family="spop").
  void AgentRequest();
  // A DISCONNECT sent by the agent with an error status (its name as the label).
  void AgentDisconnect(std::string_view status);
  // Daemon headers that no agent variable can name, left out of an ACK
  // (counted with chk_gate_dropped_fields_total).
  void AgentHeadersLeftOut(std::size_t n);
  // One verdict answered: its outcome, its action when it acted on one, its
  // cause and failure when it is the failure policy's (or what failed, for a
  // remembered refusal), its reason when it is overload.
  void Decision(const gate::Verdict& verdict);
  // Only the cause (and step and kind) of a failure verdict, or the reason of
  // an overload one, for what a stale cached verdict answered.
  void Failure(const gate::Verdict& verdict);
  // The refusal memory after a verdict went through it: whether it answered
  // (served), the addresses it holds, and the entries evicted since last told.
  void Refusals(bool served, std::size_t entries, uint64_t evicted);
  void Exchange(std::chrono::steady_clock::duration took);
  void StoreHit();  // a repeat nginx ask answered from the store
  // What fitting a request into the daemon's frame took: required texts cut,
  // optional fields (header entries, the locale) left out.
  void RequestFields(std::size_t cut, std::size_t dropped);
  void CacheHit(bool stale);
  void CacheMiss();
  // The cache after a verdict was kept: its bytes, its entries, and the
  // entries evicted since last told.
  void Cache(std::size_t bytes, std::size_t entries, uint64_t evicted);
  void ConnectionOpened();
  void ConnectionClosed();
  void ConnectionRefused();
  // A connection closed to make room for a new one (the server's slots).
  void ConnectionEvicted();
  // A kept-alive connection, already answered, closed idle by the drain.
  void ConnectionClosedIdleAtDrain();
  // Bytes that requests in progress hold, changed by `delta`; a request
  // refused for the bound on them.
  void RequestBytes(double delta);
  void RequestBytesRefused();
  void InFlight(double n);
  void Ready(bool ok);

  // The whole text exposition.
  std::string Text() const;

 private:
  std::shared_ptr<prometheus::Registry> registry_;
  std::vector<std::array<prometheus::Counter*, 2>> requests_;
  prometheus::Counter* not_found_;
  prometheus::Counter* agent_requests_;
  prometheus::Family<prometheus::Counter>* agent_disconnects_;
  prometheus::Counter* bad_request_;
  std::array<prometheus::Counter*, static_cast<std::size_t>(gate::kLastOutcome) + 1> outcomes_;
  prometheus::Family<prometheus::Counter>* actions_;
  std::array<prometheus::Counter*, 10> known_actions_;
  std::vector<std::pair<int32_t, prometheus::Counter*>> listed_actions_;  // made once, read only
  prometheus::Counter* other_actions_;
  // By the client's step and kind, every pair made at start, so that a failed
  // exchange takes no lock; none for kNone.
  static constexpr std::size_t kSteps = static_cast<std::size_t>(client::Step::kCancel) + 1;
  static constexpr std::size_t kKinds = static_cast<std::size_t>(client::Kind::kOther) + 1;
  static_assert(client::StepName(static_cast<client::Step>(kSteps)).empty() &&
                    client::KindName(static_cast<client::Kind>(kKinds)).empty(),
                "a step or kind without its series");
  std::array<std::array<prometheus::Counter*, kKinds>, kSteps> failures_;
  std::array<prometheus::Counter*, static_cast<std::size_t>(gate::kLastCause) + 1>
      causes_;  // no series for kNone, kOverload
  std::array<prometheus::Counter*, static_cast<std::size_t>(gate::kLastOverloadReason) + 1>
      overloads_;  // by OverloadReason; none for kNone
  prometheus::Counter* refusals_served_;
  prometheus::Counter* refusals_evicted_;
  prometheus::Gauge* refusals_entries_;
  prometheus::Counter* dropped_;
  prometheus::Counter* store_hits_;
  prometheus::Counter* fields_cut_;
  prometheus::Counter* fields_dropped_;
  std::array<prometheus::Counter*, 2> cache_hits_;  // fresh, stale
  prometheus::Counter* cache_misses_;
  prometheus::Counter* cache_evicted_;
  prometheus::Gauge* cache_bytes_;
  prometheus::Gauge* cache_entries_;
  prometheus::Histogram* latency_;
  prometheus::Gauge* connections_;
  prometheus::Counter* refused_;
  prometheus::Counter* evicted_;
  prometheus::Counter* closed_idle_at_drain_;
  prometheus::Gauge* request_bytes_;
  prometheus::Counter* request_bytes_refused_;
  prometheus::Gauge* in_flight_;
  prometheus::Gauge* ready_;
};

}  // namespace gatesrv

#endif  // CHK_CMD_CHK_GATE_METRICS_H_
