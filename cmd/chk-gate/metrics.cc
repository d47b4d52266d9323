#include "cmd/chk-gate/metrics.h"

#include <dirent.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace gatesrv {
namespace {}  // namespace

Metrics::Metrics(const std::vector<gate::Endpoint>& endpoints, const gate::ActionTable& actions)
    : registry_(std::make_shared<prometheus::Registry>()) {
  auto& req = prometheus::BuildCounter()
                  .Name("chk_gate_requests_total")
                  .Help("Requests per verdict endpoint")
                  .Register(*registry_);
  for (const gate::Endpoint& e : endpoints) {
    std::string family(gate::FamilyName(e.family));
    prometheus::Counter* ask = &req.Add({{"endpoint", e.path}, {"family", family}});
    prometheus::Counter* replay = ask;
    if (e.family == gate::Family::kNginx && !e.replay_path.empty()) {
      replay = &req.Add({{"endpoint", e.replay_path}, {"family", family + "_replay"}});
    }
    requests_.push_back({ask, replay});
  }
  agent_requests_ = &req.Add({{"endpoint", "spop"}, {"family", "spop"}});
  agent_disconnects_ = &prometheus::BuildCounter()
                            .Name("chk_gate_spop_disconnects_total")
                            .Help("Agent connections ended by the gate with an error, by status")
                            .Register(*registry_);
  not_found_ = &prometheus::BuildCounter()
                    .Name("chk_gate_not_found_total")
                    .Help("Requests for a path that no endpoint serves")
                    .Register(*registry_)
                    .Add({});
  bad_request_ = &prometheus::BuildCounter()
                      .Name("chk_gate_bad_requests_total")
                      .Help("Requests refused before any endpoint: unparsable, too large, too slow")
                      .Register(*registry_)
                      .Add({});
  auto& out = prometheus::BuildCounter()
                  .Name("chk_gate_decisions_total")
                  .Help("Verdicts answered, by outcome")
                  .Register(*registry_);
  for (std::size_t i = 0; i < outcomes_.size(); ++i) {
    outcomes_[i] =
        &out.Add({{"outcome", std::string(gate::OutcomeName(static_cast<gate::Outcome>(i)))}});
  }
  actions_ = &prometheus::BuildCounter()
                  .Name("chk_gate_actions_total")
                  .Help("Daemon answers acted on, by action")
                  .Register(*registry_);
  for (std::size_t i = 0; i < known_actions_.size(); ++i) {
    known_actions_[i] =
        &actions_->Add({{"action", msg::String(static_cast<msg::Response_Action>(i))}});
  }
  for (const auto& [number, rule] : actions.entries()) {
    if (number >= 0 && static_cast<std::size_t>(number) < known_actions_.size()) continue;
    listed_actions_.emplace_back(
        number,
        &actions_->Add({{"action", msg::String(static_cast<msg::Response_Action>(number))}}));
  }
  other_actions_ = &actions_->Add({{"action", "other"}});
  auto& failures = prometheus::BuildCounter()
                       .Name("chk_gate_exchange_failures_total")
                       .Help("Failed daemon exchanges, by the client library's step and kind")
                       .Register(*registry_);
  for (std::size_t step = 0; step < kSteps; ++step) {
    for (std::size_t kind = 0; kind < kKinds; ++kind) {
      failures_[step][kind] =
          step == 0 || kind == 0
              ? nullptr
              : &failures.Add(
                    {{"step", std::string(client::StepName(static_cast<client::Step>(step)))},
                     {"kind", std::string(client::KindName(static_cast<client::Kind>(kind)))}});
    }
  }
  auto& causes = prometheus::BuildCounter()
                     .Name("chk_gate_failures_total")
                     .Help("Verdicts of the failure policy, by cause")
                     .Register(*registry_);
  causes_.fill(nullptr);
  for (std::size_t i = 1; i < causes_.size(); ++i) {
    // Overload is no failure of the daemon's: it is counted apart, by reason.
    if (static_cast<gate::Cause>(i) == gate::Cause::kOverload) continue;
    causes_[i] =
        &causes.Add({{"cause", std::string(gate::CauseName(static_cast<gate::Cause>(i)))}});
  }
  auto& overloads = prometheus::BuildCounter()
                        .Name("chk_gate_overload_total")
                        .Help("Verdicts refused for the gate's own resources, by what ran out")
                        .Register(*registry_);
  overloads_.fill(nullptr);
  for (std::size_t i = 1; i < overloads_.size(); ++i) {
    overloads_[i] = &overloads.Add(
        {{"reason", std::string(gate::OverloadReasonName(static_cast<gate::OverloadReason>(i)))}});
  }
  refusals_served_ =
      &prometheus::BuildCounter()
           .Name("chk_gate_refusals_remembered_total")
           .Help("Daemon failures answered with a refusal remembered for the address")
           .Register(*registry_)
           .Add({});
  refusals_evicted_ = &prometheus::BuildCounter()
                           .Name("chk_gate_refusals_evictions_total")
                           .Help("Refusals forgotten before their age to make room")
                           .Register(*registry_)
                           .Add({});
  refusals_entries_ = &prometheus::BuildGauge()
                           .Name("chk_gate_refusals_entries")
                           .Help("Addresses in the refusal memory")
                           .Register(*registry_)
                           .Add({});
  dropped_ = &prometheus::BuildCounter()
                  .Name("chk_gate_dropped_fields_total")
                  .Help("Daemon headers and real addresses left out for bytes HTTP forbids")
                  .Register(*registry_)
                  .Add({});
  store_hits_ = &prometheus::BuildCounter()
                     .Name("chk_gate_store_repeats_total")
                     .Help("nginx asks answered from the replay store (internal redirects)")
                     .Register(*registry_)
                     .Add({});
  fields_cut_ = &prometheus::BuildCounter()
                     .Name("chk_gate_request_fields_cut_total")
                     .Help("Required request texts cut to fit the daemon's frame")
                     .Register(*registry_)
                     .Add({});
  fields_dropped_ = &prometheus::BuildCounter()
                         .Name("chk_gate_request_fields_dropped_total")
                         .Help("Header entries and locales left out to fit the daemon's frame")
                         .Register(*registry_)
                         .Add({});
  // The verdict cache, by the names the nginx module's zone counts under
  // (chk_nginx_cache_...).
  cache_hits_ = {&prometheus::BuildCounter()
                      .Name("chk_gate_cache_hits_total")
                      .Help("Verdicts served from the cache instead of asking the daemon")
                      .Register(*registry_)
                      .Add({}),
                 &prometheus::BuildCounter()
                      .Name("chk_gate_cache_stale_total")
                      .Help("Cached verdicts served while the daemon failed")
                      .Register(*registry_)
                      .Add({})};
  cache_misses_ = &prometheus::BuildCounter()
                       .Name("chk_gate_cache_misses_total")
                       .Help("Cache lookups that found no fresh verdict")
                       .Register(*registry_)
                       .Add({});
  cache_evicted_ = &prometheus::BuildCounter()
                        .Name("chk_gate_cache_evictions_total")
                        .Help("Cached verdicts dropped before their time to make room")
                        .Register(*registry_)
                        .Add({});
  cache_bytes_ = &prometheus::BuildGauge()
                      .Name("chk_gate_cache_bytes")
                      .Help("Bytes the cached verdicts are counted for")
                      .Register(*registry_)
                      .Add({});
  cache_entries_ = &prometheus::BuildGauge()
                        .Name("chk_gate_cache_entries")
                        .Help("Verdicts in the cache")
                        .Register(*registry_)
                        .Add({});
  // From a tenth of a millisecond (a local daemon) to the largest sensible
  // exchange timeout.
  latency_ = &prometheus::BuildHistogram()
                  .Name("chk_gate_exchange_seconds")
                  .Help("Daemon exchange latency, failures included")
                  .Register(*registry_)
                  .Add({}, prometheus::Histogram::BucketBoundaries{0.0001, 0.00025, 0.0005, 0.001,
                                                                   0.0025, 0.005, 0.01, 0.025, 0.05,
                                                                   0.1, 0.25, 0.5, 1});
  connections_ = &prometheus::BuildGauge()
                      .Name("chk_gate_connections")
                      .Help("Open connections")
                      .Register(*registry_)
                      .Add({});
  refused_ = &prometheus::BuildCounter()
                  .Name("chk_gate_connections_refused_total")
                  .Help("Connections closed at once for the connection limit")
                  .Register(*registry_)
                  .Add({});
  evicted_ = &prometheus::BuildCounter()
                  .Name("chk_gate_connections_evicted_total")
                  .Help("Idle connections closed to make room for a new one at the limit")
                  .Register(*registry_)
                  .Add({});
  closed_idle_at_drain_ =
      &prometheus::BuildCounter()
           .Name("chk_gate_connections_closed_idle_at_drain_total")
           .Help("Kept-alive connections, each already answered, closed idle by the drain")
           .Register(*registry_)
           .Add({});
  request_bytes_ =
      &prometheus::BuildGauge()
           .Name("chk_gate_request_bytes")
           .Help("Bytes that requests in progress hold in read buffers and parsed headers")
           .Register(*registry_)
           .Add({});
  request_bytes_refused_ = &prometheus::BuildCounter()
                                .Name("chk_gate_request_bytes_refused_total")
                                .Help("Requests refused for the bound on bytes held")
                                .Register(*registry_)
                                .Add({});
  in_flight_ = &prometheus::BuildGauge()
                    .Name("chk_gate_exchanges_in_flight")
                    .Help("Daemon exchanges in flight")
                    .Register(*registry_)
                    .Add({});
  prometheus::BuildGauge()
      .Name("chk_gate_build_info")
      .Help("The gate's version, as a label; always 1")
      .Register(*registry_)
      .Add({{"version", CHK_GATE_VERSION}})
      .Set(1);
  ready_ = &prometheus::BuildGauge()
                .Name("chk_gate_ready")
                .Help("1 when the last daemon exchange (a verdict's or the probe's) was answered")
                .Register(*registry_)
                .Add({});
}

