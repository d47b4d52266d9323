// The C interface over the decision core and the client's exchange. Every entry
// point is noexcept: the core returns errors as values and the exchange's calls
// are noexcept; what can throw here is allocation, caught at each edge and
// given back as CHK_ENOMEM (or, for a start, as the failure policy's verdict).
#include <chk/gate.h>

#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "client/client.h"
#include "client/failure.h"
#include "gate/answer.h"
#include "gate/config.h"
#include "gate/http.h"
#include "gate/keys.h"
#include "gate/net.h"
#include "gate/request.h"
#include "gate/store.h"
#include "internal/msg/message.pb.h"

static_assert(CHK_GATE_ALLOW == static_cast<int>(gate::Outcome::kAllow) &&
              CHK_GATE_DENY == static_cast<int>(gate::Outcome::kDeny) &&
              CHK_GATE_PAGE == static_cast<int>(gate::Outcome::kPage) &&
              CHK_GATE_REDIRECT == static_cast<int>(gate::Outcome::kRedirect) &&
              CHK_GATE_FAIL_OPEN == static_cast<int>(gate::Outcome::kFailOpen) &&
              CHK_GATE_FAIL_CLOSED == static_cast<int>(gate::Outcome::kFailClosed) &&
              CHK_GATE_OVERLOAD == static_cast<int>(gate::Outcome::kOverload) &&
              CHK_GATE_EXEMPT == static_cast<int>(gate::Outcome::kExempt) &&
              gate::kLastOutcome == gate::Outcome::kExempt);
static_assert(CHK_GATE_CAUSE_NONE == static_cast<int>(gate::Cause::kNone) &&
              CHK_GATE_CAUSE_EXCHANGE == static_cast<int>(gate::Cause::kExchange) &&
              CHK_GATE_CAUSE_NO_ANSWER == static_cast<int>(gate::Cause::kNoAnswer) &&
              CHK_GATE_CAUSE_DAEMON_FAIL == static_cast<int>(gate::Cause::kDaemonFail) &&
              CHK_GATE_CAUSE_UNMAPPED_ACTION == static_cast<int>(gate::Cause::kUnmappedAction) &&
              CHK_GATE_CAUSE_BAD_FIELD == static_cast<int>(gate::Cause::kBadField) &&
              CHK_GATE_CAUSE_NO_ADDRESS == static_cast<int>(gate::Cause::kNoAddress) &&
              CHK_GATE_CAUSE_OVERLOAD == static_cast<int>(gate::Cause::kOverload) &&
              CHK_GATE_CAUSE_STORE_MISS == static_cast<int>(gate::Cause::kStoreMiss) &&
              gate::kLastCause == gate::Cause::kStoreMiss);
// The C defaults are the core's.
static_assert(std::chrono::milliseconds(CHK_GATE_DEFAULT_TIMEOUT_MS) == gate::kExchangeTimeout);
static_assert(std::chrono::milliseconds(CHK_GATE_DEFAULT_REFUSAL_AGE_MS) ==
              gate::RefusalConfig{}.age);
static_assert(CHK_GATE_DEFAULT_REFUSAL_BYTES == gate::RefusalConfig{}.max_bytes);
static_assert(CHK_GATE_OVERLOAD_NONE == static_cast<int>(gate::OverloadReason::kNone) &&
              CHK_GATE_OVERLOAD_IN_FLIGHT == static_cast<int>(gate::OverloadReason::kInFlight) &&
              CHK_GATE_OVERLOAD_REQUEST_BYTES ==
                  static_cast<int>(gate::OverloadReason::kRequestBytes) &&
              CHK_GATE_OVERLOAD_NO_CONNECTION ==
                  static_cast<int>(gate::OverloadReason::kNoConnection) &&
              CHK_GATE_OVERLOAD_NO_MEMORY == static_cast<int>(gate::OverloadReason::kNoMemory) &&
              gate::kLastOverloadReason == gate::OverloadReason::kNoMemory);
