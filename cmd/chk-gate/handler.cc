#include "cmd/chk-gate/handler.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

#include "cmd/chk-gate/deny_page.h"
#include "cmd/chk-gate/spop_agent.h"
#include "internal/base/strcat.h"

namespace gatesrv {
namespace {

void CopyAnswer(const gate::AnswerView& view, Reply* reply) {
  reply->status = view.status;
  reply->headers.assign(view.headers.begin(), view.headers.end());
  reply->body.assign(view.body);
}

void Text(uint16_t status, std::string_view body, Reply* reply) {
  reply->status = status;
  reply->headers.clear();
  reply->headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  reply->headers.push_back({"Cache-Control", "no-store"});
  reply->body.assign(body);
}

std::string_view PathOf(std::string_view target) { return target.substr(0, target.find('?')); }

}  // namespace

client::Failure FailureOf(const client::Exchange& exchange) { return exchange.failure(); }

Handler::Handler(const ServerConfig& config, Metrics* metrics)
    : config_(config),
      agent_endpoint_(AgentEndpoint()),
      metrics_(metrics),
      failure_log_(config.daemon_socket, config.log_level, config.log_clock, config.log_sink),
      store_(config.core.store),
      cache_(config.core.cache),
      refusals_(config.core.refusals) {}

Handler::~Handler() {
  if (own_log_fd_) ::close(log_fd_);
}

base::Error Handler::Open() {
  if (config_.decision_log.empty()) return {};
  if (config_.decision_log == "-") {
    log_fd_ = 2;
    return {};
  }
  log_fd_ = ::open(config_.decision_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (log_fd_ < 0) {
    return base::Error::New(
        base::StrCat("decision_log ", config_.decision_log, ": ", std::strerror(errno)));
  }
  own_log_fd_ = true;
  return {};
}

void AppendJsonText(std::string_view text, std::string* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char ch : text) {
    const auto u = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out->push_back('\\');
      out->push_back(ch);
    } else if (u < 0x20 || u >= 0x7f) {
      out->append("\\u00");
      out->push_back(kHex[u >> 4]);
      out->push_back(kHex[u & 0xf]);
    } else {
      out->push_back(ch);
    }
  }
}

namespace {

std::string_view AddressFromName(gate::AddressFrom from) {
  switch (from) {
    case gate::AddressFrom::kNone:
      return "none";
    case gate::AddressFrom::kMalformed:
      return "malformed";
    case gate::AddressFrom::kHeader:
      return "header";
    case gate::AddressFrom::kPeer:
      return "peer";
  }
  return "";
}

void Field(std::string_view name, std::string_view value, std::string* out) {
  out->append(",\"");
  out->append(name);
  out->append("\":\"");
  AppendJsonText(value, out);
  out->push_back('"');
}

}  // namespace

// One write per line on an O_APPEND descriptor: lines of several loops never
// interleave. A regular file's write does not wait on anything a visitor does.
void Handler::LogDecision(const Call& call, const gate::Verdict& verdict, uint16_t status) const {
  if (log_fd_ < 0) return;
  const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  std::string line = "{\"ts_ms\":" + std::to_string(wall.count());
  Field("endpoint", call.endpoint->path, &line);
  Field("request_id", call.request_id, &line);
  Field("ip", call.request.Ip, &line);
  Field("address_from", AddressFromName(call.address_from), &line);
  Field("outcome", gate::OutcomeName(verdict.outcome), &line);
  line += ",\"status\":" + std::to_string(status);
  if (verdict.has_action) Field("action", msg::String(verdict.action), &line);
  if (verdict.cause != gate::Cause::kNone) Field("cause", gate::CauseName(verdict.cause), &line);
  if (verdict.cause == gate::Cause::kOverload) {
    Field("overload", gate::OverloadReasonName(verdict.overload), &line);
  }
  if (verdict.remembered) line += ",\"remembered\":true";
  if (verdict.cause == gate::Cause::kExchange) {
    Field("step", client::StepName(verdict.failure.step), &line);
    Field("kind", client::KindName(verdict.failure.kind), &line);
  }
  if (call.exchanged) {
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - call.started);
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%.3f", static_cast<double>(us.count()) / 1000.0);
    line += ",\"latency_ms\":";
    line += buf;
  }
  line += "}\n";
  (void)::write(log_fd_, line.data(), line.size());
}

gate::Millis Handler::Now() const {
  if (config_.store_clock) return config_.store_clock();
  return std::chrono::duration_cast<gate::Millis>(Clock::now().time_since_epoch());
}

