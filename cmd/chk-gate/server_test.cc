// The server in-process against the stub daemon: each endpoint shape, the
// requests of Envoy and Traefik as documented and the snippets' header lists,
// the replay store, the failure policy with its counters, the in-flight bound,
// the verdict cache and its stale verdicts, the operations endpoints, the
// bounds, and the drain.
#include "cmd/chk-gate/server.h"

#include <gtest/gtest.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/chk-gate/handler.h"
#include "cmd/chk-gate/metrics.h"
#include "cmd/chk-gate/test_client.h"
#include "gate/request.h"
#include "gate/store.h"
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
  // The sum of the series of `name` whose labels hold every one of `labels`
  // ("kind=\"timeout\"": one series per step); -1 when there is none.
  double Metric(const std::string& name, const std::vector<std::string>& labels = {}) {
    return gatesrv_test::MetricValue(MetricsText(), name, labels);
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
// A second gate on a live gate's socket would take over its traffic, then
// unlink the file when it stopped: it is refused, and the first keeps both.
// A socket that nobody listens on any more (a crash's) is replaced.
TEST_F(GateServer, ALiveUnixSocketIsRefusedAndAStaleOneReplaced) {
  Start(StubScript{});
  const std::string path = Unix().substr(5);
  ServerConfig second;
  second.listen = {Unix()};
  second.ops_listen = "";
  second.daemon_socket = stub_->path();
  second.threads = 1;
  {
    gatesrv::Server intruder(second);
    const base::Error err = intruder.Start();
    ASSERT_TRUE(err) << "a second gate took over a live socket";
    EXPECT_NE(err.Message().find("another process is listening"), std::string_view::npos)
        << err.Message();
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0) << "the refused gate removed the live socket";
  EXPECT_EQ(Ask(Get("/auth", {"X-Real-IP: 10.0.0.1"}), Unix()).status, 204);

  // A stale socket: bound, never listening, its owner gone.
  const std::string stale = dir_.File("stale.sock");
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    ASSERT_LT(stale.size(), sizeof(un.sun_path));
    std::copy(stale.begin(), stale.end(), un.sun_path);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&un), sizeof(un)), 0);
    ::close(fd);
  }
  second.listen = {"unix:" + stale};
  gatesrv::Server successor(second);
  const base::Error err = successor.Start();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Ask(Get("/auth", {"X-Real-IP: 10.0.0.1"}), "unix:" + stale).status, 204);
  successor.Stop();
}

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

// ---- Envoy and Traefik: their documented requests, and the snippets ------------

// The snippets as their proxies read them, from the source tree.
std::string ReadSnippet(const std::string& name) {
  std::ifstream in(std::string(CHK_GATE_SNIPPETS) + "/" + name);
  EXPECT_TRUE(in) << "no snippet " << name;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string Unquote(std::string_view s) {
  s = Trim(s);
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return std::string(s);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const std::string_view t = Trim(line);
    if (!t.empty() && t.front() != '#') out.push_back(line);
  }
  return out;
}

std::size_t Indent(std::string_view line) { return line.find_first_not_of(' '); }

// The list under the one "key:" line of a YAML text: the "- item" lines
// indented deeper than the key, each item's value ("- exact: x" gives x),
// lower case; nested keys ("patterns:") are passed over.
std::set<std::string> YamlList(const std::string& text, std::string_view key) {
  const std::vector<std::string> lines = Lines(text);
  std::set<std::string> items;
  int found = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (Trim(lines[i]) != std::string(key) + ":") continue;
    ++found;
    const std::size_t indent = Indent(lines[i]);
    for (std::size_t j = i + 1; j < lines.size() && Indent(lines[j]) > indent; ++j) {
      std::string_view item = Trim(lines[j]);
      if (!item.starts_with("- ")) continue;
      item.remove_prefix(2);
      const std::size_t colon = item.find(": ");
      if (colon != std::string_view::npos) item.remove_prefix(colon + 2);
      items.insert(Lower(Unquote(item)));
    }
  }
  EXPECT_EQ(found, 1) << "\"" << key << ":\" lines";
  return items;
}

// The value of the one "key: value" line of a YAML text, unquoted.
std::string YamlValue(const std::string& text, std::string_view key) {
  std::string value;
  int found = 0;
  for (const std::string& line : Lines(text)) {
    std::string_view t = Trim(line);
    if (t.starts_with("- ")) t.remove_prefix(2);
    if (!t.starts_with(std::string(key) + ": ")) continue;
    ++found;
    value = Unquote(t.substr(key.size() + 2));
  }
  EXPECT_EQ(found, 1) << "\"" << key << ":\" lines";
  return value;
}

// "1s", "250ms", "0.25s" as Envoy writes durations.
milliseconds Duration(const std::string& text) {
  char* end = nullptr;
  const double n = std::strtod(text.c_str(), &end);
  const std::string unit = end;
  if (unit == "ms") return milliseconds(static_cast<int64_t>(n));
  EXPECT_EQ(unit, "s") << text;
  return milliseconds(static_cast<int64_t>(n * 1000));
}

// Every header that the gate may set for the upstream on an allow, lower case.
std::set<std::string> UpstreamHeaders(const gate::AnswerConfig& a) {
  std::set<std::string> out;
  if (!a.real_ip_header.empty() && a.real_ip_to.on_allow) out.insert(Lower(a.real_ip_header));
  if (!a.failure.open_marker.empty()) out.insert(Lower(a.failure.open_marker));
  if (a.daemon_headers_to.on_allow) {
    for (const gate::DaemonHeader& h : a.daemon_headers) {
      out.insert(Lower(h.as.empty() ? h.name : h.as));
    }
  }
  return out;
}

bool Includes(const std::set<std::string>& all, const std::set<std::string>& part) {
  return std::includes(all.begin(), all.end(), part.begin(), part.end());
}

// What the gate needs from a proxy's request, lower case: the endpoint's
// address headers, the uid cookie, the user agent, the locale.
std::set<std::string> RequestHeadersNeeded(const gate::Config& core, gate::Family family) {
  std::set<std::string> out = {"user-agent", "accept-language"};
  if (!core.request.uid.cookie.empty() || !core.request.captcha.cookie.empty()) {
    out.insert("cookie");
  }
  for (const std::string& h : core.request.forward_headers) out.insert(Lower(h));
  if (family == gate::Family::kEnvoy) {
    for (const std::string& h : gate::DefaultEndpoint(family).address_headers) out.insert(Lower(h));
  }
  return out;
}

