#include "gate/config.h"

#include <gtest/gtest.h>

#include <string_view>

namespace gate {
namespace {

TEST(Validate, DefaultsPass) {
  const base::Error err = Validate(DefaultConfig());
  EXPECT_FALSE(err) << err.Message();
}

TEST(Validate, Refuses) {
  struct Case {
    std::string_view name;
    void (*change)(Config*);
    std::string_view error;  // a part of the message
  };
  const Case cases[] = {
      // Every peer a proxy: each visitor's own X-Forwarded-For would be walked
      // to its left end, which the visitor wrote.
      {"trusting every IPv4 peer",
       [](Config* c) {
         Network all;
         ASSERT_FALSE(ParseNetwork("0.0.0.0/0", &all));
         c->request.trusted_networks.push_back(all);
       },
       "trusted network \"0.0.0.0/0\": trusts every address"},
      {"trusting every IPv6 peer",
       [](Config* c) {
         Network all;
         ASSERT_FALSE(ParseNetwork("::/0", &all));
         c->request.trusted_networks.push_back(all);
       },
       "trusted network \"::/0\": trusts every address"},
      {"exempting every IPv6 visitor",
       [](Config* c) {
         Network all;
         ASSERT_FALSE(ParseNetwork("::/0", &all));
         c->request.exempt_networks.push_back(all);
       },
       "exempt network \"::/0\": exempts every visitor"},
      {"Envoy page status 5xx",
       [](Config* c) {
         c->answer.actions.Set(1, {Behaviour::kPage, 503, PageSource::kSplashscreen, true});
         c->answer.failure.closed_status = 500;
       },
       "would read as a failure of the gate at Envoy"},
      {"Envoy deny status 5xx",
       [](Config* c) {
         c->answer.actions.Set(2, {Behaviour::kDeny, 502, PageSource::kSplashscreen, true});
       },
       "answer.actions.DENY: status 502"},
      {"fail-closed status equal to the deny status",
       [](Config* c) {
         c->endpoints.pop_back();  // no Envoy endpoint: 4xx failures allowed
         c->answer.failure.closed_status = 403;
       },
       "answer.actions.SPLASH: status 403 is answer.closed_status too"},
      {"fail-closed status equal to a deny status of another action",
       [](Config* c) {
         c->endpoints.pop_back();
         c->answer.failure.closed_status = 404;
       },
       "answer.actions.NOTFOUND: status 404 is answer.closed_status too"},
      {"fail-closed 4xx at Envoy", [](Config* c) { c->answer.failure.closed_status = 429; },
       "a failure must answer 500-599 there"},
      {"fail-closed 2xx", [](Config* c) { c->answer.failure.closed_status = 200; },
       "answer.closed_status 200 is not 400-599"},
      {"deny status 2xx would allow",
       [](Config* c) {
         c->answer.actions.Set(2, {Behaviour::kDeny, 204, PageSource::kSplashscreen, true});
       },
       "answer.actions.DENY: status 204 is not 400-599"},
      {"page status 3xx",
       [](Config* c) {
         c->answer.actions.Set(1, {Behaviour::kPage, 302, PageSource::kSplashscreen, true});
       },
       "answer.actions.SPLASH: status 302"},
      {"an unknown action's rule is checked too",
       [](Config* c) {
         c->answer.actions.unknown = {Behaviour::kDeny, 200, {}, true};
       },
       "answer.actions.unknown: status 200"},
      {"redirect status", [](Config* c) { c->answer.redirect_status = 200; },
       "answer.redirect_status 200"},
      {"Envoy prefix with a trailing slash", [](Config* c) { c->endpoints[2].path = "/envoy/"; },
       "must not end with '/'"},
      {"Envoy prefix '/'", [](Config* c) { c->endpoints[2].path = "/"; }, "must not end"},
      {"an endpoint under the Envoy prefix",
       [](Config* c) { c->endpoints[0].path = "/envoy/auth"; }, "lies under the Envoy prefix"},
      {"an empty path", [](Config* c) { c->endpoints[1].path = ""; }, "must start with '/'"},
      {"a path with a query", [](Config* c) { c->endpoints[1].path = "/fa?x"; }, "plain path"},
      {"two endpoints on one path", [](Config* c) { c->endpoints[1].path = "/auth"; },
       "used by two endpoints"},
      {"replay path on the auth path", [](Config* c) { c->endpoints[0].replay_path = "/auth"; },
       "used by two endpoints"},
      {"nginx endpoint without an address header",
       [](Config* c) { c->endpoints[0].address_headers.clear(); },
       "nginx endpoint address_headers"},
      {"address header not a token",
       [](Config* c) { c->endpoints[0].address_headers = {"X Real IP"}; }, "address header"},
      {"hop-by-hop header to the daemon",
       [](Config* c) {
         c->request.forward_headers = {"Referer", "transfer-encoding"};
       },
       "is hop-by-hop"},
      {"cookie name", [](Config* c) { c->request.uid.cookie = "a;b"; }, "not a cookie name"},
      {"query name", [](Config* c) { c->request.captcha.query = "a=b"; }, "not a parameter"},
      {"daemon header out as Content-Length",
       [](Config* c) {
         c->answer.daemon_headers = {{"X-Len", "Content-Length"}};
       },
       "the server's framing"},
      {"daemon header out as the fail-open marker",
       [](Config* c) {
         c->answer.daemon_headers = {{"x-chk-fail-open", ""}};
       },
       "a name the gate sets itself"},
      {"daemon header name",
       [](Config* c) {
         c->answer.daemon_headers = {{"", ""}};
       },
       "answer.daemon_headers"},
      {"marker header empty", [](Config* c) { c->answer.failure.open_marker.clear(); },
       "answer.fail_open_marker"},
      // A 204 carrying "Content-Length: 192.0.2.1" or "Connection: timeout"
      // is one that nginx refuses, or one that ends the keep-alive.
      {"real address header is framing",
       [](Config* c) { c->answer.real_ip_header = "content-length"; },
       "answer.daemon_ip_header \"content-length\": is the server's framing"},
      {"marker header is framing", [](Config* c) { c->answer.failure.open_marker = "Connection"; },
       "answer.fail_open_marker \"Connection\": is the server's framing"},
      {"content type with a newline",
       [](Config* c) { c->answer.page_content_type = "text/html\r\nX: y"; },
       "answer.page_content_type"},
      // Overload refuses, at every proxy: never a 2xx or 3xx, and never a 5xx
      // at Envoy, whose failure_mode_allow lets a 5xx of the service through.
      {"overload status 2xx", [](Config* c) { c->answer.failure.overload_status = 204; },
       "answer.overload_status 204 is not 400-599"},
      {"overload status 3xx", [](Config* c) { c->answer.failure.overload_status = 302; },
       "answer.overload_status 302 is not 400-599"},
      {"overload status above 599", [](Config* c) { c->answer.failure.overload_status = 600; },
       "answer.overload_status 600"},
      {"Envoy overload status 5xx",
       [](Config* c) { c->answer.failure.envoy_overload_status = 503; },
       "answer.envoy_overload_status 503 is not 400-499"},
      {"Envoy overload status 2xx",
       [](Config* c) { c->answer.failure.envoy_overload_status = 200; },
       "answer.envoy_overload_status 200"},
      {"negative refusal age", [](Config* c) { c->refusals.age = std::chrono::milliseconds(-1); },
       "refusal memory"},
      {"cache on without actions", [](Config* c) { c->cache.ttl = std::chrono::seconds(5); },
       "no action listed"},
      {"stale age below the time to live",
       [](Config* c) {
         c->cache.ttl = std::chrono::seconds(5);
         c->cache.stale_age = std::chrono::seconds(1);
         c->cache.actions = {0};
       },
       "no verdict is ever stale"},
      {"store keep time zero", [](Config* c) { c->store.keep = std::chrono::milliseconds(0); },
       "keep time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = DefaultConfig();
    c.change(&config);
    const base::Error err = Validate(config);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(c.error), std::string_view::npos) << err.Message();
  }
}

TEST(Validate, AcceptsWhatOnlyOneFamilyRefuses) {
  // Without an Envoy endpoint, a 5xx deny and a 4xx failure are the operator's call.
  Config config = DefaultConfig();
  config.endpoints.pop_back();
  config.answer.actions.Set(2, {Behaviour::kDeny, 502, PageSource::kSplashscreen, true});
  config.answer.failure.closed_status = 429;
  const base::Error err = Validate(config);
  EXPECT_FALSE(err) << err.Message();
}

TEST(ParseAction, NamesAndNumbers) {
  struct Case {
    std::string_view text;
    bool ok;
    int32_t want;
  };
  const Case cases[] = {
      {"DENY", true, 2},
      {"deny", true, 2},
      {"Captcha_Pass", true, 8},
      {"COUNTRY_BLACK_DENY", true, 9},
      {"0", true, 0},
      {"42", true, 42},
      {"-7", true, -7},
      {"2147483647", true, INT32_MAX},
      {"2147483648", false, 0},
      {"", false, 0},
      {"DENYX", false, 0},
      {"2x", false, 0},
      {" 2", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int32_t got = -99;
    const base::Error err = ParseAction(c.text, &got);
    EXPECT_EQ(!err, c.ok) << err.Message();
    if (c.ok) {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(ActionTable, SetReplacesAndUnknownFallsBack) {
  ActionTable table;
  const ActionRule rule{Behaviour::kPage, 429, PageSource::kCaptchapage, false};
  ASSERT_FALSE(table.Set("captcha", rule));
  EXPECT_EQ(table.Find(7), rule);
  EXPECT_EQ(table.entries().size(), 10u);  // replaced, not added
  EXPECT_EQ(table.Find(1000).behaviour, Behaviour::kFailure);
  EXPECT_TRUE(table.Set("nope", rule));
}

}  // namespace
}  // namespace gate