bool Handler::BeginOps(const gate::HttpRequest& request, Call* call, Reply* reply,
                       gate::OverloadReason overload) {
  const std::string_view path = PathOf(request.target);
  if (path == "/metrics") {
    Text(200, "", reply);
    reply->headers[0].value = "text/plain; version=0.0.4; charset=utf-8";
    reply->body = metrics_->Text();
    return false;
  }
  if (path == "/livez") {
    Text(200, "ok\n", reply);
    return false;
  }
  if (path == "/readyz") {
    // One exchange with an empty request: it names no visitor, and any answer,
    // even a refusal of it, shows a daemon that reads and answers frames.
    if (overload != gate::OverloadReason::kNone) {
      Text(503, "overloaded\n", reply);
      return false;
    }
    if (in_flight_.fetch_add(1) >= config_.max_in_flight) {
      in_flight_.fetch_sub(1);
      Text(503, "overloaded\n", reply);
      return false;
    }
    call->kind = Call::Kind::kProbe;
    call->endpoint = nullptr;
    call->request = msg::Request();
    call->started = Clock::now();
    return true;
  }
  metrics_->NotFound();
  Text(404, "not found\n", reply);
  return false;
}

bool Handler::Begin(ListenerKind listener, const gate::HttpRequest& request, Call* call,
                    Reply* reply, gate::OverloadReason overload) {
  if (listener == ListenerKind::kOps) return BeginOps(request, call, reply, overload);
  bool replay = false;
  const gate::Endpoint* e = gate::FindEndpoint(config_.core, request.target, &replay);
  if (e == nullptr) {
    metrics_->NotFound();
    Text(404, "not found\n", reply);
    return false;
  }
  metrics_->Request(static_cast<std::size_t>(e - config_.core.endpoints.data()), replay);
  call->kind = Call::Kind::kVerdict;
  call->endpoint = e;
  call->cache_key.clear();
  const gate::MapInfo info = gate::MapRequest(config_.core.request, *e, request, &call->request);
  call->request_id.assign(info.request_id);
  call->address_from = info.address_from;
  call->exchanged = false;
  const gate::AnswerConfig& answer = config_.core.answer;

  if (replay) {
    {
      std::lock_guard<std::mutex> lock(store_mu_);
      if (const gate::Verdict* stored = store_.Find(call->request_id, Now())) {
        CopyAnswer(gate::RenderVisitor(*stored), reply);
        AddDenyPage(config_, *stored, reply);
        return false;
      }
    }
    const gate::Verdict miss = gate::Fail(answer, gate::Cause::kStoreMiss);
    metrics_->Decision(miss);
    CopyAnswer(gate::RenderVisitor(miss), reply);
    return false;
  }
  if (e->family == gate::Family::kNginx && !call->request_id.empty()) {
    // auth_request again after an internal redirect: the same id, one ask.
    std::lock_guard<std::mutex> lock(store_mu_);
    if (const gate::Verdict* stored = store_.Find(call->request_id, Now())) {
      metrics_->StoreHit();
      CopyAnswer(gate::Render(e->family, *stored), reply);
      return false;
    }
  }
  if (info.status != gate::MapStatus::kOk) {
    // A request the gate could not afford to read whole may lack its address
    // headers: that is still overload, never the no-address policy.
    Finish(*call,
           overload != gate::OverloadReason::kNone ? gate::Overloaded(answer, overload)
                                                   : gate::Fail(answer, gate::Cause::kNoAddress),
           reply);
    return false;
  }
  // A visitor never checked: no exchange, no slot in flight, nothing stored or
  // cached. Not under overload, though: a request the gate could not read
  // whole may have lost the proxy's last address line, and what is left of
  // the chain is the visitor's own to forge.
  if (info.exempt && overload == gate::OverloadReason::kNone) {
    Finish(*call, gate::Exempt(answer), reply);
    return false;
  }
  metrics_->RequestFields(info.cut_fields, info.dropped_headers + (info.dropped_locale ? 1 : 0));
  if (config_.core.cache.enabled()) {
    call->cache_key = gate::VerdictCache::Key(call->request);
    if (config_.core.cache.ttl.count() > 0) {
      gate::Verdict hit;
      bool found = false;
      {
        std::lock_guard<std::mutex> lock(cache_mu_);
        if (const gate::Verdict* v = cache_.Fresh(call->cache_key, Now())) {
          hit = *v;
          found = true;
        }
      }
      if (found) {
        metrics_->CacheHit(false);
        Finish(*call, hit, reply);
        return false;
      }
      metrics_->CacheMiss();
    }
  }
  if (overload == gate::OverloadReason::kNone && in_flight_.fetch_add(1) >= config_.max_in_flight) {
    in_flight_.fetch_sub(1);
    overload = gate::OverloadReason::kInFlight;
  }
  if (overload != gate::OverloadReason::kNone) {
    // The gate's own resources, not the daemon: never the failure policy. The
    // last good verdict stands in where there is one.
    gate::Verdict verdict = gate::Overloaded(answer, overload);
    (void)ServeStale(*call, &verdict);
    Finish(*call, verdict, reply);
    return false;
  }
  metrics_->InFlight(static_cast<double>(in_flight_.load()));
  call->started = Clock::now();
  call->exchanged = true;
  return true;
}