static_assert(CHK_GATE_PEER_UNIX == static_cast<int>(gate::PeerKind::kUnix) &&
              CHK_GATE_PEER_INET == static_cast<int>(gate::PeerKind::kInet));

struct chk_gate_config {
  gate::Config core;
  std::string socket;
  int64_t timeout_ms = gate::kExchangeTimeout.count();
  std::string error;
  std::vector<std::string> upstream_headers;  // filled by the check
  bool checked = false;
  // The list keys given so far (the first element given replaces the default).
  std::vector<std::string_view> lists_given;
};

struct chk_gate_refusals {
  explicit chk_gate_refusals(const gate::RefusalConfig& config) : memory(config) {}
  gate::RefusalMemory memory;
};

struct chk_gate_check {
  // The request as the host gives it: views, valid until start returns.
  std::string_view target;
  gate::Peer peer;
  std::vector<gate::Field> fields;

  const chk_gate_config* cfg = nullptr;
  msg::Request request;
  client::Exchange exchange;
  bool pending = false;
  bool done = false;
  gate::Verdict verdict;
  std::string action;  // the action's name, or its number
  chk_gate_refusals* refusals = nullptr;
  std::size_t fields_cut = 0;
  std::size_t fields_dropped = 0;
  // The verdict cache: the request mapped ahead of its start, its key, and
  // which use of an entry made the verdict (CHK_GATE_CACHED_*).
  bool mapped = false;
  std::string cache_key;
  int cached = CHK_GATE_CACHED_NONE;
};

namespace {

chk_text Text(std::string_view s) {
  return s.empty() ? chk_text{"", 0} : chk_text{s.data(), s.size()};
}

std::string_view View(const char* p, size_t n) {
  return p == nullptr ? std::string_view() : std::string_view(p, n);
}

// Empty on success, else the reason. Every key is the core's table's.
std::string Set(chk_gate_config* c, std::string_view name, std::string_view v) {
  const gate::Key* key = gate::FindKey(gate::CoreKeys(), name);
  if (key == nullptr || key->c_key.empty()) return "unknown key";
  std::chrono::milliseconds timeout(c->timeout_ms);
  const gate::KeyTarget target{&c->core, &c->socket, &timeout, c->core.endpoints.data()};
  // A list's first element replaces its default; later ones add to it.
  if (key->type == gate::KeyType::kList) {
    bool given = false;
    for (const std::string_view k : c->lists_given) given = given || k == key->name;
    if (!given) {
      gate::ClearList(*key, target);
      c->lists_given.push_back(key->name);
    }
  }
  if (const base::Error err = gate::Apply(*key, v, target)) return std::string(err.Message());
  c->timeout_ms = timeout.count();
  return {};
}

void Finish(chk_gate_check* c, gate::Verdict v) {
  c->verdict = std::move(v);
  c->pending = false;
  c->done = true;
  c->action.clear();
  if (c->verdict.has_action) c->action = msg::String(c->verdict.action);
}

gate::Millis Now() {
  return std::chrono::duration_cast<gate::Millis>(client::Clock::now().time_since_epoch());
}

// What a check keeps between requests: the worker's refusal memory (a shared
// verdict cache would be one more hook here).
class CheckRecall final : public gate::Recall {
 public:
  explicit CheckRecall(const chk_gate_check* c) : c_(c) {}
  bool Refusals(gate::Verdict* verdict) override {
    return c_->refusals != nullptr &&
           c_->refusals->memory.Consult(c_->cfg->core.answer, c_->request.Ip, verdict, Now());
  }