Metrics::~Metrics() = default;

void Metrics::Request(std::size_t i, bool replay) {
  if (i < requests_.size()) requests_[i][replay ? 1 : 0]->Increment();
}
void Metrics::NotFound() { not_found_->Increment(); }
void Metrics::BadRequest() { bad_request_->Increment(); }
void Metrics::AgentRequest() { agent_requests_->Increment(); }
void Metrics::AgentHeadersLeftOut(std::size_t n) { dropped_->Increment(static_cast<double>(n)); }
void Metrics::AgentDisconnect(std::string_view status) {
  agent_disconnects_->Add({{"status", std::string(status)}}).Increment();
}

void Metrics::Decision(const gate::Verdict& v) {
  const auto o = static_cast<std::size_t>(v.outcome);
  if (o < outcomes_.size()) outcomes_[o]->Increment();
  if (v.has_action) {
    const auto a = static_cast<int32_t>(v.action);
    if (a >= 0 && static_cast<std::size_t>(a) < known_actions_.size()) {
      known_actions_[static_cast<std::size_t>(a)]->Increment();
    } else {
      prometheus::Counter* counter = other_actions_;
      for (const auto& [number, listed] : listed_actions_) {
        if (number == a) counter = listed;
      }
      counter->Increment();
    }
  }
  Failure(v);
  if (v.dropped > 0) dropped_->Increment(static_cast<double>(v.dropped));
}

