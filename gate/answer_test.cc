#include "gate/answer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace gate {
namespace {

using msg::Response_Action;
using msg::Response_Status;

constexpr Family kFamilies[] = {Family::kNginx, Family::kForwardAuth, Family::kEnvoy};

msg::Response Answer(Response_Action action, Response_Status status = Response_Status::OK) {
  msg::Response r;
  r.Ip = "203.0.113.5";
  r.Status = status;
  r.Action = action;
  r.Splashscreen = "<splash>";
  r.Captchapage = "<captcha>";
  return r;
}

msg::Response WithRedirect(msg::Response r, std::string location = "/__chk/splash?r=1",
                           std::string cookie = "chk=abc; Path=/; HttpOnly") {
  r.Splashredirect = std::make_unique<msg::SplashRedirect>();
  r.Splashredirect->Location = std::move(location);
  r.Splashredirect->Cookie = std::move(cookie);
  return r;
}

std::vector<HttpHeader> Headers(const AnswerView& view) {
  return {view.headers.begin(), view.headers.end()};
}

TEST(Decide, DefaultTableForEveryActionAndFamily) {
  struct Case {
    int32_t action;
    Outcome outcome;
    uint16_t status;  // to the visitor
    std::string_view body;
  };
  const Case cases[] = {
      {0, Outcome::kAllow, 0, ""},            // PASS
      {1, Outcome::kPage, 403, "<splash>"},   // SPLASH
      {2, Outcome::kDeny, 403, ""},           // DENY
      {3, Outcome::kAllow, 0, ""},            // SPLASH_PASS
      {4, Outcome::kDeny, 404, ""},           // NOTFOUND
      {5, Outcome::kDeny, 400, ""},           // BADREQ
      {6, Outcome::kPage, 403, "<captcha>"},  // CAPTCHA_BADATYPES
      {7, Outcome::kPage, 403, "<captcha>"},  // CAPTCHA
      {8, Outcome::kAllow, 0, ""},            // CAPTCHA_PASS
      {9, Outcome::kDeny, 403, ""},           // COUNTRY_BLACK_DENY
      {42, Outcome::kFailOpen, 0, ""},        // not in the table: the failure policy
      {-1, Outcome::kFailOpen, 0, ""},
  };
  const AnswerConfig config;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "action " << c.action);
    const Verdict v = Decide(config, Answer(static_cast<Response_Action>(c.action)));
    EXPECT_EQ(v.outcome, c.outcome);
    EXPECT_EQ(v.status, c.status);
    EXPECT_EQ(v.body, c.body);
    if (c.outcome == Outcome::kFailOpen) {
      EXPECT_EQ(v.cause, Cause::kUnmappedAction);
    }
    for (const Family family : kFamilies) {
      SCOPED_TRACE(FamilyName(family));
      const AnswerView ask = Render(family, v);
      if (v.allows()) {
        EXPECT_EQ(ask.status, family == Family::kNginx ? 204 : 200);
        EXPECT_TRUE(ask.body.empty());
      } else if (family == Family::kNginx) {
        EXPECT_EQ(ask.status, 401);
        EXPECT_TRUE(ask.headers.empty());
        const AnswerView replay = RenderVisitor(v);
        EXPECT_EQ(replay.status, c.status);
        EXPECT_EQ(replay.body, c.body);
      } else {
        EXPECT_EQ(ask.status, c.status);
        EXPECT_EQ(ask.body, c.body);
      }
    }

    // Whatever the action, a splashredirect makes the redirect.
    const Verdict r = Decide(config, WithRedirect(Answer(static_cast<Response_Action>(c.action))));
    if (c.outcome == Outcome::kFailOpen) {
      EXPECT_EQ(r.outcome, Outcome::kFailOpen);  // the failure policy comes first
      continue;
    }
    EXPECT_EQ(r.outcome, Outcome::kRedirect);
    for (const Family family : kFamilies) {
      SCOPED_TRACE(FamilyName(family));
      const AnswerView ask = Render(family, r);
      const AnswerView visitor = family == Family::kNginx ? RenderVisitor(r) : ask;
      EXPECT_EQ(ask.status, family == Family::kNginx ? 401 : 302);
      EXPECT_EQ(visitor.status, 302);
      const std::vector<HttpHeader> want = {{"Location", "/__chk/splash?r=1"},
                                            {"Set-Cookie", "chk=abc; Path=/; HttpOnly"},
                                            {"Cache-Control", "no-store"}};
      EXPECT_EQ(Headers(visitor), want);
      EXPECT_TRUE(visitor.body.empty());
    }
  }
}