// The gate's stores, each under its own lock, as the core's Conclude consults them.
class Handler::CallRecall final : public gate::Recall {
 public:
  CallRecall(Handler* handler, const Call* call) : handler_(handler), call_(call) {}
  bool Refusals(gate::Verdict* verdict) override { return handler_->Remember(*call_, verdict); }
  bool Stale(gate::Verdict* verdict) override {
    stale_ = handler_->ServeStale(*call_, verdict);
    return stale_;
  }
  void Keep(const gate::Verdict& verdict) override {
    if (call_->cache_key.empty()) return;
    std::size_t bytes = 0, entries = 0;
    uint64_t evicted = 0;
    {
      std::lock_guard<std::mutex> lock(handler_->cache_mu_);
      if (!handler_->cache_.Put(call_->cache_key, verdict, handler_->Now())) return;
      const gate::VerdictMap& map = handler_->cache_.map();
      bytes = map.bytes();
      entries = map.size();
      evicted = map.evicted() - handler_->cache_evicted_;
      handler_->cache_evicted_ = map.evicted();
    }
    handler_->metrics_->Cache(bytes, entries, evicted);
  }
  bool stale() const { return stale_; }

 private:
  Handler* handler_;
  const Call* call_;
  bool stale_ = false;
};

void Handler::End(Call* call, const client::Exchange& exchange, Reply* reply) {
  metrics_->InFlight(static_cast<double>(in_flight_.fetch_sub(1) - 1));
  metrics_->Exchange(Clock::now() - call->started);
  if (call->kind == Call::Kind::kProbe) {
    const bool ok = exchange.outcome() == client::Outcome::kAnswered;
    metrics_->Ready(ok);
    if (ok) {
      failure_log_.Answered();
    } else {
      failure_log_.Failed(FailureOf(exchange), "answering not ready", false);
    }
    if (ok) {
      Text(200, "ok\n", reply);
    } else if (exchange.outcome() == client::Outcome::kNoAnswer) {
      Text(503, "daemon: no_answer\n", reply);
    } else {
      const client::Failure f = FailureOf(exchange);
      std::string why = "daemon: ";
      why += client::StepName(f.step);
      why += ' ';
      why += client::KindName(f.kind);
      why += '\n';
      Text(503, why, reply);
    }
    return;
  }
  CallRecall recall(this, call);
  const gate::Verdict verdict = gate::Conclude(config_.core.answer, exchange.outcome(),
                                               exchange.response(), FailureOf(exchange), &recall);
  // Readiness follows every exchange, not only the probe's.
  const bool answered = exchange.outcome() == client::Outcome::kAnswered;
  metrics_->Ready(answered);
  if (answered) {
    failure_log_.Answered();
  } else if (verdict.remembered) {
    failure_log_.Failed(FailureOf(exchange), "a remembered refusal stood in", true);
  } else if (recall.stale()) {
    failure_log_.Failed(FailureOf(exchange), "a stale verdict stood in", true);
  } else if (verdict.outcome == gate::Outcome::kFailOpen) {
    failure_log_.Failed(FailureOf(exchange), "failing open", false);
  } else if (verdict.outcome == gate::Outcome::kFailClosed) {
    failure_log_.Failed(FailureOf(exchange), "failing closed", false);
  } else {
    failure_log_.Failed(FailureOf(exchange),
                        "answering " + std::string(gate::OutcomeName(verdict.outcome)), false);
  }
  Finish(*call, verdict, reply);
}