void Metrics::Failure(const gate::Verdict& v) {
  if (v.cause == gate::Cause::kOverload) {
    const auto r = static_cast<std::size_t>(v.overload);
    if (r > 0 && r < overloads_.size()) overloads_[r]->Increment();
    return;
  }
  const auto c = static_cast<std::size_t>(v.cause);
  if (c < causes_.size() && causes_[c] != nullptr) causes_[c]->Increment();
  if (v.cause == gate::Cause::kExchange) {
    const auto step = static_cast<std::size_t>(v.failure.step);
    const auto kind = static_cast<std::size_t>(v.failure.kind);
    if (step < kSteps && kind < kKinds && failures_[step][kind] != nullptr) {
      failures_[step][kind]->Increment();
    }
  }
}

void Metrics::Refusals(bool served, std::size_t entries, uint64_t evicted) {
  if (served) refusals_served_->Increment();
  if (evicted > 0) refusals_evicted_->Increment(static_cast<double>(evicted));
  refusals_entries_->Set(static_cast<double>(entries));
}

void Metrics::Exchange(std::chrono::steady_clock::duration took) {
  latency_->Observe(std::chrono::duration<double>(took).count());
}
void Metrics::StoreHit() { store_hits_->Increment(); }
void Metrics::RequestFields(std::size_t cut, std::size_t dropped) {
  if (cut > 0) fields_cut_->Increment(static_cast<double>(cut));
  if (dropped > 0) fields_dropped_->Increment(static_cast<double>(dropped));
}
void Metrics::CacheHit(bool stale) { cache_hits_[stale ? 1 : 0]->Increment(); }

void Metrics::CacheMiss() { cache_misses_->Increment(); }

