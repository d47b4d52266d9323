#include "gate/config.h"

#include <charconv>
#include <initializer_list>
#include <optional>

#include "gate/http.h"
#include "internal/base/quote.h"
#include "internal/base/strcat.h"
#include "internal/msg/message.pb.h"

namespace gate {

std::string_view FamilyName(Family family) {
  switch (family) {
    case Family::kNginx:
      return "nginx";
    case Family::kForwardAuth:
      return "forward_auth";
    case Family::kEnvoy:
      return "envoy";
    case Family::kModule:
      return "module";
  }
  return "";
}

Endpoint DefaultEndpoint(Family family) {
  switch (family) {
    case Family::kNginx:
      // X-Real-IP alone, as the snippet sets it: nginx passes a visitor's own
      // headers on to the check, so a second header to fall back on would be
      // the visitor's to choose whenever nginx sets only the first.
      return {family, "/auth", "/verdict", {"X-Real-IP"}, {"X-Original-URI"}};
    case Family::kForwardAuth:
      return {family, "/forward-auth", "", {"X-Forwarded-For"}, {"X-Forwarded-Uri"}};
    case Family::kEnvoy:
      return {family, "/envoy", "", {"X-Forwarded-For"}, {}};
    case Family::kModule:
      // The request's own target is the URL; the address is the connection's
      // until the operator names the proxies that set X-Forwarded-For.
      return {family, "", "", {"X-Forwarded-For"}, {}};
  }
  return {};
}

ActionTable::ActionTable() {
  using A = msg::Response_Action;
  const ActionRule allow{Behaviour::kAllow, 0, PageSource::kSplashscreen, true};
  const ActionRule splash{Behaviour::kPage, 403, PageSource::kSplashscreen, true};
  const ActionRule captcha{Behaviour::kPage, 403, PageSource::kCaptchapage, true};
  const ActionRule deny{Behaviour::kDeny, 403, PageSource::kSplashscreen, true};
  const std::initializer_list<std::pair<A, ActionRule>> defaults = {
      {A::PASS, allow},
      {A::SPLASH, splash},
      {A::DENY, deny},
      {A::SPLASH_PASS, allow},
      {A::NOTFOUND, {Behaviour::kDeny, 404, PageSource::kSplashscreen, true}},
      {A::BADREQ, {Behaviour::kDeny, 400, PageSource::kSplashscreen, true}},
      {A::CAPTCHA_BADATYPES, captcha},
      {A::CAPTCHA, captcha},
      {A::CAPTCHA_PASS, allow},
      {A::COUNTRY_BLACK_DENY, deny},
  };
  for (const auto& [action, rule] : defaults) Set(static_cast<int32_t>(action), rule);
}

void ActionTable::Set(int32_t action, const ActionRule& rule) {
  for (auto& entry : entries_) {
    if (entry.first == action) {
      entry.second = rule;
      return;
    }
  }
  entries_.emplace_back(action, rule);
}

base::Error ActionTable::Set(std::string_view action, const ActionRule& rule) {
  int32_t number = 0;
  if (base::Error err = ParseAction(action, &number)) return err;
  Set(number, rule);
  return {};
}

const ActionRule& ActionTable::Find(int32_t action) const {
  for (const auto& entry : entries_) {
    if (entry.first == action) return entry.second;
  }
  return unknown;
}

base::Error ParseAction(std::string_view text, int32_t* out) {
  for (const proto::EnumValue& v : msg::Response_Action_value.entries()) {
    if (EqualsIgnoreCase(v.name, text)) {
      *out = v.number;
      return {};
    }
  }
  int32_t number = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, number);
  if (text.empty() || ec != std::errc() || ptr != end) {
    return base::Error::New(
        base::StrCat("action ", base::Quote(text), ": neither an action name nor a 32-bit number"));
  }
  *out = number;
  return {};
}

Config DefaultConfig() {
  Config config;
  config.endpoints = {DefaultEndpoint(Family::kNginx), DefaultEndpoint(Family::kForwardAuth),
                      DefaultEndpoint(Family::kEnvoy)};
  return config;
}