TEST(GateSnippets, TraefikAndEnvoyNameWhatTheGateSetsAndAsksAtItsDefaults) {
  const gate::Config core = gate::DefaultConfig();
  const ServerConfig server;
  const std::set<std::string> upstream = UpstreamHeaders(core.answer);
  ASSERT_FALSE(upstream.empty());

  const std::string traefik = ReadSnippet("traefik.yml");
  EXPECT_EQ(YamlList(traefik, "authResponseHeaders"), upstream)
      << "Traefik deletes the visitor's copies of exactly these";
  EXPECT_TRUE(Includes(YamlList(traefik, "authRequestHeaders"),
                       RequestHeadersNeeded(core, gate::Family::kForwardAuth)));
  EXPECT_EQ(YamlValue(traefik, "trustForwardHeader"), "true");
  EXPECT_EQ(YamlValue(traefik, "address"),
            "http://" + server.listen[0] + gate::DefaultEndpoint(gate::Family::kForwardAuth).path);

  const std::string envoy = ReadSnippet("envoy.yaml");
  EXPECT_EQ(YamlList(envoy, "allowed_upstream_headers"), upstream);
  EXPECT_TRUE(Includes(YamlList(envoy, "request_mutations"), upstream))
      << "a visitor's copies go before ext_authz, or one the gate does not send gets through";
  EXPECT_TRUE(Includes(YamlList(envoy, "allowed_headers"),
                       RequestHeadersNeeded(core, gate::Family::kEnvoy)));
  EXPECT_EQ(YamlValue(envoy, "path_prefix"), gate::DefaultEndpoint(gate::Family::kEnvoy).path);
  EXPECT_EQ(YamlValue(envoy, "uri"), "http://" + server.listen[0]);
  EXPECT_GT(Duration(YamlValue(envoy, "timeout")), server.exchange_timeout);
  EXPECT_LT(Duration(YamlValue(envoy, "idle_timeout")), server.idle_timeout)
      << "Envoy must close an idle connection before the gate does";
  // The gate down gets what the gate itself gives when the daemon fails.
  EXPECT_EQ(YamlValue(envoy, "failure_mode_allow"),
            core.answer.failure.mode == gate::FailMode::kOpen ? "true" : "false");
  EXPECT_EQ(core.answer.failure.closed_status, 503);
  EXPECT_EQ(YamlValue(envoy, "status_on_error"), "{ code: ServiceUnavailable }");
  // nginx's and Caddy's fallbacks: the same policy, on one line each.
  const std::string policy = core.answer.failure.mode == gate::FailMode::kOpen ? "open" : "closed";
  EXPECT_NE(ReadSnippet("nginx-server.conf").find("set $chk_gate_down_policy " + policy + ";\n"),
            std::string::npos);
  EXPECT_NE(ReadSnippet("chk-gate.caddy").find("vars chk_gate_down_policy " + policy + "\n"),
            std::string::npos);

  // Caddy's copy_headers, and the visitor's copies dropped before forward_auth.
  const std::string caddy = ReadSnippet("chk-gate.caddy");
  std::set<std::string> copied;
  std::set<std::string> dropped;
  for (const std::string& line : Lines(caddy)) {
    std::istringstream words{std::string(Trim(line))};
    std::string first;
    words >> first;
    for (std::string w; words >> w;) {
      if (first == "copy_headers") copied.insert(Lower(w));
      if (first == "request_header" && w.starts_with("-")) dropped.insert(Lower(w.substr(1)));
    }
  }
  EXPECT_EQ(copied, upstream);
  EXPECT_TRUE(Includes(dropped, upstream));
}

// The "proxy_set_header NAME VALUE;" lines of the nginx block that opens
// with `opening`, up to its closing brace: lower-case name → value.
std::map<std::string, std::string> NginxSetHeaders(const std::string& text,
                                                   std::string_view opening) {
  std::map<std::string, std::string> out;
  int found = 0;
  int depth = 0;
  for (const std::string& line : Lines(text)) {
    const std::string_view t = Trim(line);
    if (depth == 0) {
      if (t == std::string(opening) + " {") {
        ++found;
        depth = 1;
      }
      continue;
    }
    depth += static_cast<int>(std::count(t.begin(), t.end(), '{'));
    depth -= static_cast<int>(std::count(t.begin(), t.end(), '}'));
    std::istringstream words{std::string(t)};
    std::string directive;
    std::string name;
    std::string value;
    words >> directive >> name >> value;
    if (directive == "proxy_set_header" && value.ends_with(";")) {
      out[Lower(name)] = value.substr(0, value.size() - 1);
    }
  }
  EXPECT_EQ(found, 1) << "\"" << opening << " {\" lines";
  return out;
}

std::set<std::string> Believed(const gate::Config& core, gate::Family family) {
  const gate::Endpoint endpoint = gate::DefaultEndpoint(family);  // the names point into it
  std::set<std::string> out;
  for (const std::string_view h : gate::BelievedHeaders(core.request, endpoint)) {
    out.insert(Lower(h));
  }
  return out;
}

// What the gate believes from a trusted proxy, each proxy must set itself:
// otherwise the visitor's own copy passes through the proxy and is believed.
TEST(GateSnippets, EachProxySetsEveryHeaderTheGateBelievesFromIt) {
  const gate::Config core = gate::DefaultConfig();

  // nginx passes the visitor's headers on to the check and to the verdict;
  // proxy_set_header replaces them, from nginx's own variables (a $http_
  // variable would be the visitor's header again).
  const std::set<std::string> nginx = Believed(core, gate::Family::kNginx);
  ASSERT_TRUE(nginx.contains("x-forwarded-host"));
  ASSERT_TRUE(nginx.contains(Lower(core.request.request_id_header)));
  const std::string server = ReadSnippet("nginx-server.conf");
  for (const char* location : {"location = /_chk", "location @chk"}) {
    SCOPED_TRACE(location);
    const std::map<std::string, std::string> set = NginxSetHeaders(server, location);
    for (const std::string& name : nginx) {
      const auto it = set.find(name);
      ASSERT_NE(it, set.end()) << "the visitor's " << name << " would be believed";
      EXPECT_TRUE(it->second.starts_with("$") && !it->second.starts_with("$http_"))
          << name << " " << it->second;
    }
    // nginx's default Host is the upstream block's name, the same for every site.
    EXPECT_EQ(set.count("host"), 1U);
  }

  // Caddy's forward_auth sets these over the visitor's (unless trusted_proxies
  // names the peer, which the snippet does not), Traefik's forwardAuth the
  // same after its entry point drops an untrusted peer's.
  const std::set<std::string> forwarded = {"x-forwarded-for", "x-forwarded-proto",
                                           "x-forwarded-host", "x-forwarded-uri",
                                           "x-forwarded-method"};
  const std::set<std::string> forward_auth = Believed(core, gate::Family::kForwardAuth);
  EXPECT_TRUE(Includes(forwarded, forward_auth));
  const std::string caddy = ReadSnippet("chk-gate.caddy");
  // The gate's fallback is a hop of Caddy's own, between forward_auth and the
  // gate: it believes its peer (forward_auth, on loopback) and no other, and
  // passes X-Forwarded-For on as it came.
  const std::size_t fallback = caddy.find("(chk_gate_fallback)");
  ASSERT_NE(fallback, std::string::npos);
  bool drops_underscores = false;
  bool hop_on_loopback = false;
  for (const std::string& line : Lines(caddy.substr(0, fallback))) {
    const std::string t(Trim(line));
    drops_underscores = drops_underscores || t == "request_header -*_*";
    EXPECT_FALSE(t.starts_with("trusted_proxies")) << t;
    for (const std::string& name : forward_auth) {
      EXPECT_FALSE(t.starts_with("header_up") && Lower(t).find(name) != std::string::npos) << t;
    }
  }
  for (const std::string& line : Lines(caddy.substr(fallback))) {
    const std::string t(Trim(line));
    hop_on_loopback = hop_on_loopback || t == "bind 127.0.0.1";
    if (t.starts_with("trusted_proxies")) {
      EXPECT_EQ(t, "trusted_proxies 127.0.0.1/32");
    }
    for (const std::string& name : forward_auth) {
      if (t.starts_with("header_up") && Lower(t).find(name) != std::string::npos) {
        EXPECT_EQ(t, "header_up X-Forwarded-For {http.request.header.X-Forwarded-For}");
      }
    }
  }
  EXPECT_TRUE(drops_underscores) << "a visitor's X_Chk_Real_IP must not reach a CGI-style back end";
  EXPECT_TRUE(hop_on_loopback) << "the fallback's hop must not take a visitor's connection";
  const std::set<std::string> traefik_asks =
      YamlList(ReadSnippet("traefik.yml"), "authRequestHeaders");
  for (const std::string& name : forward_auth) EXPECT_FALSE(traefik_asks.contains(name)) << name;

  // Envoy asks with only the headers of allowed_headers: each believed one
  // there must be Envoy's own at the edge (use_remote_address: it appends the
  // peer to x-forwarded-for and sets x-forwarded-proto); any other would be
  // the visitor's.
  const std::string envoy = ReadSnippet("envoy.yaml");
  EXPECT_EQ(YamlValue(envoy, "use_remote_address"), "true");
  for (const std::string& line : Lines(envoy)) {
    EXPECT_EQ(line.find("xff_num_trusted_hops"), std::string::npos)
        << "Envoy would keep a visitor's x-forwarded-proto";
  }
  const std::set<std::string> envoy_sets = {"x-forwarded-for", "x-forwarded-proto"};
  for (const std::string& name : YamlList(envoy, "allowed_headers")) {
    if (Believed(core, gate::Family::kEnvoy).contains(name)) {
      EXPECT_TRUE(envoy_sets.contains(name)) << "the visitor's " << name << " would be believed";
    }
  }
}

