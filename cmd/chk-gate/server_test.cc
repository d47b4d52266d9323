// The server in-process against the stub daemon: each endpoint shape, the
// replay store, the failure policy with its counters, the operations
// endpoints, the bounds, and the drain.
#include "cmd/chk-gate/server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/chk-gate/test_client.h"
#include "internal/proto/json.h"
#include "internal/testing/stub_daemon.h"
#include "internal/testing/temp_dir.h"

namespace {

using gatesrv::ServerConfig;
using gatesrv_test::Get;
using gatesrv_test::HttpAnswer;
using gatesrv_test::HttpClient;
using std::chrono::milliseconds;
using testing_util::StubDaemon;
using testing_util::StubScript;

// Answers that an idle machine gives in a millisecond; the bound is for a
// loaded one, so that no verdict here depends on speed.
constexpr milliseconds kPatient{10'000};

StubScript Verdicts(std::vector<std::pair<std::string, msg::Response_Action>> table) {
  StubScript s;
  for (const auto& [ip, action] : table) s.verdicts.actions[ip] = static_cast<int32_t>(action);
  return s;
}

class GateServer : public ::testing::Test {
 protected:
  void Start(StubScript script, const std::function<void(ServerConfig&)>& tweak = {}) {
    stub_ = StubDaemon::StartInTempDir(std::move(script));
    ServerConfig c;
    c.listen = {"127.0.0.1:0", "unix:" + dir_.File("gate.sock")};
    c.ops_listen = "127.0.0.1:0";
    c.daemon_socket = stub_->path();
    c.threads = 2;
    c.exchange_timeout = kPatient;
    if (tweak) tweak(c);
    ASSERT_FALSE(gatesrv::Validate(c)) << gatesrv::Validate(c).Message();
    server_ = std::make_unique<gatesrv::Server>(c);
    base::Error err = server_->Start();
    ASSERT_FALSE(err) << err.Message();
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }

  const std::string& Tcp() const { return server_->verdict_addresses()[0]; }
  const std::string& Unix() const { return server_->verdict_addresses()[1]; }

  HttpAnswer Ask(const std::string& request, const std::string& address = "") {
    HttpClient c(address.empty() ? Tcp() : address);
    auto a = c.Send(request);
    EXPECT_TRUE(a.has_value()) << "no answer to " << request;
    return a.value_or(HttpAnswer{});
  }

  std::string MetricsText() {
    HttpClient c(server_->ops_address());
    auto a = c.Send(Get("/metrics"));
    return a ? a->body : "";
  }
  // The value of the series `name` whose labels hold every one of `labels`
  // ("kind=\"timeout\""); -1 when there is none.
  double Metric(const std::string& name, const std::vector<std::string>& labels = {}) {
    std::istringstream in(MetricsText());
    std::string line;
    while (std::getline(in, line)) {
      if (!line.starts_with(name) || line.size() <= name.size()) continue;
      if (line[name.size()] != '{' && line[name.size()] != ' ') continue;
      bool all = true;
      for (const std::string& l : labels) all = all && line.find(l) != std::string::npos;
      if (all) return std::strtod(line.c_str() + line.rfind(' ') + 1, nullptr);
    }
    return -1;
  }

  testing_util::TempDir dir_;
  std::unique_ptr<StubDaemon> stub_;
  std::unique_ptr<gatesrv::Server> server_;
};

// ---- Each endpoint shape ---------------------------------------------------------

struct ShapeCase {
  const char* name;
  const char* target;
  const char* ip;
  int status;
  const char* header;  // a header the answer must carry, "Name: value"; "" none
  const char* body;
};

TEST_F(GateServer, EachFamilyAnswersEachVerdictInItsShape) {
  StubScript script = Verdicts({{"10.0.0.2", msg::Response_Action::DENY},
                                {"10.0.0.3", msg::Response_Action::SPLASH},
                                {"10.0.0.4", msg::Response_Action::NOTFOUND}});
  script.reply.RealIp = "10.0.0.99";
  script.reply.Splashscreen = "<p>wait</p>";
  Start(script);
  const ShapeCase cases[] = {
      {"nginx allow", "/auth", "10.0.0.1", 204, "X-Chk-Real-IP: 10.0.0.99", ""},
      {"nginx deny", "/auth", "10.0.0.2", 401, "", ""},
      {"nginx page", "/auth", "10.0.0.3", 401, "", ""},
      {"forward_auth allow", "/forward-auth", "10.0.0.1", 200, "X-Chk-Real-IP: 10.0.0.99", ""},
      {"forward_auth deny", "/forward-auth", "10.0.0.2", 403, "Cache-Control: no-store", ""},
      {"forward_auth page", "/forward-auth", "10.0.0.3", 403,
       "Content-Type: text/html; charset=utf-8", "<p>wait</p>"},
      {"forward_auth notfound", "/forward-auth", "10.0.0.4", 404, "", ""},
      {"envoy allow", "/envoy/shop/cart?x=1", "10.0.0.1", 200, "X-Chk-Real-IP: 10.0.0.99", ""},
      {"envoy page", "/envoy/shop", "10.0.0.3", 403, "", "<p>wait</p>"},
  };
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpAnswer a = Ask(Get(
        c.target, {std::string("X-Real-IP: ") + c.ip, std::string("X-Forwarded-For: ") + c.ip}));
    EXPECT_EQ(a.status, c.status);
    const std::string header = c.header;
    if (!header.empty()) {
      const std::size_t colon = header.find(':');
      EXPECT_EQ(a.Header(header.substr(0, colon)).value_or("(none)"), header.substr(colon + 2));
    }
    EXPECT_EQ(a.body, c.body);
    if (c.status == 204) {
      EXPECT_FALSE(a.Header("Content-Length")) << "a 204 has no length";
    }
  }
  struct stat st {};
  ASSERT_EQ(::stat(Unix().substr(5).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u) << "owner and group may connect, no one else";
  // What reached the daemon: the visitor's address and the URL as the proxy gave it.
  ASSERT_TRUE(stub_->WaitServed(std::size(cases), kPatient));
  const auto requests = stub_->DecodedRequests();
  ASSERT_EQ(requests.size(), std::size(cases));
  // The stub notes each connection as it finishes, which on a loaded machine
  // need not be the order in which they came: find Envoy's by its address path.
  int envoy = 0;
  for (const auto& r : requests) {
    if (!r.has_value() || r->Url.find("/shop/cart") == std::string::npos) continue;
    ++envoy;
    EXPECT_EQ(r->Ip, "10.0.0.1");
    EXPECT_EQ(r->Url, "/shop/cart?x=1");
  }
  EXPECT_EQ(envoy, 1);
}

// The requests as Traefik's forwardAuth and Envoy's ext_authz document them.
TEST_F(GateServer, ProxyRequestsAsDocumentedReachTheDaemonWhole) {
  Start(Verdicts({{"198.51.100.7", msg::Response_Action::DENY}}));
  struct Case {
    const char* name;
    std::string request;
    int status;
    const char* ip;
    const char* url;
    const char* host;
  };
  const Case cases[] = {
      {"traefik",
       "GET /forward-auth HTTP/1.1\r\nHost: gate:8181\r\nX-Forwarded-Method: POST\r\n"
       "X-Forwarded-Proto: https\r\nX-Forwarded-Host: shop.example\r\n"
       "X-Forwarded-Uri: /cart?id=1,2\r\nX-Forwarded-For: 203.0.113.5, 198.51.100.7\r\n"
       "User-Agent: ua/1\r\n\r\n",
       403, "198.51.100.7", "/cart?id=1,2", "shop.example"},
      {"envoy POST",
       "POST /envoy/api/v1?q HTTP/1.1\r\nHost: shop.example\r\n"
       "Content-Length: 0\r\nX-Forwarded-For: 203.0.113.5\r\n\r\n",
       200, "203.0.113.5", "/api/v1?q", "shop.example"},
      {"envoy DELETE with a body",
       "DELETE /envoy HTTP/1.1\r\nHost: shop.example\r\n"
       "Content-Length: 5\r\nX-Forwarded-For: 203.0.113.6\r\n\r\nabcde",
       200, "203.0.113.6", "/", "shop.example"},
  };
  HttpClient c(Tcp());  // one connection: the body read leaves the next request whole
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto a = c.Send(cases[i].request);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, cases[i].status);
    // The stub counts a connection once it has closed it, maybe after the gate answered.
    ASSERT_TRUE(stub_->WaitServed(i + 1, kPatient));
    const auto requests = stub_->DecodedRequests();
    ASSERT_EQ(requests.size(), i + 1);
    ASSERT_TRUE(requests[i]);
    EXPECT_EQ(requests[i]->Ip, cases[i].ip);
    EXPECT_EQ(requests[i]->Url, cases[i].url);
    EXPECT_EQ(requests[i]->Host, cases[i].host);
  }
  EXPECT_EQ(Ask(Get("/envoyx", {"X-Forwarded-For: 203.0.113.5"})).status, 404)
      << "only paths under the prefix";
}

