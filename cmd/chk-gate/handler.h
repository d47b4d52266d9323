// The server's request logic, between its HTTP I/O and the decision core: which
// endpoint, the request mapping, the replay store, the cache, the memory of
// refusals, the bound on exchanges in flight, and the answer of an exchange. No I/O and no Boost:
// the server calls Begin with a parsed request, runs the exchange that Begin asks for on its own
// loop, and calls End. Thread-safe: every loop shares one.
#ifndef CHK_CMD_CHK_GATE_HANDLER_H_
#define CHK_CMD_CHK_GATE_HANDLER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "client/client.h"
#include "cmd/chk-gate/failure_log.h"
#include "cmd/chk-gate/metrics.h"
#include "cmd/chk-gate/server_config.h"
#include "gate/answer.h"
#include "gate/request.h"
#include "gate/store.h"
#include "internal/msg/message.pb.h"

namespace gatesrv {

using Clock = client::Clock;

// An HTTP answer to write, owned.
struct Reply {
  uint16_t status = 500;
  std::vector<gate::HttpHeader> headers;
  std::string body;
};

enum class ListenerKind : uint8_t {
  kVerdict = 0,  // the endpoints of the configuration
  kOps = 1,      // /metrics, /livez, /readyz
};

// One request between Begin and End; the server keeps one per connection.
struct Call {
  enum class Kind : uint8_t { kVerdict, kProbe };
  Kind kind = Kind::kVerdict;
  const gate::Endpoint* endpoint = nullptr;
  msg::Request request;    // what to send: the mapped request, or the probe
  std::string request_id;  // nginx: the replay store's key
  std::string cache_key;   // with the cache on
  Clock::time_point started;
  gate::AddressFrom address_from = gate::AddressFrom::kNone;
  bool exchanged = false;  // the verdict came from an exchange (not the cache or a bound)
};

class Handler {
 public:
  // `config` and `metrics` outlive the handler.
  Handler(const ServerConfig& config, Metrics* metrics);
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;
  // Opens the decision log, when there is one.
  [[nodiscard]] base::Error Open();

  // True: start an exchange of call->request with the daemon, then call End.
  // False: *reply is the whole answer.
  // With an overload reason (the server cannot afford the request) no exchange
  // is started: the replay store and a fresh or stale cached verdict answer
  // where they can, else the overload verdict (never the failure policy),
  // rendered for the endpoint's family. The bound on exchanges in flight gives
  // OverloadReason::kInFlight the same way.
  bool Begin(ListenerKind listener, const gate::HttpRequest& request, Call* call, Reply* reply,
             gate::OverloadReason overload = gate::OverloadReason::kNone);
  // The answer once the exchange has ended (whatever its outcome).
  void End(Call* call, const client::Exchange& exchange, Reply* reply);

  // The agent family (HAProxy's SPOP): a NOTIFY's request, mapped through
  // AgentEndpoint() with the same trust rules, cache, bounds and counters as
  // Begin. True: start an exchange of call->request, then EndAgent. False:
  // *verdict is the answer (overload, no address, a cached verdict); never an
  // allow for overload.
  bool BeginAgent(const gate::HttpRequest& request, Call* call, gate::Verdict* verdict,
                  gate::OverloadReason overload = gate::OverloadReason::kNone);
  // The verdict once the exchange has ended, through the core's last mile.
  void EndAgent(Call* call, const client::Exchange& exchange, gate::Verdict* verdict);
  // Counts and logs an agent verdict; `store`: keeps it for the replay under
  // the call's request id (HAProxy's unique-id).
  void FinishAgent(const Call& call, const gate::Verdict& verdict, bool store);
  const gate::Endpoint& agent_endpoint() const { return agent_endpoint_; }

  const std::string& daemon_socket() const { return config_.daemon_socket; }
  Clock::time_point Deadline(Clock::time_point now) const { return now + config_.exchange_timeout; }

 private:
  bool BeginOps(const gate::HttpRequest& request, Call* call, Reply* reply,
                gate::OverloadReason overload);
  // Counts, stores (nginx) and renders a verdict.
  void Finish(const Call& call, const gate::Verdict& verdict, Reply* reply);
  // A failure of the daemon's, with the cache on: *verdict becomes the key's
  // last good one when that is younger than the stale age (counted, and the
  // failure with it). False: *verdict is unchanged.
  bool ServeStale(const Call& call, gate::Verdict* verdict);
  // The refusal memory's part in an exchange's verdict: a failure of the
  // daemon's for a remembered address becomes its refusal; an answer is learned.
  bool Remember(const Call& call, gate::Verdict* verdict);
  gate::Millis Now() const;
  // `status`: what was answered for the verdict.
  void LogDecision(const Call& call, const gate::Verdict& verdict, uint16_t status) const;
  class CallRecall;

  const ServerConfig& config_;
  const gate::Endpoint agent_endpoint_;
  Metrics* metrics_;
  FailureLog failure_log_;
  std::atomic<std::size_t> in_flight_{0};
  std::mutex store_mu_;
  gate::VerdictStore store_;
  std::mutex cache_mu_;
  gate::VerdictCache cache_;
  uint64_t cache_evicted_ = 0;  // counted so far, under cache_mu_
  std::mutex refusals_mu_;
  gate::RefusalMemory refusals_;
  uint64_t refusals_evicted_ = 0;  // counted so far, under refusals_mu_
  int log_fd_ = -1;
  bool own_log_fd_ = false;
};

// `text` as a JSON string's contents: quote, backslash and control bytes
// escaped; bytes 0x80-0xFF as \u00XX, so that the line is valid whatever
// a visitor sent.
void AppendJsonText(std::string_view text, std::string* out);

// The failure values of an ended exchange (its step, kind and errno).
client::Failure FailureOf(const client::Exchange& exchange);

}  // namespace gatesrv

#endif  // CHK_CMD_CHK_GATE_HANDLER_H_