 private:
  const chk_gate_check* c_;
};

gate::Verdict Conclude(const chk_gate_check* c) {
  CheckRecall recall(c);
  return gate::Conclude(c->cfg->core.answer, c->exchange.outcome(), c->exchange.response(),
                        c->exchange.failure(), &recall);
}

// A verdict that cannot be allocated: overload as a plain status, which needs
// no allocation (an empty Verdict holds none) and never allows.
void FinishOutOfMemory(chk_gate_check* c) noexcept {
  gate::Verdict v;
  v.outcome = gate::Outcome::kOverload;
  v.status = c->cfg != nullptr ? c->cfg->core.answer.failure.overload_status : uint16_t{503};
  v.cause = gate::Cause::kOverload;
  v.overload = gate::OverloadReason::kNoMemory;
  c->verdict = std::move(v);
  c->pending = false;
  c->done = true;
  c->action.clear();
}

// After an exchange call: the verdict when it has ended.
int Step(chk_gate_check* c) {
  if (!c->exchange.done()) return CHK_PENDING;
  try {
    Finish(c, Conclude(c));
  } catch (...) {
    FinishOutOfMemory(c);
  }
  return CHK_GATE_DONE;
}

// Cancels what is in flight and maps the request for `cfg` (and, with the
// cache on, its key): CHK_OK, or CHK_GATE_DONE with the verdict when it cannot
// be asked.
int MapCheck(chk_gate_check* c, const chk_gate_config* cfg) noexcept {
  c->exchange.Cancel();
  c->cfg = cfg;
  c->done = false;
  c->pending = false;
  c->mapped = false;
  c->cached = CHK_GATE_CACHED_NONE;
  c->fields_cut = 0;
  c->fields_dropped = 0;
  c->cache_key.clear();
  try {
    gate::HttpRequest http{"", c->target, c->fields, c->peer};
    const gate::MapInfo info =
        gate::MapRequest(cfg->core.request, cfg->core.endpoints[0], http, &c->request);
    c->fields_cut = info.cut_fields;
    c->fields_dropped = info.dropped_headers + (info.dropped_locale ? 1 : 0);
    if (info.status != gate::MapStatus::kOk) {
      Finish(c, gate::Fail(cfg->core.answer, gate::Cause::kNoAddress));
      return CHK_GATE_DONE;
    }
    if (info.exempt) {
      // Never asked: no exchange, no cache, nothing for the refusal memory to learn.
      Finish(c, gate::Exempt(cfg->core.answer));
      return CHK_GATE_DONE;
    }
    if (cfg->core.cache.enabled()) gate::VerdictCache::KeyInto(c->request, &c->cache_key);
  } catch (...) {
    FinishOutOfMemory(c);
    return CHK_GATE_DONE;
  }
  return CHK_OK;
}

}  // namespace