namespace {

base::Error Problem(std::string_view what, std::string_view value, std::string_view why) {
  return base::Error::New(base::StrCat(what, " ", base::Quote(value), ": ", why));
}

base::Error CheckName(std::string_view what, std::string_view name) {
  if (!IsToken(name)) return Problem(what, name, "not a header name");
  return {};
}

base::Error CheckPath(std::string_view what, std::string_view path) {
  if (path.empty() || path.front() != '/') return Problem(what, path, "must start with '/'");
  if (!IsFieldValue(path) || path.find_first_of(" ?#") != std::string_view::npos) {
    return Problem(what, path, "must be a plain path (no space, query, fragment or control byte)");
  }
  return {};
}

// Headers whose meaning is the message's framing, which the server writes.
bool IsFraming(std::string_view name) {
  return IsHopByHop(name) || EqualsIgnoreCase(name, "Content-Length");
}

bool HasFamily(const Config& config, Family family) {
  for (const Endpoint& e : config.endpoints) {
    if (e.family == family) return true;
  }
  return false;
}

base::Error CheckEndpoints(const Config& config) {
  std::vector<std::string_view> paths;
  auto add_path = [&paths](std::string_view what, std::string_view path) -> base::Error {
    if (base::Error err = CheckPath(what, path)) return err;
    for (const std::string_view p : paths) {
      if (p == path) return Problem(what, path, "used by two endpoints");
    }
    paths.push_back(path);
    return {};
  };
  for (const Endpoint& e : config.endpoints) {
    const std::string what = base::StrCat(FamilyName(e.family), " endpoint path");
    if (FamilyName(e.family).empty()) return base::Error::New("endpoint: unknown proxy family");
    if (e.family != Family::kModule) {
      if (base::Error err = add_path(what, e.path)) return err;
    }
    if (e.family == Family::kEnvoy && e.path.back() == '/') {
      return Problem(what, e.path, "an Envoy prefix must not end with '/'");
    }
    if (e.family == Family::kNginx) {
      if (base::Error err = add_path("nginx replay path", e.replay_path)) return err;
      // nginx's connection is trusted, so without a header every visitor
      // would be nginx's own address.
      if (e.address_headers.empty()) {
        return base::Error::New(
            "nginx endpoint address_headers: empty, so no visitor's address could be read");
      }
    }
    for (const std::string& h : e.address_headers) {
      if (base::Error err = CheckName("address header", h)) return err;
    }
    for (const std::string& h : e.url_headers) {
      if (base::Error err = CheckName("URL header", h)) return err;
    }
  }
  for (const Endpoint& e : config.endpoints) {
    if (e.family != Family::kEnvoy) continue;
    // Envoy sends every path under its prefix; another endpoint there is unreachable.
    for (const std::string_view p : paths) {
      if (p != e.path && p.starts_with(e.path) && p.size() > e.path.size() &&
          p[e.path.size()] == '/') {
        return Problem("endpoint path", p, "lies under the Envoy prefix");
      }
    }
  }
  return {};
}

base::Error CheckRequest(const RequestConfig& r) {
  for (const Network& net : r.trusted_networks) {
    // Every peer a proxy: a visitor's own X-Forwarded-For would be believed
    // to its left end, which the visitor wrote.
    if (net.prefix == 0) {
      return base::Error::New(
          base::StrCat("trusted network ", base::Quote(net.base.v4 ? "0.0.0.0/0" : "::/0"),
                       ": trusts every address, so every visitor could choose its own"));
    }
  }
  for (const Network& net : r.exempt_networks) {
    // Nobody checked is a slip for a network, or the check turned off in
    // disguise; the front end's own switch says that plainly.
    if (net.prefix == 0) {
      return base::Error::New(base::StrCat("exempt network ",
                                           base::Quote(net.base.v4 ? "0.0.0.0/0" : "::/0"),
                                           ": exempts every visitor; turn the check off instead"));
    }
  }
  for (const std::string& h : r.forward_headers) {
    if (base::Error err = CheckName("forwarded header", h)) return err;
    if (IsHopByHop(h)) return Problem("forwarded header", h, "is hop-by-hop");
  }
  if (base::Error err = CheckName("request id header", r.request_id_header)) return err;
  for (const std::string* cookie : {&r.uid.cookie, &r.captcha.cookie}) {
    if (!cookie->empty() && !IsToken(*cookie))
      return Problem("cookie", *cookie, "not a cookie name");
  }
  for (const std::string* query : {&r.uid.query, &r.captcha.query}) {
    if (query->find_first_of("&=#") != std::string::npos || !IsFieldValue(*query)) {
      return Problem("query parameter", *query, "not a parameter name");
    }
  }
  return {};
}

base::Error CheckAnswer(const Config& config) {
  const AnswerConfig& a = config.answer;
  const bool envoy = HasFamily(config, Family::kEnvoy);
  auto check_rule = [&](const std::string& name, const ActionRule& rule) -> base::Error {
    if (rule.behaviour == Behaviour::kAllow || rule.behaviour == Behaviour::kFailure) return {};
    if (rule.behaviour > Behaviour::kFailure) {
      return base::Error::New(base::StrCat(name, ": unknown behaviour"));
    }
    // A 2xx would allow at every proxy; a 3xx without a Location means nothing.
    if (rule.status < 400 || rule.status > 599) {
      return base::Error::New(base::StrCat(name, ": status ", rule.status, " is not 400-599"));
    }
    if (envoy && rule.status >= 500) {
      return base::Error::New(base::StrCat(
          name, ": status ", rule.status,
          " would read as a failure of the gate at Envoy (status_on_error); use 400-499"));
    }
    if (rule.status == a.failure.closed_status) {
      return base::Error::New(
          base::StrCat(name, ": status ", rule.status,
                       " is answer.closed_status too; a failure must not look like a verdict"));
    }
    return {};
  };
  for (const auto& [action, rule] : a.actions.entries()) {
    const std::string name =
        base::StrCat("answer.actions.", msg::String(static_cast<msg::Response_Action>(action)));
    if (base::Error err = check_rule(name, rule)) return err;
  }
  if (base::Error err = check_rule("answer.actions.unknown", a.actions.unknown)) return err;
  const uint16_t closed = a.failure.closed_status;
  if (closed < 400 || closed > 599) {
    return base::Error::New(base::StrCat("answer.closed_status ", closed, " is not 400-599"));
  }
  if (envoy && closed < 500) {
    return base::Error::New(
        base::StrCat("answer.closed_status ", closed,
                     " would read as a verdict at Envoy; a failure must answer 500-599 there"));
  }
  // Overload refuses: a 2xx would allow and a 3xx without a Location means
  // nothing; at Envoy a 5xx is the service failing, which failure_mode_allow lets in.
  if (a.failure.overload_status < 400 || a.failure.overload_status > 599) {
    return base::Error::New(
        base::StrCat("answer.overload_status ", a.failure.overload_status, " is not 400-599"));
  }
  if (a.failure.envoy_overload_status < 400 || a.failure.envoy_overload_status > 499) {
    return base::Error::New(base::StrCat("answer.envoy_overload_status ",
                                         a.failure.envoy_overload_status,
                                         " is not 400-499: Envoy reads a 5xx as the service "
                                         "failing and may let the request through"));
  }
  switch (a.redirect_status) {
    case 301:
    case 302:
    case 303:
    case 307:
    case 308:
      break;
    default:
      return base::Error::New(base::StrCat("answer.redirect_status ", a.redirect_status,
                                           " is not 301, 302, 303, 307 or 308"));
  }
  if (a.page_content_type.empty() || !IsFieldValue(a.page_content_type)) {
    return Problem("answer.page_content_type", a.page_content_type, "not a header value");
  }
  if (!a.real_ip_header.empty()) {
    if (base::Error err = CheckName("answer.daemon_ip_header", a.real_ip_header)) return err;
    if (IsFraming(a.real_ip_header)) {
      return Problem("answer.daemon_ip_header", a.real_ip_header, "is the server's framing");
    }
  }
  if (base::Error err = CheckName("answer.fail_open_marker", a.failure.open_marker)) return err;
  if (IsFraming(a.failure.open_marker)) {
    return Problem("answer.fail_open_marker", a.failure.open_marker, "is the server's framing");
  }
  if (EqualsIgnoreCase(a.failure.open_marker, a.real_ip_header)) {
    return Problem("answer.fail_open_marker", a.failure.open_marker,
                   "is also answer.daemon_ip_header");
  }
  for (const DaemonHeader& h : a.daemon_headers) {
    if (base::Error err = CheckName("answer.daemon_headers", h.name)) return err;
    const std::string_view out = h.as.empty() ? std::string_view(h.name) : std::string_view(h.as);
    if (base::Error err = CheckName("answer.daemon_headers (the name out)", out)) return err;
    if (IsFraming(out)) return Problem("answer.daemon_headers", out, "is the server's framing");
    if (EqualsIgnoreCase(out, a.failure.open_marker) || EqualsIgnoreCase(out, a.real_ip_header)) {
      return Problem("answer.daemon_headers", out, "is a name the gate sets itself");
    }
  }
  return {};
}

base::Error CheckCaches(const Config& config) {
  const CacheConfig& c = config.cache;
  if (c.ttl.count() < 0 || c.stale_age.count() < 0) {
    return base::Error::New("verdict cache: negative duration");
  }
  if (c.enabled()) {
    if (c.actions.empty()) return base::Error::New("verdict cache: on, but no action listed");
    if (c.max_bytes == 0) return base::Error::New("verdict cache: on, but bounded to 0 bytes");
    if (c.stale_age.count() > 0 && c.stale_age < c.ttl) {
      return base::Error::New(
          "verdict cache: the stale age is below the time to live, so no verdict is ever stale");
    }
  }
  if (config.refusals.age.count() < 0) {
    return base::Error::New("refusal memory: negative age");
  }
  if (HasFamily(config, Family::kNginx)) {
    if (config.store.keep.count() <= 0) {
      return base::Error::New("verdict store: the keep time must be above 0");
    }
    if (config.store.max_bytes == 0) return base::Error::New("verdict store: bounded to 0 bytes");
  }
  return {};
}

}  // namespace

base::Error Validate(const Config& config) {
  if (base::Error err = CheckEndpoints(config)) return err;
  if (base::Error err = CheckRequest(config.request)) return err;
  if (base::Error err = CheckAnswer(config)) return err;
  return CheckCaches(config);
}

}  // namespace gate