bool Handler::BeginAgent(const gate::HttpRequest& request, Call* call, gate::Verdict* verdict,
                         gate::OverloadReason overload) {
  metrics_->AgentRequest();
  call->kind = Call::Kind::kVerdict;
  call->endpoint = &agent_endpoint_;
  call->cache_key.clear();
  const gate::MapInfo info =
      gate::MapRequest(config_.core.request, agent_endpoint_, request, &call->request);
  call->request_id.assign(info.request_id);
  call->address_from = info.address_from;
  call->exchanged = false;
  const gate::AnswerConfig& answer = config_.core.answer;
  if (info.status != gate::MapStatus::kOk) {
    *verdict = overload != gate::OverloadReason::kNone
                   ? gate::Overloaded(answer, overload)
                   : gate::Fail(answer, gate::Cause::kNoAddress);
    return false;
  }
  // Never checked, as on the other families (and not under overload).
  if (info.exempt && overload == gate::OverloadReason::kNone) {
    *verdict = gate::Exempt(answer);
    return false;
  }
  metrics_->RequestFields(info.cut_fields, info.dropped_headers + (info.dropped_locale ? 1 : 0));
  if (config_.core.cache.enabled()) {
    call->cache_key = gate::VerdictCache::Key(call->request);
    if (config_.core.cache.ttl.count() > 0) {
      std::lock_guard<std::mutex> lock(cache_mu_);
      if (const gate::Verdict* v = cache_.Fresh(call->cache_key, Now())) {
        *verdict = *v;
        metrics_->CacheHit(false);
        return false;
      }
    }
  }
  if (overload == gate::OverloadReason::kNone && in_flight_.fetch_add(1) >= config_.max_in_flight) {
    in_flight_.fetch_sub(1);
    overload = gate::OverloadReason::kInFlight;
  }
  if (overload != gate::OverloadReason::kNone) {
    *verdict = gate::Overloaded(answer, overload);
    (void)ServeStale(*call, verdict);
    return false;
  }
  metrics_->InFlight(static_cast<double>(in_flight_.load()));
  call->started = Clock::now();
  call->exchanged = true;
  return true;
}

void Handler::EndAgent(Call* call, const client::Exchange& exchange, gate::Verdict* verdict) {
  metrics_->InFlight(static_cast<double>(in_flight_.fetch_sub(1) - 1));
  metrics_->Exchange(Clock::now() - call->started);
  CallRecall recall(this, call);
  *verdict = gate::Conclude(config_.core.answer, exchange.outcome(), exchange.response(),
                            FailureOf(exchange), &recall);
  const bool answered = exchange.outcome() == client::Outcome::kAnswered;
  metrics_->Ready(answered);
  if (answered) {
    failure_log_.Answered();
  } else if (verdict->remembered) {
    failure_log_.Failed(FailureOf(exchange), "a remembered refusal stood in", true);
  } else if (recall.stale()) {
    failure_log_.Failed(FailureOf(exchange), "a stale verdict stood in", true);
  } else {
    failure_log_.Failed(FailureOf(exchange),
                        "answering " + std::string(gate::OutcomeName(verdict->outcome)), false);
  }
}

void Handler::FinishAgent(const Call& call, const gate::Verdict& verdict, bool store) {
  metrics_->Decision(verdict);
  LogDecision(call, verdict, verdict.allows() ? 0 : gate::RenderVisitor(verdict).status);
  if (store && !call.request_id.empty()) {
    std::lock_guard<std::mutex> lock(store_mu_);
    (void)store_.Put(call.request_id, verdict, Now());
  }
}

bool Handler::Remember(const Call& call, gate::Verdict* verdict) {
  if (!config_.core.refusals.enabled()) return false;
  bool served = false;
  std::size_t entries = 0;
  uint64_t evicted = 0;
  {
    std::lock_guard<std::mutex> lock(refusals_mu_);
    served = refusals_.Consult(config_.core.answer, call.request.Ip, verdict, Now());
    entries = refusals_.size();
    evicted = refusals_.evicted() - refusals_evicted_;
    refusals_evicted_ = refusals_.evicted();
  }
  metrics_->Refusals(served, entries, evicted);
  return served;
}

bool Handler::ServeStale(const Call& call, gate::Verdict* verdict) {
  if (call.cache_key.empty() || !gate::StaleMayServe(*verdict)) return false;
  gate::Verdict stale;
  {
    std::lock_guard<std::mutex> lock(cache_mu_);
    const gate::Verdict* v = cache_.Stale(call.cache_key, Now());
    if (v == nullptr) return false;
    stale = *v;
  }
  metrics_->CacheHit(true);
  metrics_->Failure(*verdict);  // the failure stays counted
  *verdict = std::move(stale);
  return true;
}

void Handler::Finish(const Call& call, const gate::Verdict& verdict, Reply* reply) {
  metrics_->Decision(verdict);
  const gate::AnswerView answer = gate::Render(call.endpoint->family, verdict);
  // The status answered; for nginx's refusals, the one its replay answers the visitor.
  LogDecision(call, verdict,
              call.endpoint->family == gate::Family::kNginx && !verdict.allows()
                  ? gate::RenderVisitor(verdict).status
                  : answer.status);
  CopyAnswer(answer, reply);
  // nginx's ask gets its 401 alone; the replay carries the page.
  if (call.endpoint->family != gate::Family::kNginx) AddDenyPage(config_, verdict, reply);
  // An exempt verdict is made again without an exchange: nothing to keep.
  if (call.endpoint->family == gate::Family::kNginx && !call.request_id.empty() &&
      verdict.outcome != gate::Outcome::kExempt) {
    std::lock_guard<std::mutex> lock(store_mu_);
    (void)store_.Put(call.request_id, verdict, Now());
  }
}

}  // namespace gatesrv