void Metrics::Cache(std::size_t bytes, std::size_t entries, uint64_t evicted) {
  if (evicted > 0) cache_evicted_->Increment(static_cast<double>(evicted));
  cache_bytes_->Set(static_cast<double>(bytes));
  cache_entries_->Set(static_cast<double>(entries));
}
void Metrics::ConnectionOpened() { connections_->Increment(); }
void Metrics::ConnectionClosed() { connections_->Decrement(); }
void Metrics::ConnectionRefused() { refused_->Increment(); }
void Metrics::ConnectionEvicted() { evicted_->Increment(); }
void Metrics::ConnectionClosedIdleAtDrain() { closed_idle_at_drain_->Increment(); }
void Metrics::RequestBytes(double delta) {
  if (delta >= 0) {
    request_bytes_->Increment(delta);
  } else {
    request_bytes_->Decrement(-delta);
  }
}
void Metrics::RequestBytesRefused() { request_bytes_refused_->Increment(); }
void Metrics::InFlight(double n) { in_flight_->Set(n); }
void Metrics::Ready(bool ok) { ready_->Set(ok ? 1 : 0); }

namespace {

// The whole of a small /proc file; empty when it cannot be read.
std::string ReadProc(const char* path) {
  std::string out;
  std::FILE* f = std::fopen(path, "re");
  if (f == nullptr) return out;
  char buf[1024];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  (void)std::fclose(f);
  return out;
}

void AppendSample(std::string* out, const char* name, const char* type, const char* help,
                  double value) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.17g", value);
  *out += "# HELP ";
  *out += name;
  *out += ' ';
  *out += help;
  *out += "\n# TYPE ";
  *out += name;
  *out += ' ';
  *out += type;
  *out += '\n';
  *out += name;
  *out += ' ';
  *out += buf;
  *out += '\n';
}

// The process's own series, read from /proc when scraped; a series whose file
// cannot be read is left out rather than reported as 0.
void AppendProcess(std::string* out) {
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const std::string stat = ReadProc("/proc/self/stat");
  // The command name may hold spaces and parentheses: the fields start after the last ')'.
  const std::size_t close = stat.rfind(')');
  if (close != std::string::npos && ticks > 0) {
    std::vector<std::string> fields;  // from field 3 (state) on
    std::size_t i = close + 1;
    while (i < stat.size() && fields.size() < 20) {
      while (i < stat.size() && stat[i] == ' ') ++i;
      const std::size_t end = stat.find(' ', i);
      fields.push_back(stat.substr(i, end == std::string::npos ? std::string::npos : end - i));
      if (end == std::string::npos) break;
      i = end;
    }
    if (fields.size() >= 20) {
      // utime and stime are fields 14 and 15, starttime 22: indexes 11, 12 and 19 here.
      const double cpu = static_cast<double>(std::strtoull(fields[11].c_str(), nullptr, 10) +
                                             std::strtoull(fields[12].c_str(), nullptr, 10)) /
                         ticks;
      AppendSample(out, "process_cpu_seconds_total", "counter",
                   "Total user and system CPU time spent in seconds.", cpu);
      const std::string sys = ReadProc("/proc/stat");
      if (const std::size_t b = sys.find("\nbtime "); b != std::string::npos) {
        const double boot = static_cast<double>(std::strtoull(sys.c_str() + b + 7, nullptr, 10));
        const double start =
            boot + static_cast<double>(std::strtoull(fields[19].c_str(), nullptr, 10)) / ticks;
        AppendSample(out, "process_start_time_seconds", "gauge",
                     "Start time of the process since unix epoch in seconds.", start);
      }
    }
  }
  const std::string statm = ReadProc("/proc/self/statm");
  if (const std::size_t sp = statm.find(' '); sp != std::string::npos) {
    const double pages = static_cast<double>(std::strtoull(statm.c_str() + sp + 1, nullptr, 10));
    AppendSample(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
                 pages * static_cast<double>(::sysconf(_SC_PAGESIZE)));
  }
  if (DIR* d = ::opendir("/proc/self/fd")) {
    double n = 0;
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') n += 1;
    }
    (void)::closedir(d);
    AppendSample(out, "process_open_fds", "gauge", "Number of open file descriptors.",
                 n - 1);  // the directory's own, open while it was read
  }
}

}  // namespace

std::string Metrics::Text() const {
  std::string out = prometheus::TextSerializer().Serialize(registry_->Collect());
  AppendProcess(&out);
  return out;
}

}  // namespace gatesrv