// Headers that frame an answer, which no proxy copies or needs to.
bool Framing(std::string_view name) {
  return strcasecmp(std::string(name).c_str(), "Content-Length") == 0 ||
         strcasecmp(std::string(name).c_str(), "Connection") == 0;
}

// Each verdict kind through each of the two proxies' requests as documented,
// under both fail modes: the status, the headers the proxy will copy (and
// that it copies every one the gate sets), the body relayed.
TEST_F(GateServer, EnvoyAndTraefikGetEachVerdictAsTheyNeedIt) {
  const std::string traefik = ReadSnippet("traefik.yml");
  const std::string envoy = ReadSnippet("envoy.yaml");
  struct Proxy {
    const char* name;
    gate::Family family;
    std::set<std::string> upstream;  // copied onto the request with an allow
    std::set<std::string> client;    // relayed otherwise; empty: every header
  };
  const Proxy proxies[] = {
      {"traefik", gate::Family::kForwardAuth, YamlList(traefik, "authResponseHeaders"), {}},
      {"envoy", gate::Family::kEnvoy, YamlList(envoy, "allowed_upstream_headers"),
       YamlList(envoy, "allowed_client_headers")},
  };
  // The visitor: PATCH https://shop.example/cart?id=1 from 198.51.100.7, with a
  // forged address on the left of its X-Forwarded-For (Envoy appends the peer).
  const char* methods[] = {"PATCH", "GET", "POST", "PUT", "DELETE", "OPTIONS"};
  auto request = [](gate::Family family, const std::string& method) {
    if (family == gate::Family::kEnvoy) {
      return method +
             " /envoy/cart?id=1 HTTP/1.1\r\nhost: shop.example\r\ncontent-length: 0\r\n"
             "x-forwarded-for: 203.0.113.9, 198.51.100.7\r\nx-forwarded-proto: https\r\n"
             "cookie: uid=u-1\r\nuser-agent: Mozilla/5.0 (X11)\r\naccept-language: en-GB\r\n"
             "x-envoy-expected-rq-timeout-ms: 1000\r\n\r\n";
    }
    return "GET /forward-auth HTTP/1.1\r\nHost: 127.0.0.1:8181\r\n"
           "User-Agent: Mozilla/5.0 (X11)\r\nAccept-Language: en-GB\r\nCookie: uid=u-1\r\n"
           "X-Forwarded-For: 198.51.100.7\r\nX-Forwarded-Host: shop.example\r\n"
           "X-Forwarded-Method: " +
           method +
           "\r\nX-Forwarded-Proto: https\r\nX-Forwarded-Uri: /cart?id=1\r\n"
           "Accept-Encoding: gzip\r\n\r\n";
  };
  struct Case {
    const char* name;
    std::function<void(StubScript&)> script;
    bool failure;                      // the failure policy's: 200 open, 503 closed
    int status;                        // when not a failure
    std::vector<std::string> headers;  // "Name: value" the answer carries
    const char* body;
  };
  const Case cases[] = {
      {"allow",
       [](StubScript& s) { s.reply.RealIp = "10.9.9.9"; },
       false,
       200,
       {"X-Chk-Real-IP: 10.9.9.9"},
       ""},
      {"deny",
       [](StubScript& s) {
         s.verdicts.default_action = static_cast<int32_t>(msg::Response_Action::DENY);
       },
       false,
       403,
       {"Cache-Control: no-store"},
       ""},
      {"not found",
       [](StubScript& s) {
         s.verdicts.default_action = static_cast<int32_t>(msg::Response_Action::NOTFOUND);
       },
       false,
       404,
       {},
       ""},
      {"splash page",
       [](StubScript& s) {
         s.verdicts.default_action = static_cast<int32_t>(msg::Response_Action::SPLASH);
         s.reply.Splashscreen = "<p>wait</p>";
       },
       false,
       403,
       {"Content-Type: text/html; charset=utf-8"},
       "<p>wait</p>"},
      {"captcha page",
       [](StubScript& s) {
         s.verdicts.default_action = static_cast<int32_t>(msg::Response_Action::CAPTCHA);
         s.reply.Captchapage = "<form>?</form>";
       },
       false,
       403,
       {"Content-Type: text/html; charset=utf-8"},
       "<form>?</form>"},
      {"redirect",
       [](StubScript& s) {
         s.verdicts.default_action = static_cast<int32_t>(msg::Response_Action::SPLASH);
         s.reply.Splashredirect = std::make_unique<msg::SplashRedirect>();
         s.reply.Splashredirect->Location = "https://shop.example/splash";
         s.reply.Splashredirect->Cookie = "chk=1; Path=/; HttpOnly";
       },
       false,
       302,
       {"Location: https://shop.example/splash", "Set-Cookie: chk=1; Path=/; HttpOnly"},
       ""},
      {"no answer",
       [](StubScript& s) { s.close_after = 0; },
       true,
       0,
       {"X-Chk-Fail-Open: no_answer"},
       ""},
      {"status FAIL",
       [](StubScript& s) { s.reply.Status = msg::Response_Status::FAIL; },
       true,
       0,
       {"X-Chk-Fail-Open: daemon_fail"},
       ""},
      {"unmapped action",
       [](StubScript& s) { s.verdicts.default_action = 99; },
       true,
       0,
       {"X-Chk-Fail-Open: unmapped_action"},
       ""},
  };
  for (const bool closed : {false, true}) {
    Start(StubScript{}, [&](ServerConfig& c) {
      if (closed) c.core.answer.failure.mode = gate::FailMode::kClosed;
      // The failure policy's own shape: the visitor denied above is not
      // remembered here (the refusal memory has its tests below).
      c.core.refusals.age = milliseconds(0);
    });
    std::size_t exchanges = 0;
    for (const Proxy& p : proxies) {
      HttpClient conn(Tcp());  // kept alive, as both proxies do
      for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const std::string method = methods[i % std::size(methods)];
        SCOPED_TRACE(std::string(p.name) + " " + method + " " + c.name +
                     (closed ? " (fail-closed)" : " (fail-open)"));
        StubScript script;
        c.script(script);
        stub_->SetScript(script);
        const auto a = conn.Send(request(p.family, method));
        ASSERT_TRUE(a);
        const bool allows = c.failure ? !closed : c.status == 200;
        if (c.failure) {
          EXPECT_EQ(a->status, closed ? 503 : 200);
        } else {
          EXPECT_EQ(a->status, c.status);
        }
        if (p.family == gate::Family::kEnvoy) {
          // Only 200 allows; a 5xx is Envoy's sign of a failing service, never a verdict's.
          EXPECT_EQ(a->status == 200, allows);
          EXPECT_EQ(a->status >= 500, c.failure && closed);
        } else {
          EXPECT_EQ(a->status >= 200 && a->status < 300, allows);
        }
        if (!c.failure || !closed) {
          for (const std::string& h : c.headers) {
            const std::size_t colon = h.find(':');
            EXPECT_EQ(a->Header(h.substr(0, colon)).value_or("(none)"), h.substr(colon + 2));
          }
        }
        if (allows) {
          EXPECT_EQ(a->body, "");
          EXPECT_EQ(a->Header("X-Chk-Fail-Open").has_value(), c.failure);
        } else {
          if (!c.failure) {
            EXPECT_EQ(a->body, c.body) << "relayed to the visitor";
          }
          EXPECT_FALSE(a->Header("X-Chk-Fail-Open"));
          EXPECT_FALSE(a->Header("X-Chk-Real-IP")) << "the upstream's, not the visitor's";
        }
        // Whatever the gate sets, the proxy passes on: nothing it means is lost.
        for (const auto& [name, value] : a->headers) {
          if (Framing(name)) continue;
          if (allows) {
            EXPECT_TRUE(p.upstream.contains(Lower(name))) << name << " is not copied upstream";
          } else if (!p.client.empty()) {
            EXPECT_TRUE(p.client.contains(Lower(name))) << name << " is not relayed";
          }
        }
        // What reached the daemon: the visitor as the proxy described it.
        ++exchanges;
        ASSERT_TRUE(stub_->WaitServed(exchanges, kPatient));
        const auto requests = stub_->DecodedRequests();
        ASSERT_EQ(requests.size(), exchanges);
        ASSERT_TRUE(requests.back());
        EXPECT_EQ(requests.back()->Ip, "198.51.100.7");
        EXPECT_EQ(requests.back()->Url, "/cart?id=1");
        EXPECT_EQ(requests.back()->Host, "shop.example");
        EXPECT_EQ(requests.back()->Uid, "u-1");
        EXPECT_EQ(requests.back()->Ua, "Mozilla/5.0 (X11)");
        EXPECT_EQ(requests.back()->Locale, "en-GB");
      }
    }
    server_->Stop();
    server_.reset();
    stub_.reset();
  }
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
  EXPECT_NE(lines[1].find(R"("address_from":"none","outcome":"fail_open","status":204,)"
                          R"("cause":"no_address")"),
            std::string::npos)
      << lines[1];
}

