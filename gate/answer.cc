#include "gate/answer.h"

#include <cerrno>
#include <utility>

#include "gate/http.h"

namespace gate {

std::string_view OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kAllow:
      return "allow";
    case Outcome::kDeny:
      return "deny";
    case Outcome::kPage:
      return "page";
    case Outcome::kRedirect:
      return "redirect";
    case Outcome::kFailOpen:
      return "fail_open";
    case Outcome::kFailClosed:
      return "fail_closed";
    case Outcome::kOverload:
      return "overload";
    case Outcome::kExempt:
      return "exempt";
  }
  return "";
}

std::string_view CauseName(Cause cause) {
  switch (cause) {
    case Cause::kExchange:
      return "exchange";
    case Cause::kNoAnswer:
      return "no_answer";
    case Cause::kDaemonFail:
      return "daemon_fail";
    case Cause::kUnmappedAction:
      return "unmapped_action";
    case Cause::kBadField:
      return "bad_field";
    case Cause::kNoAddress:
      return "no_address";
    case Cause::kOverload:
      return "overload";
    case Cause::kStoreMiss:
      return "store_miss";
    case Cause::kNone:
      break;
  }
  return "";
}

std::string_view OverloadReasonName(OverloadReason reason) {
  switch (reason) {
    case OverloadReason::kInFlight:
      return "in_flight";
    case OverloadReason::kRequestBytes:
      return "request_bytes";
    case OverloadReason::kNoConnection:
      return "no_connection";
    case OverloadReason::kNoMemory:
      return "no_memory";
    case OverloadReason::kNone:
      break;
  }
  return "";
}

namespace {

constexpr std::string_view kNoStore = "no-store";

// The marker's value: the client's failure kind where there is one, so that
// the upstream sees the same label as the metrics.
std::string_view MarkerValue(Cause cause, const client::Failure& failure) {
  if (cause == Cause::kExchange) {
    const std::string_view kind = client::KindName(failure.kind);
    if (!kind.empty()) return kind;
  }
  return CauseName(cause);
}

Verdict Closed(const AnswerConfig& config, Cause cause, client::Failure failure) {
  Verdict v;
  v.outcome = Outcome::kFailClosed;
  v.status = config.failure.closed_status;
  v.cause = cause;
  v.failure = failure;
  v.headers.push_back({"Cache-Control", std::string(kNoStore)});
  return v;
}

// The headers that the gate carries from the answer, for the verdict's direction.
void AddDaemonHeaders(const AnswerConfig& config, const msg::Response& response, Verdict* v) {
  const bool allow = v->allows();
  const std::string_view real_ip = msg::GetRealIp(&response);
  if (!config.real_ip_header.empty() && !real_ip.empty() &&
      (allow ? config.real_ip_to.on_allow : config.real_ip_to.on_block)) {
    if (IsFieldValue(real_ip)) {
      v->headers.push_back({config.real_ip_header, std::string(real_ip)});
    } else {
      ++v->dropped;
    }
  }
  if (config.daemon_headers.empty() ||
      !(allow ? config.daemon_headers_to.on_allow : config.daemon_headers_to.on_block)) {
    return;
  }
  for (const msg::Header& h : msg::GetHeader(&response)) {
    const DaemonHeader* listed = nullptr;
    for (const DaemonHeader& d : config.daemon_headers) {
      if (EqualsIgnoreCase(d.name, h.Name)) {
        listed = &d;
        break;
      }
    }
    if (listed == nullptr) continue;
    // The name matched a token, so only the value can hold forbidden bytes.
    if (!IsFieldValue(h.Value)) {
      ++v->dropped;
      continue;
    }
    v->headers.push_back({listed->as.empty() ? listed->name : listed->as, h.Value});
  }
}

}  // namespace

Verdict Exempt(const AnswerConfig& config) {
  Verdict v;
  v.outcome = Outcome::kExempt;
  v.headers.push_back({config.failure.open_marker, std::string(OutcomeName(Outcome::kExempt))});
  return v;
}

Verdict Fail(const AnswerConfig& config, Cause cause, client::Failure failure) {
  if (config.failure.mode == FailMode::kClosed || cause == Cause::kStoreMiss) {
    return Closed(config, cause, failure);
  }
  Verdict v;
  v.outcome = Outcome::kFailOpen;
  v.cause = cause;
  v.failure = failure;
  v.headers.push_back({config.failure.open_marker, std::string(MarkerValue(cause, failure))});
  return v;
}

Verdict Overloaded(const AnswerConfig& config, OverloadReason reason) {
  Verdict v;
  v.outcome = Outcome::kOverload;
  v.status = config.failure.overload_status;
  v.envoy_status = config.failure.envoy_overload_status;
  v.cause = Cause::kOverload;
  v.overload = reason;
  v.headers.push_back({"Cache-Control", std::string(kNoStore)});
  return v;
}

Verdict ExchangeFailed(const AnswerConfig& config, const client::Failure& failure) {
  if (failure.kind != client::Kind::kResources) return Fail(config, Cause::kExchange, failure);
  const bool descriptors = failure.errnum == EMFILE || failure.errnum == ENFILE;
  Verdict v =
      Overloaded(config, descriptors ? OverloadReason::kNoConnection : OverloadReason::kNoMemory);
  v.failure = failure;
  return v;
}

bool DaemonFailed(const Verdict& verdict) {
  return verdict.cause == Cause::kExchange || verdict.cause == Cause::kNoAnswer ||
         verdict.cause == Cause::kDaemonFail;
}