TEST_F(GateServer, NginxReplayGivesTheStoredVerdictWholeAndARepeatAskIsNotAskedAgain) {
  StubScript script = Verdicts({{"10.0.0.2", msg::Response_Action::DENY}});
  script.reply.Splashredirect = std::make_unique<msg::SplashRedirect>();
  script.reply.Splashredirect->Location = "https://example.test/splash";
  script.reply.Splashredirect->Cookie = "chk=abc; Path=/; HttpOnly";
  Start(script);
  HttpClient c(Unix());  // a Unix-socket peer is trusted by default
  const std::vector<std::string> h = {"X-Real-IP: 10.0.0.2", "X-Request-Id: req-1",
                                      "X-Original-URI: /shop"};
  auto ask = c.Send(Get("/auth", h));
  ASSERT_TRUE(ask);
  EXPECT_EQ(ask->status, 401);
  // After an internal redirect nginx asks again with the same id.
  auto again = c.Send(Get("/auth", h));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 401);
  auto replay = c.Send(Get("/verdict", {"X-Request-Id: req-1"}));
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->status, 302);
  EXPECT_EQ(replay->Header("Location").value_or(""), "https://example.test/splash");
  EXPECT_EQ(replay->Header("Set-Cookie").value_or(""), "chk=abc; Path=/; HttpOnly");
  ASSERT_TRUE(stub_->WaitServed(1, kPatient));
  EXPECT_EQ(stub_->DecodedRequests().size(), 1u) << "one exchange per visitor request";
  EXPECT_EQ(Metric("chk_gate_store_repeats_total"), 1);

  // An id never asked is a store miss: always refused, never a verdict's status.
  auto miss = c.Send(Get("/verdict", {"X-Request-Id: other"}));
  ASSERT_TRUE(miss);
  EXPECT_EQ(miss->status, 503);
  EXPECT_EQ(Metric("chk_gate_failures_total", {"cause=\"store_miss\""}), 1);
}