// The decision log's status is the one answered for the verdict: an allow's
// 204 or 200 as its family answers it, a refusal's to the visitor (at nginx,
// what the replay answers; at Envoy with overload, its 4xx).
TEST_F(GateServer, DecisionLogWritesTheStatusAnswered) {
  Start(Verdicts({{"10.0.0.2", msg::Response_Action::DENY}}),
        [&](ServerConfig& c) { c.decision_log = dir_.File("decisions.log"); });
  const std::pair<std::string, int> asks[] = {
      {"/auth", 204}, {"/forward-auth", 200}, {"/envoy/x", 200}};
  for (const auto& [target, status] : asks) {
    EXPECT_EQ(Ask(Get(target, {"X-Real-IP: 10.0.0.1", "X-Forwarded-For: 10.0.0.1"})).status, status)
        << target;
  }
  EXPECT_EQ(Ask(Get("/forward-auth", {"X-Forwarded-For: 10.0.0.2"})).status, 403);
  EXPECT_EQ(Ask(Get("/auth", {"X-Real-IP: 10.0.0.2", "X-Request-Id: d1"})).status, 401);
  std::ifstream in(dir_.File("decisions.log"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  const char* const want[] = {
      R"("outcome":"allow","status":204)", R"("outcome":"allow","status":200)",
      R"("outcome":"allow","status":200)", R"("outcome":"deny","status":403)",
      R"("outcome":"deny","status":403)"};
  ASSERT_EQ(lines.size(), std::size(want));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_NE(lines[i].find(want[i]), std::string::npos) << lines[i];
  }
}

// ---- The failure policy ----------------------------------------------------------

struct FailureCase {
  const char* name;
  std::function<void(StubScript&)> script;  // empty: no daemon at all
  const char* kind_label;                   // in chk_gate_exchange_failures_total; "" none
  const char* cause;                        // the marker's value and the cause label
};

// Every step × kind series is made at start, so that counting a failed
// exchange takes no lock: there, at 0, before any exchange.
TEST_F(GateServer, EveryExchangeFailureSeriesIsThereFromTheStart) {
  Start(Verdicts({{"10.0.0.2", msg::Response_Action::DENY}}));
  for (int step = 1; step <= static_cast<int>(client::Step::kCancel); ++step) {
    for (int kind = 1; kind <= static_cast<int>(client::Kind::kOther); ++kind) {
      const std::string s(client::StepName(static_cast<client::Step>(step)));
      const std::string k(client::KindName(static_cast<client::Kind>(kind)));
      EXPECT_EQ(
          Metric("chk_gate_exchange_failures_total", {"step=\"" + s + "\"", "kind=\"" + k + "\""}),
          0)
          << s << " " << k;
    }
  }
}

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

gate::Network ExemptNet(std::string_view text) {
  gate::Network net;
  EXPECT_FALSE(gate::ParseNetwork(text, &net)) << text;
  return net;
}

// An exempt visitor is let through in each family's allow shape, marked for
// the upstream, counted as its own outcome, and never asked; the trusted
// proxy (loopback here) being listed too exempts none of its other visitors.
TEST_F(GateServer, AnExemptVisitorIsLetThroughUnaskedAndOnlyThatVisitor) {
  Start(Verdicts({{"198.51.100.1", msg::Response_Action::DENY}}), [](ServerConfig& c) {
    c.core.request.exempt_networks = {ExemptNet("192.0.2.0/24"), ExemptNet("127.0.0.1")};
  });
  struct Case {
    const char* name;
    const char* target;
    const char* header;
    int status;
    const char* marker;  // X-Chk-Fail-Open; "" none
  };
  const Case cases[] = {
      {"nginx", "/auth", "X-Real-IP: 192.0.2.7", 204, "exempt"},
      {"forward_auth", "/forward-auth", "X-Forwarded-For: 192.0.2.7", 200, "exempt"},
      {"envoy", "/envoy/shop", "X-Forwarded-For: 192.0.2.7", 200, "exempt"},
      {"a listed proxy's visitor", "/forward-auth", "X-Forwarded-For: 198.51.100.1", 403, ""},
      {"a listed proxy without the header", "/forward-auth", "X-Other: 1", 200, "no_address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpAnswer a = Ask(Get(c.target, {c.header}));
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.Header("X-Chk-Fail-Open").value_or(""), c.marker);
  }
  // Nothing kept for the replay: a repeat ask (nginx's after an internal
  // redirect) is made exempt again, without an exchange either way.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Ask(Get("/auth", {"X-Real-IP: 192.0.2.7", "X-Request-Id: r-1"})).status, 204);
  }
  EXPECT_EQ(Metric("chk_gate_store_repeats_total"), 0);
  EXPECT_EQ(stub_->accepted(), 1u) << "only the listed proxy's visitor was asked";
  EXPECT_EQ(Metric("chk_gate_decisions_total", {"outcome=\"exempt\""}), 5);
  EXPECT_EQ(Metric("chk_gate_decisions_total", {"outcome=\"deny\""}), 1);
  EXPECT_EQ(Metric("chk_gate_exchange_failures_total"), 0);
}

// From a peer that is not trusted, an address header is the visitor's own
// text: a listed address in it exempts nobody; the peer's own address does.
TEST_F(GateServer, AForgedAddressFromAnUntrustedPeerIsNotExempt) {
  Start(StubScript{}, [](ServerConfig& c) {
    c.core.request.trust_loopback = false;
    c.core.request.trust_unix = false;
    c.core.request.exempt_networks = {ExemptNet("192.0.2.0/24")};
  });
  const HttpAnswer forged = Ask(Get("/forward-auth", {"X-Forwarded-For: 192.0.2.7"}));
  EXPECT_EQ(forged.status, 200);
  EXPECT_FALSE(forged.Header("X-Chk-Fail-Open")) << "the daemon's allow, not an exemption";
  EXPECT_EQ(stub_->accepted(), 1u);
  EXPECT_EQ(Metric("chk_gate_decisions_total", {"outcome=\"exempt\""}), 0);
  server_->Stop();
  server_.reset();
  Start(StubScript{}, [](ServerConfig& c) {
    c.core.request.trust_loopback = false;
    c.core.request.trust_unix = false;
    c.core.request.exempt_networks = {ExemptNet("127.0.0.1")};
  });
  const HttpAnswer own = Ask(Get("/forward-auth", {"X-Forwarded-For: 198.51.100.1"}));
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(own.Header("X-Chk-Fail-Open").value_or(""), "exempt");
  EXPECT_EQ(stub_->accepted(), 0u);
}