TEST(Decide, VisitorHeadersPerOutcome) {
  AnswerConfig config;
  config.page_content_type = "text/html";
  Verdict v = Decide(config, Answer(Response_Action::SPLASH));
  EXPECT_EQ(v.headers, (std::vector<HttpHeader>{{"Content-Type", "text/html"},
                                                {"Cache-Control", "no-store"}}));
  v = Decide(config, Answer(Response_Action::DENY));
  EXPECT_EQ(v.headers, (std::vector<HttpHeader>{{"Cache-Control", "no-store"}}));
  v = Decide(config, Answer(Response_Action::PASS));
  EXPECT_TRUE(v.headers.empty());  // realIp goes out only when the daemon sends one

  // A page is sent as given, whatever its bytes.
  msg::Response r = Answer(Response_Action::CAPTCHA);
  r.Captchapage = std::string("a\r\n\0b\xff", 6);
  v = Decide(config, r);
  EXPECT_EQ(v.body, r.Captchapage);
  // An empty page is still the page's status, with nothing in it.
  r.Captchapage.clear();
  v = Decide(config, r);
  EXPECT_EQ(v.outcome, Outcome::kPage);
  EXPECT_EQ(v.status, 403);
  EXPECT_TRUE(v.body.empty());
}

TEST(Decide, Precedence) {
  struct Case {
    std::string_view name;
    msg::Response response;
    void (*configure)(AnswerConfig*);
    Outcome outcome;
    uint16_t status;
    Cause cause;
  };
  auto none = [](AnswerConfig*) {};
  const Case cases[] = {
      {"FAIL status: the failure policy, not the action",
       Answer(Response_Action::DENY, Response_Status::FAIL), none, Outcome::kFailOpen, 0,
       Cause::kDaemonFail},
      {"FAIL status, fail-closed", Answer(Response_Action::PASS, Response_Status::FAIL),
       [](AnswerConfig* c) { c->failure.mode = FailMode::kClosed; }, Outcome::kFailClosed, 503,
       Cause::kDaemonFail},
      {"FAIL status acted on", Answer(Response_Action::DENY, Response_Status::FAIL),
       [](AnswerConfig* c) { c->act_on_fail_status = true; }, Outcome::kDeny, 403, Cause::kNone},
      {"any status but OK counts as FAIL", Answer(Response_Action::PASS, Response_Status{7}), none,
       Outcome::kFailOpen, 0, Cause::kDaemonFail},
      {"FAIL status before a redirect",
       WithRedirect(Answer(Response_Action::SPLASH, Response_Status::FAIL)), none,
       Outcome::kFailOpen, 0, Cause::kDaemonFail},
      {"redirect not followed: the action's own behaviour",
       WithRedirect(Answer(Response_Action::SPLASH_PASS)),
       [](AnswerConfig* c) {
         c->actions.Set(3, {Behaviour::kAllow, 0, PageSource::kSplashscreen, false});
       },
       Outcome::kAllow, 0, Cause::kNone},
      {"redirect rule without a redirect: a deny with its status", Answer(Response_Action::SPLASH),
       [](AnswerConfig* c) {
         c->actions.Set(1, {Behaviour::kRedirect, 429, PageSource::kSplashscreen, true});
       },
       Outcome::kDeny, 429, Cause::kNone},
      {"an empty location is no redirect", WithRedirect(Answer(Response_Action::SPLASH), "", "c=1"),
       none, Outcome::kPage, 403, Cause::kNone},
      {"an action the operator sends to the failure policy", Answer(Response_Action::DENY),
       [](AnswerConfig* c) {
         c->actions.Set(2, {Behaviour::kFailure, 0, PageSource::kSplashscreen, true});
       },
       Outcome::kFailOpen, 0, Cause::kUnmappedAction},
      {"an unknown number given a rule", Answer(Response_Action{42}),
       [](AnswerConfig* c) {
         ASSERT_FALSE(
             c->actions.Set("42", {Behaviour::kDeny, 451, PageSource::kSplashscreen, true}));
       },
       Outcome::kDeny, 451, Cause::kNone},
      {"unknown actions given a rule", Answer(Response_Action{42}),
       [](AnswerConfig* c) {
         c->actions.unknown = {Behaviour::kDeny, 403, {}, true};
       },
       Outcome::kDeny, 403, Cause::kNone},
      {"page from the other source", Answer(Response_Action::SPLASH),
       [](AnswerConfig* c) {
         ASSERT_FALSE(
             c->actions.Set("splash", {Behaviour::kPage, 429, PageSource::kCaptchapage, true}));
       },
       Outcome::kPage, 429, Cause::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerConfig config;
    c.configure(&config);
    const Verdict v = Decide(config, c.response);
    EXPECT_EQ(v.outcome, c.outcome);
    EXPECT_EQ(v.status, c.status);
    EXPECT_EQ(v.cause, c.cause);
  }
}

TEST(Decide, WhereHeadersGo) {
  msg::Response allow = Answer(Response_Action::PASS);
  allow.RealIp = "198.51.100.9";
  allow.Header = {{"X-Score", "7"}, {"x-score", "8"}, {"X-Unlisted", "u"}, {"X-Tag", "t"}};
  msg::Response deny = allow;
  deny.Action = Response_Action::DENY;

  struct Case {
    std::string_view name;
    void (*configure)(AnswerConfig*);
    std::vector<HttpHeader> on_allow;  // after the verdict's own headers
    std::vector<HttpHeader> on_deny;
  };
  auto listed = [](AnswerConfig* c) {
    c->daemon_headers = {{"x-score", ""}, {"X-Tag", "X-Chk-Tag"}};
  };
  const Case cases[] = {
      {"defaults: real address upstream, no daemon header",
       [](AnswerConfig*) {},
       {{"X-Chk-Real-IP", "198.51.100.9"}},
       {}},
      {"listed headers both ways, renamed, in order",
       listed,
       {{"X-Chk-Real-IP", "198.51.100.9"}, {"x-score", "7"}, {"x-score", "8"}, {"X-Chk-Tag", "t"}},
       {{"x-score", "7"}, {"x-score", "8"}, {"X-Chk-Tag", "t"}}},
      {"daemon headers to the visitor only, real address both",
       [](AnswerConfig* c) {
         c->daemon_headers = {{"X-Tag", ""}};
         c->daemon_headers_to = {false, true};
         c->real_ip_to = {true, true};
       },
       {{"X-Chk-Real-IP", "198.51.100.9"}},
       {{"X-Chk-Real-IP", "198.51.100.9"}, {"X-Tag", "t"}}},
      {"real address off", [](AnswerConfig* c) { c->real_ip_header.clear(); }, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerConfig config;
    c.configure(&config);
    const Verdict a = Decide(config, allow);
    EXPECT_EQ(a.headers, c.on_allow);
    const Verdict d = Decide(config, deny);
    std::vector<HttpHeader> want = {{"Cache-Control", "no-store"}};
    want.insert(want.end(), c.on_deny.begin(), c.on_deny.end());
    EXPECT_EQ(d.headers, want);
    EXPECT_EQ(a.dropped, 0u);
  }
}

TEST(Decide, ForbiddenBytes) {
  const std::string_view bad[] = {"a\rb",  "a\nb", std::string_view("a\0b", 3),
                                  "a\x01", "\x7f", "x\r\nSet-Cookie: evil=1"};
  AnswerConfig config;
  config.daemon_headers = {{"X-Score", ""}};
  for (const std::string_view b : bad) {
    SCOPED_TRACE(testing::PrintToString(std::string(b)));
    // A header value or the real address: left out and counted; the verdict stands.
    msg::Response r = Answer(Response_Action::PASS);
    r.RealIp = std::string(b);
    r.Header = {{"X-Score", std::string(b)}, {"X-Score", "ok"}};
    Verdict v = Decide(config, r);
    EXPECT_EQ(v.outcome, Outcome::kAllow);
    EXPECT_EQ(v.dropped, 2u);
    EXPECT_EQ(v.headers, (std::vector<HttpHeader>{{"X-Score", "ok"}}));

    // A location or a cookie: the verdict is a failure.
    for (const bool in_location : {true, false}) {
      SCOPED_TRACE(in_location ? "location" : "cookie");
      const msg::Response rr =
          in_location ? WithRedirect(Answer(Response_Action::SPLASH), std::string(b))
                      : WithRedirect(Answer(Response_Action::SPLASH), "/s", std::string(b));
      v = Decide(config, rr);
      EXPECT_EQ(v.outcome, Outcome::kFailOpen);
      EXPECT_EQ(v.cause, Cause::kBadField);
      AnswerConfig closed = config;
      closed.failure.mode = FailMode::kClosed;
      v = Decide(closed, rr);
      EXPECT_EQ(v.outcome, Outcome::kFailClosed);
      EXPECT_EQ(v.status, 503);
    }
  }
  // A tab is a legal byte of a value.
  msg::Response r = WithRedirect(Answer(Response_Action::SPLASH), "/s", "a=b;\tPath=/");
  EXPECT_EQ(Decide(config, r).outcome, Outcome::kRedirect);
}

TEST(Fail, PolicyPerCauseModeAndFamily) {
  struct Case {
    Cause cause;
    client::Failure failure;
    std::string_view marker;
  };
  const Case cases[] = {
      {Cause::kExchange, {client::Step::kDial, client::Kind::kNoSocket, 2}, "no_socket"},
      {Cause::kExchange, {client::Step::kDial, client::Kind::kRefused, 111}, "refused"},
      {Cause::kExchange, {client::Step::kDial, client::Kind::kBusy, 11}, "busy"},
      {Cause::kExchange, {client::Step::kRead, client::Kind::kTimeout, 0}, "timeout"},
      {Cause::kExchange, {client::Step::kDecode, client::Kind::kBadAnswer, 0}, "bad_answer"},
      {Cause::kExchange, {}, "exchange"},
      {Cause::kNoAnswer, {}, "no_answer"},
      {Cause::kNoAddress, {}, "no_address"},
      {Cause::kOverload, {}, "overload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.marker);
    AnswerConfig config;
    const Verdict open = Fail(config, c.cause, c.failure);
    EXPECT_EQ(open.outcome, Outcome::kFailOpen);
    EXPECT_EQ(open.cause, c.cause);
    EXPECT_EQ(open.failure, c.failure);
    const std::vector<HttpHeader> marker = {{"X-Chk-Fail-Open", std::string(c.marker)}};
    config.failure.mode = FailMode::kClosed;
    config.failure.closed_status = 502;
    const Verdict closed = Fail(config, c.cause, c.failure);
    EXPECT_EQ(closed.outcome, Outcome::kFailClosed);
    for (const Family family : kFamilies) {
      SCOPED_TRACE(FamilyName(family));
      AnswerView view = Render(family, open);
      EXPECT_EQ(view.status, family == Family::kNginx ? 204 : 200);
      EXPECT_EQ(Headers(view), marker);
      view = Render(family, closed);
      EXPECT_EQ(view.status, family == Family::kNginx ? 401 : 502);
      EXPECT_EQ(RenderVisitor(closed).status, 502);
      EXPECT_EQ(Headers(RenderVisitor(closed)),
                (std::vector<HttpHeader>{{"Cache-Control", "no-store"}}));
    }
  }
}

TEST(Fail, StoreMissIsAlwaysClosed) {
  const AnswerConfig config;  // fail-open
  const Verdict v = Fail(config, Cause::kStoreMiss);
  EXPECT_EQ(v.outcome, Outcome::kFailClosed);
  EXPECT_EQ(RenderVisitor(v).status, 503);
}

TEST(Render, NeverAllowsARefusal) {
  // A configuration that skipped Validate(): a deny status that would allow.
  AnswerConfig config;
  config.actions.Set(2, {Behaviour::kDeny, 200, PageSource::kSplashscreen, true});
  const Verdict v = Decide(config, Answer(Response_Action::DENY));
  EXPECT_EQ(Render(Family::kForwardAuth, v).status, 500);
  EXPECT_EQ(Render(Family::kEnvoy, v).status, 500);
  EXPECT_EQ(Render(Family::kNginx, v).status, 401);
  config.actions.Set(2, {Behaviour::kDeny, 204, PageSource::kSplashscreen, true});
  EXPECT_EQ(Render(Family::kForwardAuth, Decide(config, Answer(Response_Action::DENY))).status,
            500);
  // An allow has no visitor answer to replay.
  EXPECT_EQ(RenderVisitor(Decide(config, Answer(Response_Action::PASS))).status, 500);
  // Nor has a refusal without a refusal's status: replayed by nginx as it is,
  // or a number that no HTTP status line holds.
  for (const uint16_t status : std::initializer_list<uint16_t>{0, 99, 200, 204, 600, 1000, 65535}) {
    SCOPED_TRACE(status);
    config.actions.Set(2, {Behaviour::kDeny, status, PageSource::kSplashscreen, true});
    const Verdict deny = Decide(config, Answer(Response_Action::DENY));
    EXPECT_EQ(RenderVisitor(deny).status, 500);
    EXPECT_EQ(Render(Family::kForwardAuth, deny).status, 500);
    EXPECT_EQ(Render(Family::kEnvoy, deny).status, 500);
  }
}

// An exempt visitor is let through unasked, in every family's allow shape, and
// marked for the upstream as the fail-open allow is, so a back end sees every
// request the daemon did not check; it is never replayed or stored as a refusal.
TEST(Exempt, AnAllowMarkedForTheUpstream) {
  AnswerConfig config;
  config.failure.open_marker = "X-Unchecked";
  for (const FailMode mode : {FailMode::kOpen, FailMode::kClosed}) {
    config.failure.mode = mode;
    const Verdict v = Exempt(config);
    EXPECT_EQ(v.outcome, Outcome::kExempt);
    EXPECT_TRUE(v.allows());
    EXPECT_FALSE(NeedsReplay(v));
    EXPECT_EQ(v.cause, Cause::kNone);
    EXPECT_FALSE(v.has_action);
    EXPECT_EQ(FailureName(v), "");
    EXPECT_EQ(RefusalStatus(config, v), 0);
    EXPECT_EQ(v.headers, (std::vector<HttpHeader>{{"X-Unchecked", "exempt"}}));
    EXPECT_EQ(Render(Family::kNginx, v).status, 204);
    EXPECT_EQ(Render(Family::kForwardAuth, v).status, 200);
    EXPECT_EQ(Render(Family::kEnvoy, v).status, 200);
    EXPECT_EQ(Render(Family::kForwardAuth, v).headers.size(), 1u);
    EXPECT_EQ(RenderVisitor(v).status, 500);
  }
}

TEST(Names, OutcomesAndOverloadReasons) {
  EXPECT_EQ(OutcomeName(Outcome::kOverload), "overload");
  EXPECT_EQ(OutcomeName(Outcome::kExempt), "exempt");
  EXPECT_EQ(OutcomeName(static_cast<Outcome>(static_cast<int>(kLastOutcome) + 1)), "");
  EXPECT_EQ(CauseName(Cause::kOverload), "overload");
  EXPECT_EQ(CauseName(Cause::kStoreMiss), "store_miss");
  EXPECT_EQ(CauseName(static_cast<Cause>(static_cast<int>(kLastCause) + 1)), "");
  const std::pair<OverloadReason, std::string_view> reasons[] = {
      {OverloadReason::kNone, ""},
      {OverloadReason::kInFlight, "in_flight"},
      {OverloadReason::kRequestBytes, "request_bytes"},
      {OverloadReason::kNoConnection, "no_connection"},
      {OverloadReason::kNoMemory, "no_memory"},
      {static_cast<OverloadReason>(5), ""},
  };
  for (const auto& [reason, name] : reasons) EXPECT_EQ(OverloadReasonName(reason), name);
}

// Overload is the front end's own lack: whatever the fail mode, a refusal with
// its own status, and at Envoy a 4xx, which no fail mode of Envoy's lets through.
TEST(Overloaded, RefusesInEveryModeAndFamily) {
  struct Case {
    std::string_view name;
    uint16_t overload_status, envoy_status;  // 0: the default
    uint16_t want_status, want_envoy;
  };
  const Case cases[] = {
      {"defaults", 0, 0, 503, 429},
      {"operator's statuses", 507, 420, 507, 420},
      {"a 4xx everywhere", 429, 429, 429, 429},
  };
  for (const Case& c : cases) {
    for (const FailMode mode : {FailMode::kOpen, FailMode::kClosed}) {
      for (const OverloadReason reason :
           {OverloadReason::kInFlight, OverloadReason::kRequestBytes, OverloadReason::kNoConnection,
            OverloadReason::kNoMemory}) {
        SCOPED_TRACE(testing::Message() << c.name << " mode " << static_cast<int>(mode) << " "
                                        << OverloadReasonName(reason));
        AnswerConfig config;
        config.failure.mode = mode;
        if (c.overload_status != 0) config.failure.overload_status = c.overload_status;
        if (c.envoy_status != 0) config.failure.envoy_overload_status = c.envoy_status;
        const Verdict v = Overloaded(config, reason);
        EXPECT_EQ(v.outcome, Outcome::kOverload);
        EXPECT_FALSE(v.allows());
        EXPECT_TRUE(NeedsReplay(v));
        EXPECT_EQ(v.cause, Cause::kOverload);
        EXPECT_EQ(v.overload, reason);
        EXPECT_FALSE(DaemonFailed(v)) << "overload is no failure of the daemon's";
        const std::vector<HttpHeader> no_store = {{"Cache-Control", "no-store"}};
        EXPECT_EQ(Render(Family::kNginx, v).status, 401);
        EXPECT_EQ(RenderVisitor(v).status, c.want_status);
        EXPECT_EQ(Headers(RenderVisitor(v)), no_store);
        EXPECT_EQ(Render(Family::kForwardAuth, v).status, c.want_status);
        EXPECT_EQ(Headers(Render(Family::kForwardAuth, v)), no_store);
        EXPECT_EQ(Render(Family::kEnvoy, v).status, c.want_envoy);
        EXPECT_EQ(Headers(Render(Family::kEnvoy, v)), no_store);
        EXPECT_TRUE(Render(Family::kEnvoy, v).body.empty());
      }
    }
  }
  // A configuration that skipped Validate(): Envoy still never gets a 5xx or a 2xx.
  for (const uint16_t bad : std::initializer_list<uint16_t>{0, 200, 302, 503}) {
    SCOPED_TRACE(bad);
    AnswerConfig config;
    config.failure.envoy_overload_status = bad;
    EXPECT_EQ(Render(Family::kEnvoy, Overloaded(config, OverloadReason::kInFlight)).status, 429);
  }
}

// The host's own resources running out in the exchange (no memory, no free
// descriptor) is overload; any other failure is the daemon's, for the policy.
TEST(ExchangeFailed, ResourcesAreOverloadTheRestThePolicy) {
  const AnswerConfig config;  // fail-open
  struct Case {
    client::Failure failure;
    Outcome outcome;
    OverloadReason reason;
  };
  const Case cases[] = {
      {{client::Step::kRead, client::Kind::kResources, 0},
       Outcome::kOverload,
       OverloadReason::kNoMemory},
      {{client::Step::kDial, client::Kind::kResources, ENOMEM},
       Outcome::kOverload,
       OverloadReason::kNoMemory},
      {{client::Step::kDial, client::Kind::kResources, EMFILE},
       Outcome::kOverload,
       OverloadReason::kNoConnection},
      {{client::Step::kDial, client::Kind::kResources, ENFILE},
       Outcome::kOverload,
       OverloadReason::kNoConnection},
      {{client::Step::kRead, client::Kind::kTimeout, 0}, Outcome::kFailOpen, OverloadReason::kNone},
      {{client::Step::kDial, client::Kind::kBusy, EAGAIN},
       Outcome::kFailOpen,
       OverloadReason::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(client::KindName(c.failure.kind));
    const Verdict v = ExchangeFailed(config, c.failure);
    EXPECT_EQ(v.outcome, c.outcome);
    EXPECT_EQ(v.overload, c.reason);
    EXPECT_EQ(v.failure, c.failure);
  }
}

// "Kind, else cause": the one word logs and the C interface give a failure.
TEST(FailureName, KindElseReasonElseCause) {
  const AnswerConfig config;
  const client::Failure timeout{client::Step::kRead, client::Kind::kTimeout, 0};
  const client::Failure too_large{client::Step::kRead, client::Kind::kTooLarge, 0};
  const client::Failure resources{client::Step::kRead, client::Kind::kResources, 0};
  const std::pair<Verdict, std::string_view> cases[] = {
      {Decide(config, Answer(Response_Action::DENY)), ""},
      {Fail(config, Cause::kExchange, timeout), "timeout"},
      {Fail(config, Cause::kExchange, too_large), "too_large"},  // the daemon's answer
      {Fail(config, Cause::kExchange, {}), "exchange"},          // no kind to name
      {Fail(config, Cause::kNoAnswer), "no_answer"},
      {Fail(config, Cause::kNoAddress), "no_address"},
      // The exchange's {read, resources} is overload: the resource, not the kind.
      {ExchangeFailed(config, resources), "no_memory"},
      {Overloaded(config, OverloadReason::kInFlight), "in_flight"},
      {Remembered(Fail(config, Cause::kExchange, timeout), 403), "timeout"},
  };
  for (const auto& [verdict, name] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(FailureName(verdict), name);
    // The fail-open marker says the same.
    if (verdict.outcome == Outcome::kFailOpen) {
      EXPECT_EQ(verdict.headers.back(),
                (HttpHeader{config.failure.open_marker, std::string(name)}));
    }
  }
}

// A front end's stores as Conclude sees them: what it was asked, in order.
class FakeRecall final : public Recall {
 public:
  uint16_t remembered = 0;  // a refusal to stand in; 0: none
  bool stale = false;       // a stale allow to stand in
  std::vector<std::string> calls;

  bool Refusals(Verdict* verdict) override {
    calls.emplace_back("refusals");
    if (remembered == 0 || !DaemonFailed(*verdict)) return false;
    *verdict = Remembered(*verdict, remembered);
    return true;
  }
  bool Stale(Verdict* verdict) override {
    calls.emplace_back("stale");
    if (!stale) return false;
    *verdict = Verdict{};
    verdict->outcome = Outcome::kAllow;
    return true;
  }
  void Keep(const Verdict& /*verdict*/) override { calls.emplace_back("keep"); }
};

// The last mile, once: an ended exchange and the front end's stores → the
// verdict, the same at the gate and the module.
TEST(Conclude, EveryEndingAndThePrecedenceOfTheStores) {
  AnswerConfig config;
  config.failure.mode = FailMode::kClosed;
  const msg::Response deny = Answer(Response_Action::DENY);
  const msg::Response pass = Answer(Response_Action::PASS);
  const msg::Response none;
  const client::Failure timeout{client::Step::kRead, client::Kind::kTimeout, 0};
  const client::Failure resources{client::Step::kDial, client::Kind::kResources, ENOMEM};
  struct Case {
    const char* name;
    client::Outcome ended;
    const msg::Response* response;
    client::Failure failure;
    uint16_t remembered;
    bool stale;
    Outcome outcome;
    uint16_t status;
    bool was_remembered;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"a deny is learned and kept",
       client::Outcome::kAnswered,
       &deny,
       {},
       0,
       false,
       Outcome::kDeny,
       403,
       false,
       {"refusals", "keep"}},
      {"an allow too",
       client::Outcome::kAnswered,
       &pass,
       {},
       0,
       true,
       Outcome::kAllow,
       0,
       false,
       {"refusals", "keep"}},
      {"a timeout: the policy",
       client::Outcome::kFailed,
       &none,
       timeout,
       0,
       false,
       Outcome::kFailClosed,
       503,
       false,
       {"refusals", "stale"}},
      {"a remembered refusal goes before a stale allow",
       client::Outcome::kFailed,
       &none,
       timeout,
       451,
       true,
       Outcome::kDeny,
       451,
       true,
       {"refusals"}},
      {"no answer: a stale allow",
       client::Outcome::kNoAnswer,
       &none,
       {},
       0,
       true,
       Outcome::kAllow,
       0,
       false,
       {"refusals", "stale"}},
      // Overload is no failure of the daemon's: a refusal remembered does not
      // stand in for it, a stale verdict may; never kept.
      {"resources: overload",
       client::Outcome::kFailed,
       &none,
       resources,
       451,
       false,
       Outcome::kOverload,
       503,
       false,
       {"refusals", "stale"}},
      // The answer is read only when there is one.
      {"a failure with an answer's leftovers",
       client::Outcome::kFailed,
       &pass,
       timeout,
       0,
       false,
       Outcome::kFailClosed,
       503,
       false,
       {"refusals", "stale"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRecall recall;
    recall.remembered = c.remembered;
    recall.stale = c.stale;
    const Verdict v = Conclude(config, c.ended, *c.response, c.failure, &recall);
    EXPECT_EQ(v.outcome, c.outcome);
    EXPECT_EQ(v.status, c.status);
    EXPECT_EQ(v.remembered, c.was_remembered);
    EXPECT_EQ(recall.calls, c.calls);
    // Without stores: the verdict of the ending alone.
    const Verdict bare = Conclude(config, c.ended, *c.response, c.failure);
    const Verdict alone = c.ended == client::Outcome::kAnswered ? Decide(config, *c.response)
                          : c.ended == client::Outcome::kNoAnswer
                              ? Fail(config, Cause::kNoAnswer)
                              : ExchangeFailed(config, c.failure);
    EXPECT_EQ(bare.outcome, alone.outcome);
    EXPECT_EQ(bare.status, alone.status);
    EXPECT_EQ(bare.cause, alone.cause);
    EXPECT_EQ(bare.headers, alone.headers);
  }
}

TEST(DaemonFailed, OnlyTheDaemonsOwnFailures) {
  const AnswerConfig config;
  const std::pair<Cause, bool> cases[] = {
      {Cause::kExchange, true},        {Cause::kNoAnswer, true},  {Cause::kDaemonFail, true},
      {Cause::kUnmappedAction, false}, {Cause::kBadField, false}, {Cause::kNoAddress, false},
      {Cause::kStoreMiss, false},      {Cause::kOverload, false},
  };
  for (const auto& [cause, failed] : cases) {
    SCOPED_TRACE(CauseName(cause));
    EXPECT_EQ(DaemonFailed(Fail(config, cause)), failed);
  }
  EXPECT_FALSE(DaemonFailed(Decide(config, Answer(Response_Action::DENY))));
}

// What a refusal leaves to remember: its status, and for a redirect the rule's
// deny status (the redirect's own status is no refusal).
TEST(RefusalStatus, TheRefusalsStatusOnly) {
  AnswerConfig config;
  config.actions.Set(1, {Behaviour::kPage, 429, PageSource::kSplashscreen, true});
  config.actions.Set(2, {Behaviour::kDeny, 451, PageSource::kSplashscreen, true});
  AnswerConfig closed;
  closed.failure.mode = FailMode::kClosed;
  struct Case {
    std::string_view name;
    Verdict verdict;
    uint16_t want;
  };
  const Case cases[] = {
      {"deny", Decide(config, Answer(Response_Action::DENY)), 451},
      {"page", Decide(config, Answer(Response_Action::SPLASH)), 429},
      {"captcha page", Decide(config, Answer(Response_Action::CAPTCHA)), 403},
      {"redirect", Decide(config, WithRedirect(Answer(Response_Action::SPLASH))), 429},
      {"allow", Decide(config, Answer(Response_Action::PASS)), 0},
      {"allow with a redirect", Decide(config, WithRedirect(Answer(Response_Action::PASS))), 0},
      {"fail-closed", Fail(closed, Cause::kExchange), 0},
      {"fail-open", Fail(config, Cause::kNoAnswer), 0},
      {"bad redirect", Decide(config, WithRedirect(Answer(Response_Action::SPLASH), "/a\r\nb")), 0},
      {"status FAIL", Decide(config, Answer(Response_Action::DENY, Response_Status::FAIL)), 0},
      {"overload", Overloaded(config, OverloadReason::kInFlight), 0},
      {"remembered", Remembered(Fail(config, Cause::kExchange), 451), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RefusalStatus(config, c.verdict), c.want);
  }
}

TEST(Remembered, APlainDenyThatKeepsWhatFailed) {
  const AnswerConfig config;
  const client::Failure timeout{client::Step::kRead, client::Kind::kTimeout, 0};
  const Verdict v = Remembered(Fail(config, Cause::kExchange, timeout), 429);
  EXPECT_EQ(v.outcome, Outcome::kDeny);
  EXPECT_EQ(v.status, 429);
  EXPECT_TRUE(v.remembered);
  EXPECT_FALSE(v.has_action);
  EXPECT_EQ(v.cause, Cause::kExchange);
  EXPECT_EQ(v.failure, timeout);
  const std::vector<HttpHeader> no_store = {{"Cache-Control", "no-store"}};
  for (const Family family : {Family::kForwardAuth, Family::kEnvoy}) {
    const AnswerView view = Render(family, v);
    EXPECT_EQ(view.status, 429);
    EXPECT_EQ(Headers(view), no_store) << "no page, Location or cookie of anyone's";
    EXPECT_TRUE(view.body.empty());
  }
  EXPECT_EQ(Render(Family::kNginx, v).status, 401);
  EXPECT_EQ(RenderVisitor(v).status, 429);
}

}  // namespace
}  // namespace gate