extern "C" {

chk_gate_config* chk_gate_config_new(void) noexcept {
  try {
    auto* c = new chk_gate_config;
    // The module's own family: no auth_request path, replay or store default
    // decides what it accepts.
    c->core.endpoints = {gate::DefaultEndpoint(gate::Family::kModule)};
    // The module's requests come from visitors, not through a proxy on this
    // machine: nothing is trusted until the operator names its proxies.
    c->core.request.trust_loopback = false;
    c->core.request.trust_unix = false;
    c->socket.assign(View(chk_default_socket_path().ptr, chk_default_socket_path().len));
    return c;
  } catch (...) {
    return nullptr;
  }
}

void chk_gate_config_free(chk_gate_config* cfg) noexcept { delete cfg; }

int chk_gate_config_set(chk_gate_config* cfg, const char* key, size_t key_len, const char* value,
                        size_t value_len) noexcept {
  if (cfg == nullptr || (key == nullptr && key_len > 0) || (value == nullptr && value_len > 0))
    return CHK_ENULL;
  if (cfg->checked) return CHK_ESTATE;
  try {
    // On a refusal nothing changes: the key is set on a copy.
    chk_gate_config copy = *cfg;
    std::string why = Set(&copy, View(key, key_len), View(value, value_len));
    if (!why.empty()) {
      cfg->error = std::string(View(key, key_len)) + ": " + why;
      return CHK_GATE_EINVAL;
    }
    copy.error.clear();
    *cfg = std::move(copy);
    return CHK_OK;
  } catch (...) {
    return CHK_ENOMEM;
  }
}

int chk_gate_config_check(chk_gate_config* cfg) noexcept {
  if (cfg == nullptr) return CHK_ENULL;
  try {
    if (const base::Error err = gate::Validate(cfg->core)) {
      cfg->error.assign(err.Message());
      return CHK_GATE_EINVAL;
    }
    if (cfg->socket.empty()) {
      cfg->error = "socket: an empty path";
      return CHK_GATE_EINVAL;
    }
    const gate::AnswerConfig& an = cfg->core.answer;
    cfg->upstream_headers.clear();
    if (!an.real_ip_header.empty()) cfg->upstream_headers.push_back(an.real_ip_header);
    cfg->upstream_headers.push_back(an.failure.open_marker);
    for (const gate::DaemonHeader& h : an.daemon_headers)
      cfg->upstream_headers.push_back(h.as.empty() ? h.name : h.as);
    cfg->error.clear();
    cfg->checked = true;
    return CHK_OK;
  } catch (...) {
    return CHK_ENOMEM;
  }
}

chk_text chk_gate_config_error(const chk_gate_config* cfg) noexcept {
  return cfg == nullptr ? Text({}) : Text(cfg->error);
}

size_t chk_gate_config_upstream_header_count(const chk_gate_config* cfg) noexcept {
  return cfg == nullptr ? 0 : cfg->upstream_headers.size();
}

chk_text chk_gate_config_upstream_header(const chk_gate_config* cfg, size_t index) noexcept {
  if (cfg == nullptr || index >= cfg->upstream_headers.size()) return Text({});
  return Text(cfg->upstream_headers[index]);
}

chk_gate_check* chk_gate_check_new(void) noexcept { return new (std::nothrow) chk_gate_check; }

void chk_gate_check_free(chk_gate_check* c) noexcept { delete c; }

int chk_gate_check_set_target(chk_gate_check* c, const char* p, size_t n) noexcept {
  if (c == nullptr || (p == nullptr && n > 0)) return CHK_ENULL;
  c->target = View(p, n);
  c->peer = {};
  c->fields.clear();
  if (!c->pending) {
    // A new request: nothing of the last one may answer for it.
    c->done = false;
    c->action.clear();
    c->request.Ip.clear();
    c->fields_cut = 0;
    c->fields_dropped = 0;
    c->mapped = false;
    c->cache_key.clear();
    c->cached = CHK_GATE_CACHED_NONE;
  }
  return CHK_OK;
}

int chk_gate_check_set_peer(chk_gate_check* c, int kind, const char* p, size_t n) noexcept {
  if (c == nullptr || (p == nullptr && n > 0)) return CHK_ENULL;
  if (kind != CHK_GATE_PEER_UNIX && kind != CHK_GATE_PEER_INET) return CHK_ERANGE;
  c->peer = {static_cast<gate::PeerKind>(kind), View(p, n)};
  return CHK_OK;
}

int chk_gate_check_add_field(chk_gate_check* c, const char* name, size_t name_len,
                             const char* value, size_t value_len) noexcept {
  if (c == nullptr || (name == nullptr && name_len > 0) || (value == nullptr && value_len > 0))
    return CHK_ENULL;
  try {
    c->fields.push_back({View(name, name_len), View(value, value_len)});
    return CHK_OK;
  } catch (...) {
    return CHK_ENOMEM;
  }
}

int chk_gate_check_start(chk_gate_check* c, const chk_gate_config* cfg) noexcept {
  if (c == nullptr || cfg == nullptr) return CHK_ENULL;
  if (!cfg->checked) return CHK_ESTATE;
  // Mapped ahead (the cache's lookup) for this configuration: the mapping stands.
  const bool mapped = c->mapped && c->cfg == cfg && !c->done && !c->pending;
  c->mapped = false;
  int rc = CHK_GATE_DONE;
  if (!mapped) {
    rc = MapCheck(c, cfg);
    if (rc == CHK_GATE_DONE) {
      c->target = {};
      c->peer = {};
      c->fields.clear();
      return rc;
    }
  }
  try {
    c->exchange.Start(cfg->socket, c->request,
                      client::Clock::now() + std::chrono::milliseconds(cfg->timeout_ms));
    c->pending = true;
    rc = Step(c);
  } catch (...) {
    c->exchange.Cancel();
    FinishOutOfMemory(c);
    rc = CHK_GATE_DONE;
  }
  c->target = {};
  c->peer = {};
  c->fields.clear();
  return rc;
}

int chk_gate_check_map(chk_gate_check* c, const chk_gate_config* cfg) noexcept {
  if (c == nullptr || cfg == nullptr) return CHK_ENULL;
  if (!cfg->checked) return CHK_ESTATE;
  const int rc = MapCheck(c, cfg);
  c->mapped = rc == CHK_OK;
  return rc;
}

int chk_gate_check_fd(const chk_gate_check* c) noexcept {
  return c == nullptr || !c->pending ? -1 : c->exchange.fd();
}

int chk_gate_check_events(const chk_gate_check* c) noexcept {
  return c == nullptr || !c->pending ? 0 : static_cast<int>(c->exchange.want());
}

int64_t chk_gate_check_timeout_ms(const chk_gate_check* c) noexcept {
  if (c == nullptr || !c->pending) return -1;
  const auto left = c->exchange.deadline() - client::Clock::now();
  if (left <= client::Clock::duration::zero()) return 0;
  // Rounded up, so that a loop waking at the timeout finds the deadline passed.
  return std::chrono::ceil<std::chrono::milliseconds>(left).count();
}

int chk_gate_check_advance(chk_gate_check* c) noexcept {
  if (c == nullptr) return CHK_ENULL;
  if (!c->pending) return CHK_ESTATE;
  c->exchange.Advance();
  return Step(c);
}

int chk_gate_check_cancel(chk_gate_check* c) noexcept {
  if (c == nullptr) return CHK_ENULL;
  if (!c->pending) return CHK_ESTATE;
  c->exchange.Cancel();
  return Step(c) == CHK_GATE_DONE ? CHK_OK : CHK_ESTATE;
}

int chk_gate_check_overload(chk_gate_check* c) noexcept {
  if (c == nullptr) return CHK_ENULL;
  if (!c->pending) return CHK_ESTATE;
  c->exchange.Cancel();
  try {
    Finish(c, gate::Overloaded(c->cfg->core.answer, gate::OverloadReason::kNoConnection));
  } catch (...) {
    FinishOutOfMemory(c);
  }
  return CHK_OK;
}

chk_gate_refusals* chk_gate_refusals_new(size_t max_bytes, int64_t age_ms) noexcept {
  if (age_ms < 0) return nullptr;
  gate::RefusalConfig config;
  config.age = gate::Millis(age_ms);
  config.max_bytes = max_bytes;
  return new (std::nothrow) chk_gate_refusals(config);
}

void chk_gate_refusals_free(chk_gate_refusals* r) noexcept { delete r; }

size_t chk_gate_refusals_count(const chk_gate_refusals* r) noexcept {
  return r == nullptr ? 0 : r->memory.size();
}

uint64_t chk_gate_refusals_evicted(const chk_gate_refusals* r) noexcept {
  return r == nullptr ? 0 : r->memory.evicted();
}

int chk_gate_check_set_refusals(chk_gate_check* c, chk_gate_refusals* r) noexcept {
  if (c == nullptr) return CHK_ENULL;
  c->refusals = r;
  return CHK_OK;
}

int64_t chk_gate_config_cache_ttl_ms(const chk_gate_config* cfg) noexcept {
  return cfg == nullptr ? 0 : cfg->core.cache.ttl.count();
}

int64_t chk_gate_config_cache_stale_ms(const chk_gate_config* cfg) noexcept {
  return cfg == nullptr ? 0 : cfg->core.cache.stale_age.count();
}

int chk_gate_config_cache_on(const chk_gate_config* cfg) noexcept {
  return cfg != nullptr && cfg->core.cache.enabled() ? 1 : 0;
}

chk_text chk_gate_check_cache_key(const chk_gate_check* c) noexcept {
  return c == nullptr ? Text({}) : Text(c->cache_key);
}

int chk_gate_check_cache_entry(const chk_gate_check* c, uint8_t* buf, size_t cap) noexcept {
  if (c == nullptr) return CHK_ENULL;
  if (!c->done || c->cached != CHK_GATE_CACHED_NONE || c->cache_key.empty() ||
      c->exchange.outcome() != client::Outcome::kAnswered ||
      !gate::Cacheable(c->cfg->core.cache, c->verdict)) {
    return 0;
  }
  const msg::Response& response = c->exchange.response();
  const int64_t size = response.Size();
  if (size <= 0 || size > CHK_GATE_CACHE_ENTRY_MAX) return 0;
  if (buf == nullptr || cap < static_cast<std::size_t>(size)) return CHK_ERANGE;
  const msg::CountResult r = response.MarshalTo(std::span<uint8_t>(buf, cap));
  if (r.err || r.n <= 0) return 0;
  return static_cast<int>(r.n);
}

int chk_gate_check_wants_stale(const chk_gate_check* c) noexcept {
  return c != nullptr && c->done && c->cached == CHK_GATE_CACHED_NONE && !c->verdict.remembered &&
                 c->cfg != nullptr && c->cfg->core.cache.stale_age.count() > 0 &&
                 gate::StaleMayServe(c->verdict)
             ? 1
             : 0;
}

int chk_gate_check_conclude_cached(chk_gate_check* c, const uint8_t* entry, size_t n,
                                   int stale) noexcept {
  if (c == nullptr || (entry == nullptr && n > 0)) return CHK_ENULL;
  if (stale != 0 ? chk_gate_check_wants_stale(c) == 0 : !c->mapped || c->done || c->pending)
    return CHK_ESTATE;
  if (n == 0 || n > CHK_GATE_CACHE_ENTRY_MAX) return CHK_GATE_EINVAL;
  try {
    msg::Response response;
    if (response.Unmarshal(std::span<const uint8_t>(entry, n))) return CHK_GATE_EINVAL;
    gate::Verdict v = gate::Decide(c->cfg->core.answer, response);
    if (!gate::Cacheable(c->cfg->core.cache, v)) return CHK_GATE_EINVAL;
    Finish(c, std::move(v));
  } catch (...) {
    return CHK_ENOMEM;
  }
  c->mapped = false;
  c->cached = stale != 0 ? CHK_GATE_CACHED_STALE : CHK_GATE_CACHED_FRESH;
  c->target = {};
  c->peer = {};
  c->fields.clear();
  return CHK_OK;
}

int chk_gate_check_cached(const chk_gate_check* c) noexcept {
  return c == nullptr || !c->done ? CHK_GATE_CACHED_NONE : c->cached;
}

int chk_gate_check_remembered(const chk_gate_check* c) noexcept {
  return c != nullptr && c->done && c->verdict.remembered ? 1 : 0;
}

int chk_gate_check_refusal(const chk_gate_check* c) noexcept {
  if (c == nullptr || !c->done || c->cached != CHK_GATE_CACHED_NONE || c->cfg == nullptr ||
      c->request.Ip.empty() || c->verdict.cause != gate::Cause::kNone)
    return 0;
  if (c->verdict.outcome == gate::Outcome::kAllow) return CHK_GATE_REFUSAL_FORGET;
  return gate::RefusalStatus(c->cfg->core.answer, c->verdict);
}

int chk_gate_check_wants_refusal(const chk_gate_check* c) noexcept {
  return c != nullptr && c->done && c->cached == CHK_GATE_CACHED_NONE && !c->verdict.remembered &&
                 c->cfg != nullptr && !c->request.Ip.empty() && gate::DaemonFailed(c->verdict)
             ? 1
             : 0;
}

int chk_gate_check_conclude_refused(chk_gate_check* c, int status) noexcept {
  if (c == nullptr) return CHK_ENULL;
  if (chk_gate_check_wants_refusal(c) == 0) return CHK_ESTATE;
  if (status < 400 || status > 599) return CHK_GATE_EINVAL;
  try {
    c->verdict = gate::Remembered(c->verdict, static_cast<uint16_t>(status));
  } catch (...) {
    FinishOutOfMemory(c);
  }
  c->action.clear();
  return CHK_OK;
}

size_t chk_gate_check_fields_cut(const chk_gate_check* c) noexcept {
  return c == nullptr ? 0 : c->fields_cut;
}

size_t chk_gate_check_fields_dropped(const chk_gate_check* c) noexcept {
  return c == nullptr ? 0 : c->fields_dropped;
}

int chk_gate_check_outcome(const chk_gate_check* c) noexcept {
  if (c == nullptr) return CHK_ENULL;
  return c->done ? static_cast<int>(c->verdict.outcome) : CHK_ESTATE;
}

chk_text chk_gate_outcome_name(int outcome) noexcept {
  if (outcome < 0 || outcome > static_cast<int>(gate::kLastOutcome)) return Text({});
  return Text(gate::OutcomeName(static_cast<gate::Outcome>(outcome)));
}

int chk_gate_check_status(const chk_gate_check* c) noexcept {
  return c == nullptr || !c->done ? 0 : c->verdict.status;
}

size_t chk_gate_check_header_count(const chk_gate_check* c) noexcept {
  return c == nullptr || !c->done ? 0 : c->verdict.headers.size();
}

chk_text chk_gate_check_header_name(const chk_gate_check* c, size_t index) noexcept {
  if (c == nullptr || !c->done || index >= c->verdict.headers.size()) return Text({});
  return Text(c->verdict.headers[index].name);
}

chk_text chk_gate_check_header_value(const chk_gate_check* c, size_t index) noexcept {
  if (c == nullptr || !c->done || index >= c->verdict.headers.size()) return Text({});
  return Text(c->verdict.headers[index].value);
}

chk_text chk_gate_check_body(const chk_gate_check* c) noexcept {
  return c == nullptr || !c->done ? Text({}) : Text(c->verdict.body);
}

chk_text chk_gate_check_action(const chk_gate_check* c) noexcept {
  return c == nullptr || !c->done ? Text({}) : Text(c->action);
}

chk_text chk_gate_check_failure(const chk_gate_check* c) noexcept {
  return c == nullptr || !c->done ? Text({}) : Text(gate::FailureName(c->verdict));
}

int chk_gate_check_cause(const chk_gate_check* c) noexcept {
  return c == nullptr || !c->done ? 0 : static_cast<int>(c->verdict.cause);
}

int chk_gate_check_step(const chk_gate_check* c) noexcept {
  return c == nullptr || !c->done || c->verdict.cause != gate::Cause::kExchange
             ? 0
             : static_cast<int>(c->verdict.failure.step);
}

int chk_gate_check_kind(const chk_gate_check* c) noexcept {
  return c == nullptr || !c->done || c->verdict.cause != gate::Cause::kExchange
             ? 0
             : static_cast<int>(c->verdict.failure.kind);
}

chk_text chk_gate_cause_name(int cause) noexcept {
  if (cause < 0 || cause > static_cast<int>(gate::kLastCause)) return Text({});
  return Text(gate::CauseName(static_cast<gate::Cause>(cause)));
}

chk_text chk_gate_check_ip(const chk_gate_check* c) noexcept {
  return c == nullptr || c->cfg == nullptr ? Text({}) : Text(c->request.Ip);
}

int chk_gate_check_overload_reason(const chk_gate_check* c) noexcept {
  return c == nullptr || !c->done || c->verdict.outcome != gate::Outcome::kOverload
             ? 0
             : static_cast<int>(c->verdict.overload);
}

chk_text chk_gate_overload_reason_name(int reason) noexcept {
  if (reason <= 0 || reason > static_cast<int>(gate::kLastOverloadReason)) return Text({});
  return Text(gate::OverloadReasonName(static_cast<gate::OverloadReason>(reason)));
}

size_t chk_gate_check_dropped(const chk_gate_check* c) noexcept {
  return c == nullptr || !c->done ? 0 : c->verdict.dropped;
}

int chk_gate_check_errno(const chk_gate_check* c) noexcept {
  return c == nullptr || !c->done || c->verdict.cause != gate::Cause::kExchange
             ? 0
             : c->verdict.failure.errnum;
}

}  // extern "C"