// Beyond the bound in flight the gate lacks its own resources: overload, never
// the failure policy, in each family's shape and in either fail mode, so that
// no proxy reads it as an allow (nor Envoy as the service failing).
TEST_F(GateServer, BeyondTheBoundInFlightTheRequestIsOverloadNeverThePolicy) {
  StubScript hung;
  hung.close_after = 0;
  hung.end = StubScript::End::kHold;
  for (const bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "fail-closed" : "fail-open");
    Start(hung, [&](ServerConfig& c) {
      c.max_in_flight = 1;
      c.exchange_timeout = milliseconds(120'000);
      if (closed) c.core.answer.failure.mode = gate::FailMode::kClosed;
    });
    HttpClient first(Tcp());
    first.Write(Get("/forward-auth", {"X-Forwarded-For: 192.0.2.1"}));
    ASSERT_TRUE(stub_->WaitAccepted(1, milliseconds(30'000)));
    struct Case {
      const char* name;
      std::string request;
      int status;
    };
    const Case cases[] = {
        {"forward_auth", Get("/forward-auth", {"X-Forwarded-For: 192.0.2.2"}), 503},
        {"envoy", Get("/envoy/cart", {"X-Forwarded-For: 192.0.2.2"}), 429},
        {"nginx", Get("/auth", {"X-Real-IP: 192.0.2.2", "X-Request-Id: r-1"}), 401},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const HttpAnswer a = Ask(c.request, Unix());
      EXPECT_EQ(a.status, c.status);
      EXPECT_FALSE(a.Header("X-Chk-Fail-Open"));
      EXPECT_EQ(a.Header("Cache-Control").value_or(""), c.status == 401 ? "" : "no-store");
    }
    // The nginx replay answers the overload status to the visitor.
    const HttpAnswer replay = Ask(Get("/verdict", {"X-Request-Id: r-1"}), Unix());
    EXPECT_EQ(replay.status, 503);
    EXPECT_EQ(stub_->accepted(), 1u) << "no exchange for an overloaded request";
    EXPECT_EQ(Metric("chk_gate_decisions_total", {"outcome=\"overload\""}), 3);
    EXPECT_EQ(Metric("chk_gate_overload_total", {"reason=\"in_flight\""}), 3);
    EXPECT_EQ(Metric("chk_gate_failures_total", {"cause=\"overload\""}), -1)
        << "overload is no failure of the daemon's";
    EXPECT_EQ(Metric("chk_gate_decisions_total",
                     {closed ? "outcome=\"fail_closed\"" : "outcome=\"fail_open\""}),
              0);
    stub_->Stop();  // ends the first exchange: a failure of the daemon's, the policy's
    auto a = first.Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, closed ? 503 : 200);
    server_->Stop();
    server_.reset();
    stub_.reset();
  }
}

// ---- The verdict cache and its stale verdicts --------------------------------

// The replay store's and the cache's clock, moved by the test: an entry
// expires at a step of the test's, never after a guessed wait.
class HandClock {
 public:
  std::function<milliseconds()> Fn() const {
    return [now = now_] { return milliseconds(now->load()); };
  }
  void Advance(milliseconds by) { now_->fetch_add(by.count()); }

 private:
  std::shared_ptr<std::atomic<int64_t>> now_ = std::make_shared<std::atomic<int64_t>>(1'000'000);
};

std::vector<int32_t> Actions(std::initializer_list<msg::Response_Action> list) {
  std::vector<int32_t> out;
  for (const msg::Response_Action a : list) out.push_back(static_cast<int32_t>(a));
  return out;
}

// A forward_auth ask for a visitor: address, uid cookie, captcha in the URL.
std::string Visitor(const std::string& ip, const std::string& uid = "",
                    const std::string& captcha = "", const std::string& host = "") {
  std::vector<std::string> h = {
      "X-Forwarded-For: " + ip,
      "X-Forwarded-Uri: /p" + (captcha.empty() ? "" : "?captcha=" + captcha)};
  if (!uid.empty()) h.push_back("Cookie: uid=" + uid);
  if (!host.empty()) h.push_back("X-Forwarded-Host: " + host);
  return Get("/forward-auth", h);
}

TEST_F(GateServer, CachedVerdictsAreAnsweredWithoutAskingTheDaemonUntilTheirTimeToLive) {
  HandClock clock;
  constexpr milliseconds kTtl{10'000};
  Start(Verdicts({{"10.0.0.2", msg::Response_Action::DENY}}), [&](ServerConfig& c) {
    c.core.cache.ttl = kTtl;
    c.core.cache.actions = Actions({msg::Response_Action::PASS, msg::Response_Action::DENY});
    c.store_clock = clock.Fn();
  });
  struct Step {
    const char* name;
    milliseconds advance;
    std::string request;
    bool asks;  // a daemon exchange, not the cache
    int status;
  };
  const Step steps[] = {
      {"first ask", {}, Visitor("10.0.0.1"), true, 200},
      {"the same visitor", {}, Visitor("10.0.0.1"), false, 200},
      {"another uid", {}, Visitor("10.0.0.1", "a"), true, 200},
      {"that uid again", {}, Visitor("10.0.0.1", "a"), false, 200},
      {"a captcha answer", {}, Visitor("10.0.0.1", "a", "x"), true, 200},
      {"another captcha answer", {}, Visitor("10.0.0.1", "a", "y"), true, 200},
      {"another address", {}, Visitor("10.0.0.3"), true, 200},
      {"another site (a daemon may rule per site)",
       {},
       Visitor("10.0.0.3", "", "", "b.test"),
       true,
       200},
      {"that site again", {}, Visitor("10.0.0.3", "", "", "b.test"), false, 200},
      {"a deny", {}, Visitor("10.0.0.2"), true, 403},
      {"the deny again", {}, Visitor("10.0.0.2"), false, 403},
      {"just before the time to live", kTtl - milliseconds(1), Visitor("10.0.0.1"), false, 200},
      {"at the time to live", milliseconds(1), Visitor("10.0.0.1"), true, 200},
      {"asked anew, kept anew", {}, Visitor("10.0.0.1"), false, 200},
  };
  std::size_t asked = 0;
  int hits = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    clock.Advance(s.advance);
    const HttpAnswer a = Ask(s.request);
    EXPECT_EQ(a.status, s.status);
    EXPECT_FALSE(a.Header("X-Chk-Fail-Open"));
    // The gate answers once its exchange is over: the stub has accepted it by now.
    if (s.asks) ++asked;
    if (!s.asks) ++hits;
    EXPECT_EQ(stub_->accepted(), asked);
  }
  EXPECT_EQ(Metric("chk_gate_cache_hits_total"), hits);
  EXPECT_EQ(Metric("chk_gate_cache_misses_total"), static_cast<double>(asked));
  // The last keep dropped every entry past the time to live: one is left.
  EXPECT_EQ(Metric("chk_gate_cache_entries"), 1);
  EXPECT_GT(Metric("chk_gate_cache_bytes"), 0);
  EXPECT_EQ(Metric("chk_gate_cache_evictions_total"), 0);
  EXPECT_EQ(Metric("chk_gate_decisions_total", {"outcome=\"deny\""}), 2) << "a hit is a decision";
}

TEST_F(GateServer, VerdictsWithACookiePageOrRedirectAreNeverCached) {
  HandClock clock;
  struct Case {
    const char* name;
    std::function<void(StubScript&)> script;
    int status;
  };
  const Case cases[] = {
      {"redirect with its cookie",
       [](StubScript& s) {
         s.verdicts.default_action = static_cast<int32_t>(msg::Response_Action::DENY);
         s.reply.Splashredirect = std::make_unique<msg::SplashRedirect>();
         s.reply.Splashredirect->Location = "https://shop.example/splash";
         s.reply.Splashredirect->Cookie = "chk=1";
       },
       302},
      {"redirect without a cookie",
       [](StubScript& s) {
         s.verdicts.default_action = static_cast<int32_t>(msg::Response_Action::DENY);
         s.reply.Splashredirect = std::make_unique<msg::SplashRedirect>();
         s.reply.Splashredirect->Location = "https://shop.example/splash";
       },
       302},
      {"page",
       [](StubScript& s) {
         s.verdicts.default_action = static_cast<int32_t>(msg::Response_Action::SPLASH);
         s.reply.Splashscreen = "<p>wait</p>";
       },
       403},
      {"deny with a cookie among its headers",
       [](StubScript& s) {
         s.verdicts.default_action = static_cast<int32_t>(msg::Response_Action::DENY);
         s.reply.Header.push_back({"Set-Cookie", "seen=1"});
       },
       403},
      {"allow with a cookie for the upstream",
       [](StubScript& s) {
         s.reply.Header.push_back({"Set-Cookie", "seen=1"});
       },
       200},
      {"an action not listed",
       [](StubScript& s) {
         s.verdicts.default_action = static_cast<int32_t>(msg::Response_Action::NOTFOUND);
       },
       404},
  };
  Start(StubScript{}, [&](ServerConfig& c) {
    c.core.cache.ttl = milliseconds(60'000);
    c.core.cache.actions = Actions(
        {msg::Response_Action::PASS, msg::Response_Action::DENY, msg::Response_Action::SPLASH});
    c.core.answer.daemon_headers = {{"Set-Cookie", ""}};
    c.store_clock = clock.Fn();
  });
  std::size_t asked = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StubScript script;
    c.script(script);
    stub_->SetScript(script);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(Ask(Visitor("10.0.0.7")).status, c.status);
      EXPECT_EQ(stub_->accepted(), ++asked) << "ask " << i << " went to the daemon";
    }
  }
  // The same configuration does cache a plain allow.
  stub_->SetScript(StubScript{});
  EXPECT_EQ(Ask(Visitor("10.0.0.8")).status, 200);
  EXPECT_EQ(Ask(Visitor("10.0.0.8")).status, 200);
  EXPECT_EQ(stub_->accepted(), asked + 1);
}

TEST_F(GateServer, WhileTheDaemonFailsTheLastGoodVerdictStandsInUntilItsAge) {
  HandClock clock;
  constexpr milliseconds kStale{30'000};
  for (const bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "fail-closed" : "fail-open");
    Start(Verdicts({{"10.0.0.2", msg::Response_Action::DENY}}), [&](ServerConfig& c) {
      c.core.cache.ttl = milliseconds(1'000);
      c.core.cache.stale_age = kStale;
      c.core.cache.actions = Actions({msg::Response_Action::PASS, msg::Response_Action::DENY});
      c.store_clock = clock.Fn();
      if (closed) c.core.answer.failure.mode = gate::FailMode::kClosed;
      c.core.refusals.age = milliseconds(0);  // the cache alone (the memory goes first)
    });
    const int policy = closed ? 503 : 200;
    EXPECT_EQ(Ask(Visitor("10.0.0.2")).status, 403);
    EXPECT_EQ(Ask(Visitor("10.0.0.1")).status, 200);
    StubScript silent;
    silent.close_after = 0;  // the daemon closes without answering
    stub_->SetScript(silent);
    clock.Advance(milliseconds(1'000));  // past the time to live: asked again

    struct Step {
      const char* name;
      milliseconds advance;
      std::string ip;
      int status;
      bool stale;
    };
    const Step steps[] = {
        {"the deny stands in", {}, "10.0.0.2", 403, true},
        {"the allow stands in", {}, "10.0.0.1", 200, true},
        {"no good verdict for this one", {}, "10.0.0.3", policy, false},
        {"just before the age", kStale - milliseconds(1'001), "10.0.0.2", 403, true},
        {"at the age", milliseconds(1), "10.0.0.2", policy, false},
    };
    int stale = 0;
    int failures = 0;
    for (const Step& s : steps) {
      SCOPED_TRACE(s.name);
      clock.Advance(s.advance);
      const HttpAnswer a = Ask(Visitor(s.ip));
      EXPECT_EQ(a.status, s.status);
      EXPECT_EQ(a.Header("X-Chk-Fail-Open").has_value(), !s.stale && !closed);
      stale += s.stale ? 1 : 0;
      ++failures;  // each asked, each failed: counted whether or not a verdict stood in
    }
    EXPECT_EQ(stub_->accepted(), 2 + std::size(steps));
    EXPECT_EQ(Metric("chk_gate_cache_stale_total"), stale);
    EXPECT_EQ(Metric("chk_gate_failures_total", {"cause=\"no_answer\""}), failures);
    server_->Stop();
    server_.reset();
    stub_.reset();
  }
}

// Beyond the bound no exchange is made: the last good verdict stands in, else
// the overload status, and the overload is counted either way.
TEST_F(GateServer, BeyondTheBoundInFlightAStaleVerdictStandsIn) {
  HandClock clock;
  Start(Verdicts({{"10.0.0.2", msg::Response_Action::DENY}}), [&](ServerConfig& c) {
    c.max_in_flight = 1;
    c.exchange_timeout = milliseconds(120'000);
    c.core.cache.stale_age = milliseconds(30'000);
    c.core.cache.actions = Actions({msg::Response_Action::DENY});
    c.core.answer.failure.mode = gate::FailMode::kClosed;
    c.store_clock = clock.Fn();
  });
  EXPECT_EQ(Ask(Visitor("10.0.0.2")).status, 403);
  StubScript slow;
  slow.delay = milliseconds(60'000);
  stub_->SetScript(slow);
  HttpClient first(Tcp());
  first.Write(Visitor("10.0.0.1"));
  ASSERT_TRUE(stub_->WaitAccepted(2, milliseconds(30'000)));
  EXPECT_EQ(Ask(Visitor("10.0.0.2")).status, 403) << "the stale deny, not the policy";
  EXPECT_EQ(Ask(Visitor("10.0.0.3")).status, 503) << "nothing good to stand in";
  EXPECT_EQ(stub_->accepted(), 2u);
  EXPECT_EQ(Metric("chk_gate_overload_total", {"reason=\"in_flight\""}), 2);
  EXPECT_EQ(Metric("chk_gate_cache_stale_total"), 1);
  stub_->Stop();  // ends the first exchange
  auto a = first.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 503);
}

// Visitors at once over several loops, which share the handler, the replay
// store, the cache and the counters: each answer is its own visitor's. Sized
// by count, small enough for the ThreadSanitizer run, where it matters most.
TEST_F(GateServer, VisitorsAtOnceOverSeveralLoopsEachGetTheirOwnVerdict) {
  StubScript script = Verdicts(
      {{"10.0.1.1", msg::Response_Action::DENY}, {"10.0.1.2", msg::Response_Action::NOTFOUND}});
  Start(script, [](ServerConfig& c) {
    c.threads = 4;
    c.core.cache.ttl = milliseconds(60'000);
    c.core.cache.actions = Actions({msg::Response_Action::PASS, msg::Response_Action::DENY});
  });
  constexpr int kClients = 4;
  constexpr int kRounds = 30;
  const char* ips[] = {"10.0.1.0", "10.0.1.1", "10.0.1.2"};
  const int forward_auth[] = {200, 403, 404};
  const int replay[] = {500, 403, 404};  // nginx: an allow has nothing to replay
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      HttpClient c(t % 2 == 0 ? Tcp() : Unix());
      for (int i = 0; i < kRounds; ++i) {
        const int v = (t + i) % 3;
        const std::string ip = ips[v];
        auto fa = c.Send(Visitor(ip));
        if (!fa || fa->status != forward_auth[v]) ++wrong;
        const std::string id = "r-" + std::to_string(t) + "-" + std::to_string(i);
        auto ask = c.Send(Get("/auth", {"X-Real-IP: " + ip, "X-Request-Id: " + id}));
        if (!ask || ask->status != (v == 0 ? 204 : 401)) ++wrong;
        if (v == 0) continue;
        auto r = c.Send(Get("/verdict", {"X-Request-Id: " + id}));
        if (!r || r->status != replay[v]) ++wrong;
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(Metric("chk_gate_requests_total", {"family=\"forward_auth\""}), kClients * kRounds);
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
  // A trusted proxy's kept connection makes room only for another trusted
  // peer's; the Unix socket's peers are not trusted here.
  Start(StubScript{}, [](ServerConfig& c) {
    c.max_connections = 1;
    c.core.request.trust_unix = false;
  });
  HttpClient first(Tcp());
  ASSERT_TRUE(first.Send(Get("/forward-auth", {"X-Forwarded-For: 192.0.2.1"})));
  HttpClient second(Unix());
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

// A daemon's action numbers are its to choose: with unknown actions acted on,
// every number a label of its own would grow /metrics and the registry without
// end. Named actions and the numbers the table lists keep their labels; any
// other number is "other".
TEST_F(GateServer, ActionLabelsAreBoundedWhateverTheDaemonSends) {
  StubScript script;
  for (int i = 0; i < 5; ++i) script.verdicts.actions["192.0.2." + std::to_string(i)] = 1000 + i;
  script.verdicts.actions["192.0.2.9"] = 4000;
  script.verdicts.actions["192.0.2.10"] = static_cast<int32_t>(msg::Response_Action::DENY);
  Start(script, [](ServerConfig& c) {
    c.core.answer.actions.unknown = {gate::Behaviour::kDeny, 451, gate::PageSource::kSplashscreen,
                                     true};
    c.core.answer.actions.Set(4000,
                              {gate::Behaviour::kDeny, 429, gate::PageSource::kSplashscreen, true});
  });
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Ask(Get("/forward-auth", {"X-Forwarded-For: 192.0.2." + std::to_string(i)})).status,
              451);
  }
  EXPECT_EQ(Ask(Get("/forward-auth", {"X-Forwarded-For: 192.0.2.9"})).status, 429);
  EXPECT_EQ(Ask(Get("/forward-auth", {"X-Forwarded-For: 192.0.2.10"})).status, 403);
  EXPECT_EQ(Metric("chk_gate_actions_total", {"action=\"other\""}), 5);
  EXPECT_EQ(Metric("chk_gate_actions_total", {"action=\"4000\""}), 1);
  EXPECT_EQ(Metric("chk_gate_actions_total", {"action=\"DENY\""}), 1);
  EXPECT_EQ(Metric("chk_gate_actions_total", {"action=\"1000\""}), -1) << "a series per number";
}

// ---- Overload and the refusal memory ---------------------------------------------

// Envoy's ask as its ext_authz HTTP service documents it (as in the table
// above): the visitor's method and path under the prefix, Envoy's peer appended.
std::string EnvoyAsk(const std::string& method, const std::string& ip) {
  return method +
         " /envoy/cart?id=1 HTTP/1.1\r\nhost: shop.example\r\ncontent-length: 0\r\n"
         "x-forwarded-for: 203.0.113.9, " +
         ip +
         "\r\nx-forwarded-proto: https\r\ncookie: uid=u-1\r\n"
         "user-agent: Mozilla/5.0 (X11)\r\naccept-language: en-GB\r\n"
         "x-envoy-expected-rq-timeout-ms: 1000\r\n\r\n";
}

StubScript Hung() {
  StubScript s;
  s.close_after = 0;
  s.end = StubScript::End::kHold;
  return s;
}

// A visitor that the daemon denied, under overload, through Envoy: never a 2xx
// and never a 5xx (which failure_mode_allow would let through), but 429, in
// either fail mode; a stale cached deny, where there is one, stands in.
TEST_F(GateServer, EnvoyNeverLetsADeniedVisitorInUnderOverload) {
  for (const bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "fail-closed" : "fail-open");
    Start(Verdicts({{"198.51.100.7", msg::Response_Action::DENY}}), [&](ServerConfig& c) {
      c.max_in_flight = 1;
      c.exchange_timeout = milliseconds(120'000);
      if (closed) c.core.answer.failure.mode = gate::FailMode::kClosed;
    });
    for (const char* method : {"GET", "POST"}) {
      EXPECT_EQ(Ask(EnvoyAsk(method, "198.51.100.7")).status, 403);
    }
    stub_->SetScript(Hung());
    HttpClient first(Tcp());
    first.Write(EnvoyAsk("GET", "198.51.100.8"));
    ASSERT_TRUE(stub_->WaitAccepted(3, milliseconds(30'000)));
    for (const char* method : {"PATCH", "GET", "POST", "PUT", "DELETE", "OPTIONS"}) {
      SCOPED_TRACE(method);
      const HttpAnswer a = Ask(EnvoyAsk(method, "198.51.100.7"));
      EXPECT_EQ(a.status, 429);
      EXPECT_FALSE(a.Header("X-Chk-Fail-Open"));
    }
    EXPECT_EQ(stub_->accepted(), 3u);
    EXPECT_EQ(Metric("chk_gate_overload_total", {"reason=\"in_flight\""}), 6);
    stub_->Stop();
    ASSERT_TRUE(first.Read());
    server_->Stop();
    server_.reset();
    stub_.reset();
  }
}

// A daemon that refused an address and then hangs: that address keeps its
// refusal's status, in every family and either fail mode; another address gets
// the failure policy; an allow of the daemon's ends the memory of it.
TEST_F(GateServer, ADaemonThatHangsLetsNoRememberedRefusalIn) {
  for (const bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "fail-closed" : "fail-open");
    StubScript refusing = Verdicts(
        {{"10.0.0.2", msg::Response_Action::DENY}, {"10.0.0.4", msg::Response_Action::SPLASH}});
    refusing.reply.Splashscreen = "<p>wait</p>";
    Start(std::move(refusing), [&](ServerConfig& c) {
      c.exchange_timeout = milliseconds(20);  // the daemon below never answers
      c.core.answer.actions.Set(
          static_cast<int32_t>(msg::Response_Action::SPLASH),
          {gate::Behaviour::kPage, 429, gate::PageSource::kSplashscreen, true});
      if (closed) c.core.answer.failure.mode = gate::FailMode::kClosed;
    });
    const int policy = closed ? 503 : 200;
    EXPECT_EQ(Ask(Visitor("10.0.0.2")).status, 403);
    EXPECT_EQ(Ask(Visitor("10.0.0.4")).status, 429);
    EXPECT_EQ(Ask(Visitor("10.0.0.3")).status, 200);
    EXPECT_EQ(Metric("chk_gate_refusals_entries"), 2);
    stub_->SetScript(Hung());
    struct Case {
      const char* name;
      std::string request;
      int status;
      std::string body;
    };
    const Case cases[] = {
        {"forward_auth deny", Visitor("10.0.0.2"), 403, ""},
        {"forward_auth page: its status, not its page", Visitor("10.0.0.4"), 429, ""},
        {"envoy", EnvoyAsk("GET", "10.0.0.2"), 403, ""},
        {"nginx", Get("/auth", {"X-Real-IP: 10.0.0.2", "X-Request-Id: r-2"}), 401, ""},
        {"another address", Visitor("10.0.0.3"), policy, ""},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const HttpAnswer a = Ask(c.request);
      EXPECT_EQ(a.status, c.status);
      EXPECT_EQ(a.body, c.body);
      EXPECT_FALSE(a.Header("Content-Type").has_value() && c.status != policy);
    }
    EXPECT_EQ(Ask(Get("/verdict", {"X-Request-Id: r-2"})).status, 403);
    EXPECT_EQ(Metric("chk_gate_refusals_remembered_total"), 4);
    EXPECT_EQ(Metric("chk_gate_exchange_failures_total", {"kind=\"timeout\""}), 5)
        << "each failure counted, whatever answered it";

    stub_->SetScript(StubScript{});  // the daemon lets 10.0.0.2 in again
    EXPECT_EQ(Ask(Visitor("10.0.0.2")).status, 200);
    EXPECT_EQ(Metric("chk_gate_refusals_entries"), 1);
    stub_->SetScript(Hung());
    EXPECT_EQ(Ask(Visitor("10.0.0.2")).status, policy);
    EXPECT_EQ(Ask(Visitor("10.0.0.4")).status, 429);
    server_->Stop();
    server_.reset();
    stub_.reset();
  }
}

// The memory goes before a stale cached verdict: an allow that was cached
// before the daemon refused the address (a deny it does not cache) must not
// stand in once the daemon fails. Full, the oldest refusal goes, counted.
TEST_F(GateServer, ARememberedRefusalGoesBeforeAStaleAllowAndTheOldestGoesFirst) {
  HandClock clock;
  Start(StubScript{}, [&](ServerConfig& c) {
    c.exchange_timeout = milliseconds(20);
    c.core.cache.stale_age = milliseconds(60'000);
    c.core.cache.actions = Actions({msg::Response_Action::PASS});
    c.core.refusals.max_bytes = 2 * gate::RefusalMemory::Cost("10.0.0.1");
    c.store_clock = clock.Fn();
  });
  EXPECT_EQ(Ask(Visitor("10.0.0.1")).status, 200);
  stub_->SetScript(Verdicts({{"10.0.0.1", msg::Response_Action::DENY},
                             {"10.0.0.2", msg::Response_Action::DENY},
                             {"10.0.0.3", msg::Response_Action::DENY}}));
  EXPECT_EQ(Ask(Visitor("10.0.0.1")).status, 403);
  stub_->SetScript(Hung());
  EXPECT_EQ(Ask(Visitor("10.0.0.1")).status, 403) << "the refusal, not the stale allow";
  EXPECT_EQ(Metric("chk_gate_cache_stale_total"), 0);
  stub_->SetScript(Verdicts(
      {{"10.0.0.2", msg::Response_Action::DENY}, {"10.0.0.3", msg::Response_Action::DENY}}));
  EXPECT_EQ(Ask(Visitor("10.0.0.2")).status, 403);
  EXPECT_EQ(Ask(Visitor("10.0.0.3")).status, 403);
  EXPECT_EQ(Metric("chk_gate_refusals_evictions_total"), 1);
  EXPECT_EQ(Metric("chk_gate_refusals_entries"), 2);
  stub_->SetScript(Hung());
  const HttpAnswer a = Ask(Visitor("10.0.0.1"));
  EXPECT_EQ(a.status, 200) << "forgotten: the stale allow stands in again";
  EXPECT_FALSE(a.Header("X-Chk-Fail-Open"));
  EXPECT_EQ(Ask(Visitor("10.0.0.3")).status, 403);
}

// A denied visitor floods the gate while the daemon slows past the exchange
// timeout: not one answer of the flood lets it in, in either fail mode.
TEST_F(GateServer, ADeniedVisitorsFloodGetsNo2xxWhileTheDaemonSlowsDown) {
  for (const bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "fail-closed" : "fail-open");
    Start(Verdicts({{"10.0.0.2", msg::Response_Action::DENY}}), [&](ServerConfig& c) {
      c.exchange_timeout = milliseconds(20);
      c.max_in_flight = 4;
      if (closed) c.core.answer.failure.mode = gate::FailMode::kClosed;
    });
    EXPECT_EQ(Ask(Visitor("10.0.0.2")).status, 403);
    StubScript slow = Verdicts({{"10.0.0.2", msg::Response_Action::DENY}});
    slow.delay = milliseconds(60'000);  // answers long after every timeout
    stub_->SetScript(std::move(slow));
    std::atomic<int> allowed{0}, refused{0};
    std::vector<std::thread> floods;
    for (int t = 0; t < 8; ++t) {
      floods.emplace_back([&] {
        HttpClient conn(Tcp());
        for (int i = 0; i < 25; ++i) {
          const auto a = conn.Send(Visitor("10.0.0.2"));
          if (!a) return;
          (a->status >= 200 && a->status < 300 ? allowed : refused).fetch_add(1);
        }
      });
    }
    for (std::thread& t : floods) t.join();
    EXPECT_EQ(allowed.load(), 0);
    EXPECT_EQ(refused.load(), 200);
    server_->Stop();
    server_.reset();
    stub_.reset();
  }
}

// The handler alone, as the server calls it when it cannot afford a request:
// with a reason, no exchange; each family's overload answer, the nginx replay
// of it, a 404 for a path no endpoint serves, and the counters by reason.
TEST(GateHandler, AnOverloadReasonStartsNoExchangeAndAnswersPerFamily) {
  const std::pair<gate::OverloadReason, const char*> reasons[] = {
      {gate::OverloadReason::kInFlight, "in_flight"},
      {gate::OverloadReason::kRequestBytes, "request_bytes"},
      {gate::OverloadReason::kNoConnection, "no_connection"},
      {gate::OverloadReason::kNoMemory, "no_memory"},
  };
  for (const bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "fail-closed" : "fail-open");
    ServerConfig config;
    if (closed) config.core.answer.failure.mode = gate::FailMode::kClosed;
    config.decision_log = "";
    gatesrv::Metrics metrics(config.core.endpoints, config.core.answer.actions);
    gatesrv::Handler handler(config, &metrics);
    const gate::Peer loopback{gate::PeerKind::kInet, "127.0.0.1"};
    auto begin = [&](gatesrv::ListenerKind listener, std::string_view target,
                     const std::vector<gate::Field>& fields, gate::OverloadReason reason) {
      gatesrv::Call call;
      gatesrv::Reply reply;
      const gate::HttpRequest request{"GET", target, fields, loopback};
      EXPECT_FALSE(handler.Begin(listener, request, &call, &reply, reason)) << "no exchange";
      return reply;
    };
    int n = 0;
    for (const auto& [reason, name] : reasons) {
      SCOPED_TRACE(name);
      const std::string id = "id-" + std::to_string(n++);
      struct Case {
        const char* family;
        std::string_view target;
        std::vector<gate::Field> fields;
        int status;
      };
      const Case cases[] = {
          {"forward_auth", "/forward-auth", {{"X-Forwarded-For", "192.0.2.1"}}, 503},
          {"envoy", "/envoy/cart", {{"X-Forwarded-For", "192.0.2.1"}}, 429},
          {"nginx", "/auth", {{"X-Real-IP", "192.0.2.1"}, {"X-Request-Id", id}}, 401},
          {"nginx replay", "/verdict", {{"X-Request-Id", id}}, 503},
          {"no endpoint", "/elsewhere", {}, 404},
      };
      for (const Case& c : cases) {
        SCOPED_TRACE(c.family);
        const gatesrv::Reply reply =
            begin(gatesrv::ListenerKind::kVerdict, c.target, c.fields, reason);
        EXPECT_EQ(reply.status, c.status);
        for (const gate::HttpHeader& h : reply.headers) EXPECT_NE(h.name, "X-Chk-Fail-Open");
      }
      EXPECT_EQ(begin(gatesrv::ListenerKind::kOps, "/readyz", {}, reason).status, 503);
      EXPECT_EQ(begin(gatesrv::ListenerKind::kOps, "/livez", {}, reason).status, 200);
      const std::string text = metrics.Text();
      EXPECT_NE(text.find(std::string("chk_gate_overload_total{reason=\"") + name + "\"} 3"),
                std::string::npos)
          << text;
    }
    const std::string text = metrics.Text();
    EXPECT_NE(text.find("chk_gate_decisions_total{outcome=\"overload\"} 12"), std::string::npos);
    EXPECT_NE(text.find(closed ? "chk_gate_decisions_total{outcome=\"fail_closed\"} 0"
                               : "chk_gate_decisions_total{outcome=\"fail_open\"} 0"),
              std::string::npos);
  }
}

// The decision log's words for overload and for a remembered refusal.
TEST_F(GateServer, DecisionLogNamesOverloadAndARememberedRefusal) {
  Start(Verdicts({{"10.0.0.2", msg::Response_Action::DENY}}), [&](ServerConfig& c) {
    c.decision_log = dir_.File("decisions.log");
    c.exchange_timeout = milliseconds(20);
    c.max_in_flight = 1;
  });
  EXPECT_EQ(Ask(Visitor("10.0.0.2")).status, 403);
  stub_->SetScript(Hung());
  EXPECT_EQ(Ask(Visitor("10.0.0.2")).status, 403);
  std::ifstream in(dir_.File("decisions.log"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find(R"("outcome":"deny","status":403,"cause":"exchange","remembered":true,)"
                          R"("step":"read","kind":"timeout")"),
            std::string::npos)
      << lines[1];
  server_->Stop();
  server_.reset();
  // Overload, through a server whose one slot in flight is taken.
  Start(Hung(), [&](ServerConfig& c) {
    c.decision_log = dir_.File("overload.log");
    c.exchange_timeout = milliseconds(120'000);
    c.max_in_flight = 1;
  });
  HttpClient first(Tcp());
  first.Write(Visitor("10.0.0.8"));
  ASSERT_TRUE(stub_->WaitAccepted(1, milliseconds(30'000)));
  EXPECT_EQ(Ask(Visitor("10.0.0.9")).status, 503);
  std::ifstream in2(dir_.File("overload.log"));
  std::string line;
  ASSERT_TRUE(std::getline(in2, line));
  EXPECT_NE(line.find(R"("ip":"10.0.0.9","address_from":"header","outcome":"overload",)"
                      R"("status":503,"cause":"overload","overload":"in_flight")"),
            std::string::npos)
      << line;
  stub_->Stop();
  ASSERT_TRUE(first.Read());
}

}  // namespace