TEST_F(GateServer, DecisionLogHasOneValidLinePerDecision) {
  Start(Verdicts({{"10.0.0.2", msg::Response_Action::DENY}}),
        [&](ServerConfig& c) { c.decision_log = dir_.File("decisions.log"); });
  // A request id a visitor could have shaped: quotes, a backslash, bytes past ASCII.
  const std::string id = "a\"b\\c\xc3\xa9";
  EXPECT_EQ(Ask(Get("/auth", {"X-Real-IP: 10.0.0.2", "X-Request-Id: " + id})).status, 401);
  EXPECT_EQ(Ask(Get("/auth", {"X-Request-Id: r2"})).status, 204) << "no address: fail-open";
  std::ifstream in(dir_.File("decisions.log"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("ip":"10.0.0.2","address_from":"header","outcome":"deny",)"
                          R"("status":403,"action":"DENY")"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find(R"("latency_ms":)"), std::string::npos) << lines[0];
  // The id's JSON text decodes back to the id's characters.
  const std::size_t start = lines[0].find(R"("request_id":)") + 13;
  const std::size_t end = lines[0].find(R"(,"ip":)");
  ASSERT_LT(start, end);
  auto decoded = proto::DecodeJsonString(lines[0].substr(start, end - start));
  ASSERT_FALSE(decoded.err) << decoded.err.Message();
  EXPECT_EQ(decoded.value, "a\"b\\c\xc3\x83\xc2\xa9")
      << "each byte past ASCII as its own character";
  EXPECT_NE(lines[1].find(R"("address_from":"none","outcome":"fail_open","status":0,)"
                          R"("cause":"no_address")"),
            std::string::npos)
      << lines[1];
}

// ---- The failure policy ----------------------------------------------------------

struct FailureCase {
  const char* name;
  std::function<void(StubScript&)> script;  // empty: no daemon at all
  const char* kind_label;                   // in chk_gate_exchange_failures_total; "" none
  const char* cause;                        // the marker's value and the cause label
};

TEST_F(GateServer, DaemonFailuresGetThePolicyAndAreCountedByKind) {
  const FailureCase cases[] = {
      {"down", nullptr, "kind=\"no_socket\"", "exchange"},
      {"slow",
       [](StubScript& s) {
         s.delay = milliseconds(60'000);  // far past the exchange's bound
       },
       "kind=\"timeout\"", "exchange"},
      {"undecodable",
       [](StubScript& s) {
         s.raw = std::vector<uint8_t>{0, 3, 0xff, 0xff, 0xff};
       },
       "kind=\"bad_answer\"", "exchange"},
      {"no answer", [](StubScript& s) { s.close_after = 0; }, "", "no_answer"},
      {"status FAIL", [](StubScript& s) { s.reply.Status = msg::Response_Status::FAIL; }, "",
       "daemon_fail"},
  };
  for (const bool closed : {false, true}) {
    for (const FailureCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (closed ? " closed" : " open"));
      StubScript script;
      if (c.script) c.script(script);
      Start(script, [&](ServerConfig& config) {
        // Only the slow daemon meets the bound; the others answer well within it.
        if (std::string(c.name) == "slow") config.exchange_timeout = milliseconds(100);
        if (!c.script) config.daemon_socket = dir_.File("nobody.sock");
        if (closed) config.core.answer.failure.mode = gate::FailMode::kClosed;
      });
      const HttpAnswer a = Ask(Get("/forward-auth", {"X-Forwarded-For: 192.0.2.7"}));
      if (closed) {
        EXPECT_EQ(a.status, 503);
        EXPECT_FALSE(a.Header("X-Chk-Fail-Open"));
      } else {
        EXPECT_EQ(a.status, 200);
        const std::string marker = a.Header("X-Chk-Fail-Open").value_or("(none)");
        if (std::string(c.cause) == "exchange") {
          EXPECT_NE(std::string(c.kind_label).find(marker), std::string::npos) << marker;
        } else {
          EXPECT_EQ(marker, c.cause);
        }
      }
      EXPECT_EQ(Metric("chk_gate_failures_total", {std::string("cause=\"") + c.cause + "\""}), 1);
      if (*c.kind_label) {
        EXPECT_EQ(Metric("chk_gate_exchange_failures_total", {c.kind_label}), 1);
      }
      EXPECT_EQ(Metric("chk_gate_decisions_total",
                       {closed ? "outcome=\"fail_closed\"" : "outcome=\"fail_open\""}),
                1);
      EXPECT_EQ(Metric("chk_gate_exchange_seconds_count"), 1);
      server_->Stop();
      server_.reset();
      stub_.reset();
    }
  }
}

TEST_F(GateServer, NoVisitorAddressFromATrustedPeerGetsThePolicy) {
  Start(StubScript{},
        [](ServerConfig& c) { c.core.answer.failure.mode = gate::FailMode::kClosed; });
  // Loopback is trusted: without its address header the peer is the proxy, never the visitor.
  EXPECT_EQ(Ask(Get("/forward-auth")).status, 503);
  EXPECT_EQ(Metric("chk_gate_failures_total", {"cause=\"no_address\""}), 1);
  EXPECT_TRUE(stub_->DecodedRequests().empty());
}

TEST_F(GateServer, BeyondTheBoundInFlightTheRequestGetsThePolicy) {
  StubScript slow;
  slow.delay = milliseconds(60'000);
  Start(slow, [](ServerConfig& c) {
    c.max_in_flight = 1;
    c.exchange_timeout = milliseconds(120'000);
  });
  HttpClient first(Tcp());
  first.Write(Get("/forward-auth", {"X-Forwarded-For: 192.0.2.1"}));
  ASSERT_TRUE(stub_->WaitAccepted(1, milliseconds(30'000)));
  const HttpAnswer second = Ask(Get("/forward-auth", {"X-Forwarded-For: 192.0.2.2"}));
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.Header("X-Chk-Fail-Open").value_or(""), "overload");
  EXPECT_EQ(Metric("chk_gate_failures_total", {"cause=\"overload\""}), 1);
  stub_->Stop();  // ends the first exchange
  auto a = first.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
}

// ---- Operations, routing, HTTP ---------------------------------------------------

TEST_F(GateServer, OperationsLiveOnTheirOwnListenerAndUnknownPathsAre404) {
  Start(StubScript{});
  HttpClient ops(server_->ops_address());
  EXPECT_EQ(ops.Send(Get("/livez"))->status, 200);
  EXPECT_EQ(ops.Send(Get("/readyz"))->status, 200);
  EXPECT_EQ(ops.Send(Get("/auth"))->status, 404);
  EXPECT_EQ(Ask(Get("/metrics")).status, 404) << "never on a verdict listener";
  EXPECT_EQ(Ask(Get("/readyz")).status, 404);
  EXPECT_EQ(Ask(Get("/nothing")).status, 404);
  // The probe names no visitor.
  ASSERT_TRUE(stub_->WaitServed(1, kPatient));
  const auto requests = stub_->DecodedRequests();
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_TRUE(requests[0]);
  EXPECT_EQ(requests[0]->Ip, "");
  EXPECT_EQ(Metric("chk_gate_not_found_total"), 4);

  stub_->Stop();
  auto down = ops.Send(Get("/readyz"));
  ASSERT_TRUE(down);
  EXPECT_EQ(down->status, 503);
  EXPECT_EQ(down->body, "daemon: dial no_socket\n");
  EXPECT_EQ(ops.Send(Get("/livez"))->status, 200);
}

TEST_F(GateServer, KeepsConnectionsAliveAndRefusesWhatIsTooLarge) {
  Start(StubScript{}, [](ServerConfig& c) { c.header_limit = 16384; });
  HttpClient c(Tcp());
  for (int i = 0; i < 3; ++i) {
    auto a = c.Send(Get("/forward-auth", {"X-Forwarded-For: 192.0.2.1"}));
    ASSERT_TRUE(a) << "request " << i;
    EXPECT_EQ(a->status, 200);
  }
  // Headers as large as nginx's whole default buffer (4 × 8 KiB) pass with the default limit;
  // here the limit is smaller on purpose.
  auto big = c.Send(
      Get("/forward-auth", {"X-Forwarded-For: 192.0.2.1", "X-Filler: " + std::string(20000, 'a')}));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 431);
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_EQ(Metric("chk_gate_bad_requests_total"), 1);
}

TEST_F(GateServer, DefaultLimitsTakeWhatTheProxiesPassOn) {
  Start(StubScript{});
  // 32 KiB of headers: what nginx takes from a visitor by default, and more.
  std::vector<std::string> h = {"X-Forwarded-For: 192.0.2.1"};
  for (int i = 0; i < 8; ++i)
    h.push_back("X-Filler-" + std::to_string(i) + ": " + std::string(8000, 'b'));
  EXPECT_EQ(Ask(Get("/forward-auth", h)).status, 200);
}

TEST_F(GateServer, SlowHeadersAreCutOffNeverEarly) {
  Start(StubScript{}, [](ServerConfig& c) { c.header_timeout = milliseconds(300); });
  HttpClient c(Tcp());
  const auto start = std::chrono::steady_clock::now();
  c.Write("GET /forward-auth HTTP/1.1\r\nHost: x\r\n");
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(300));
}

TEST_F(GateServer, ConnectionsBeyondTheLimitAreClosed) {
  Start(StubScript{}, [](ServerConfig& c) { c.max_connections = 1; });
  HttpClient first(Tcp());
  ASSERT_TRUE(first.Send(Get("/forward-auth", {"X-Forwarded-For: 192.0.2.1"})));
  HttpClient second(Tcp());
  EXPECT_TRUE(second.WaitClosed());
  EXPECT_EQ(Metric("chk_gate_connections_refused_total"), 1);
  // The first one still works.
  EXPECT_EQ(first.Send(Get("/forward-auth", {"X-Forwarded-For: 192.0.2.1"}))->status, 200);
}

TEST_F(GateServer, StopLetsTheRequestInProgressFinishAndClosesIdleOnes) {
  StubScript slow;
  slow.delay = milliseconds(500);
  Start(slow);
  HttpClient idle(Tcp());
  ASSERT_TRUE(idle.Send(Get("/livez")));  // a 404, but the connection stays open
  stub_->SetScript(slow);
  HttpClient busy(Tcp());
  busy.Write(Get("/forward-auth", {"X-Forwarded-For: 192.0.2.1"}));
  ASSERT_TRUE(stub_->WaitAccepted(1, milliseconds(30'000)));
  std::thread stopper([&] { server_->Stop(); });
  auto a = busy.Read();
  ASSERT_TRUE(a) << "the request in progress was dropped";
  EXPECT_EQ(a->status, 200);
  EXPECT_FALSE(a->Header("X-Chk-Fail-Open")) << "it got the daemon's answer";
  EXPECT_EQ(a->Header("Connection").value_or(""), "close");
  EXPECT_TRUE(busy.WaitClosed());
  EXPECT_TRUE(idle.WaitClosed());
  stopper.join();
}

}  // namespace