uint16_t RefusalStatus(const AnswerConfig& config, const Verdict& verdict) {
  if (verdict.cause != Cause::kNone || !verdict.has_action || verdict.remembered) return 0;
  switch (verdict.outcome) {
    case Outcome::kDeny:
    case Outcome::kPage:
      return verdict.status;
    case Outcome::kRedirect:
      // The redirect's status is no refusal on its own (nor is its page,
      // Location or cookie anyone else's): the rule's deny status is.
      return config.actions.Find(static_cast<int32_t>(verdict.action)).status;
    default:
      return 0;
  }
}

Verdict Remembered(const Verdict& failed, uint16_t status) {
  Verdict v;
  v.outcome = Outcome::kDeny;
  v.status = status;
  v.cause = failed.cause;
  v.failure = failed.failure;
  v.remembered = true;
  v.headers.push_back({"Cache-Control", std::string(kNoStore)});
  return v;
}

Verdict Decide(const AnswerConfig& config, const msg::Response& response) {
  if (msg::GetStatus(&response) != msg::Response_Status::OK && !config.act_on_fail_status) {
    return Fail(config, Cause::kDaemonFail);
  }
  const msg::Response_Action action = msg::GetAction(&response);
  const ActionRule& rule = config.actions.Find(static_cast<int32_t>(action));
  if (rule.behaviour == Behaviour::kFailure) return Fail(config, Cause::kUnmappedAction);

  Behaviour behaviour = rule.behaviour;
  const msg::SplashRedirect* redirect = msg::GetSplashredirect(&response);
  const std::string_view location = msg::GetLocation(redirect);
  const std::string_view cookie = msg::GetCookie(redirect);
  if (!location.empty() && rule.follow_redirect) {
    behaviour = Behaviour::kRedirect;
  } else if (behaviour == Behaviour::kRedirect) {
    behaviour = Behaviour::kDeny;
  }

  Verdict v;
  v.has_action = true;
  v.action = action;
  switch (behaviour) {
    case Behaviour::kAllow:
      v.outcome = Outcome::kAllow;
      break;
    case Behaviour::kDeny:
      v.outcome = Outcome::kDeny;
      v.status = rule.status;
      v.headers.push_back({"Cache-Control", std::string(kNoStore)});
      break;
    case Behaviour::kPage:
      v.outcome = Outcome::kPage;
      v.status = rule.status;
      v.headers.push_back({"Content-Type", config.page_content_type});
      v.headers.push_back({"Cache-Control", std::string(kNoStore)});
      v.body.assign(rule.page == PageSource::kCaptchapage ? msg::GetCaptchapage(&response)
                                                          : msg::GetSplashscreen(&response));
      break;
    case Behaviour::kRedirect:
      if (!IsFieldValue(location) || !IsFieldValue(cookie)) {
        Verdict failed = Fail(config, Cause::kBadField);
        failed.has_action = true;
        failed.action = action;
        return failed;
      }
      v.outcome = Outcome::kRedirect;
      v.status = config.redirect_status;
      v.headers.push_back({"Location", std::string(location)});
      if (!cookie.empty()) v.headers.push_back({"Set-Cookie", std::string(cookie)});
      v.headers.push_back({"Cache-Control", std::string(kNoStore)});
      break;
    case Behaviour::kFailure:
      break;  // handled above
  }
  AddDaemonHeaders(config, response, &v);
  return v;
}

AnswerView Render(Family family, const Verdict& verdict) {
  if (verdict.allows()) {
    return {family == Family::kNginx ? uint16_t{204} : uint16_t{200}, verdict.headers, {}};
  }
  if (family == Family::kNginx) return {401, {}, {}};
  AnswerView view = RenderVisitor(verdict);
  if (family == Family::kEnvoy && verdict.outcome == Outcome::kOverload) {
    // Never a 5xx at Envoy: with failure_mode_allow it would let the request in.
    view.status = verdict.envoy_status >= 400 && verdict.envoy_status <= 499 ? verdict.envoy_status
                                                                             : uint16_t{429};
  }
  // No guard of its own: RenderVisitor's holds (300-599, else 500), and the
  // Envoy overload status above is a 4xx, so nothing here reads as an allow.
  return view;
}

AnswerView RenderVisitor(const Verdict& verdict) {
  // Refusals are 3xx-5xx once validated; anything else is no status to send
  // (the HTTP library throws above 999) and no refusal to replay.
  if (verdict.allows() || verdict.status < 300 || verdict.status > 599) return {500, {}, {}};
  return {verdict.status, verdict.headers, verdict.body};
}

bool StaleMayServe(const Verdict& verdict) {
  return DaemonFailed(verdict) || verdict.cause == Cause::kOverload;
}

std::string_view FailureName(const Verdict& verdict) {
  if (verdict.cause == Cause::kOverload) return OverloadReasonName(verdict.overload);
  return MarkerValue(verdict.cause, verdict.failure);
}

bool Recall::Refusals(Verdict* /*verdict*/) { return false; }
bool Recall::Stale(Verdict* /*verdict*/) { return false; }
void Recall::Keep(const Verdict& /*verdict*/) {}

Verdict Conclude(const AnswerConfig& config, client::Outcome outcome, const msg::Response& response,
                 const client::Failure& failure, Recall* recall) {
  Verdict v;
  switch (outcome) {
    case client::Outcome::kAnswered:
      v = Decide(config, response);
      break;
    case client::Outcome::kNoAnswer:
      v = Fail(config, Cause::kNoAnswer);
      break;
    case client::Outcome::kPending:
    case client::Outcome::kFailed:
      v = ExchangeFailed(config, failure);
      break;
  }
  if (recall == nullptr || recall->Refusals(&v)) return v;
  if (StaleMayServe(v)) {
    (void)recall->Stale(&v);
  } else if (v.cause == Cause::kNone) {
    recall->Keep(v);
  }
  return v;
}

}  // namespace gate
