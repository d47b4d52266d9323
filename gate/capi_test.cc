// The C interface of the decision core, against the stub daemon: what each
// answer and failure becomes, what reaches the daemon, and the configuration's
// keys. The mappings themselves are tested in request_test and answer_test;
// these cases show that the C edge carries them whole.
#include <chk/gate.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/testing/open_file.h"
#include "internal/testing/stub_daemon.h"

namespace {

using testing_util::StubDaemon;
using testing_util::StubScript;

std::string Str(chk_text t) { return std::string(t.ptr, t.len); }

struct ConfigFree {
  void operator()(chk_gate_config* c) const { chk_gate_config_free(c); }
};
struct CheckFree {
  void operator()(chk_gate_check* c) const { chk_gate_check_free(c); }
};
using Config = std::unique_ptr<chk_gate_config, ConfigFree>;
using Check = std::unique_ptr<chk_gate_check, CheckFree>;

int SetKey(chk_gate_config* c, std::string_view k, std::string_view v) {
  return chk_gate_config_set(c, k.data(), k.size(), v.data(), v.size());
}

// A checked configuration: the daemon at `socket`, then `keys` in order.
Config MakeConfig(const std::string& socket,
                  std::vector<std::pair<std::string, std::string>> keys = {}) {
  Config c(chk_gate_config_new());
  EXPECT_EQ(SetKey(c.get(), "socket", socket), CHK_OK);
  for (const auto& [k, v] : keys) {
    EXPECT_EQ(SetKey(c.get(), k, v), CHK_OK) << k << " " << Str(chk_gate_config_error(c.get()));
  }
  EXPECT_EQ(chk_gate_config_check(c.get()), CHK_OK) << Str(chk_gate_config_error(c.get()));
  return c;
}

struct Header {
  std::string name, value;
};

struct Visitor {
  std::string peer = "198.51.100.7";
  int peer_kind = CHK_GATE_PEER_INET;
  std::string target = "/page?captcha=c1";
  std::vector<Header> fields;
};

// Runs one check to its verdict, waiting with poll() as a host's loop would.
void RunCheck(chk_gate_check* c, const chk_gate_config* cfg, const Visitor& v) {
  ASSERT_EQ(chk_gate_check_set_target(c, v.target.data(), v.target.size()), CHK_OK);
  ASSERT_EQ(chk_gate_check_set_peer(c, v.peer_kind, v.peer.data(), v.peer.size()), CHK_OK);
  for (const Header& h : v.fields) {
    ASSERT_EQ(
        chk_gate_check_add_field(c, h.name.data(), h.name.size(), h.value.data(), h.value.size()),
        CHK_OK);
  }
  int rc = chk_gate_check_start(c, cfg);
  while (rc == CHK_PENDING) {
    pollfd p{chk_gate_check_fd(c), static_cast<short>(chk_gate_check_events(c)), 0};
    ASSERT_GE(p.fd, 0);
    poll(&p, 1, static_cast<int>(chk_gate_check_timeout_ms(c)));
    rc = chk_gate_check_advance(c);
  }
  ASSERT_EQ(rc, CHK_GATE_DONE);
  EXPECT_EQ(chk_gate_check_fd(c), -1);
}

std::vector<Header> Headers(const chk_gate_check* c) {
  std::vector<Header> out;
  for (size_t i = 0; i < chk_gate_check_header_count(c); ++i) {
    out.push_back({Str(chk_gate_check_header_name(c, i)), Str(chk_gate_check_header_value(c, i))});
  }
  return out;
}

std::string HeaderOf(const chk_gate_check* c, std::string_view name) {
  for (const Header& h : Headers(c)) {
    if (h.name == name) return h.value;
  }
  return "<none>";
}

// Every kind of answer, through a daemon that gives it.
TEST(GateCheck, EachAnswerBecomesItsVerdict) {
  struct Case {
    const char* name;
    StubScript script;
    std::vector<std::pair<std::string, std::string>> keys;
    int outcome;
    int status;
    std::string action, failure, body;
    std::vector<std::pair<std::string, std::string>> want_headers;  // name, value
  };
  auto with = [](auto f) {
    StubScript s;
    f(s);
    return s;
  };
  std::vector<Case> cases = {
      {"pass, realIp to the upstream",
       with([](StubScript& s) { s.reply.RealIp = "203.0.113.9"; }),
       {},
       CHK_GATE_ALLOW,
       0,
       "PASS",
       "",
       "",
       {{"X-Chk-Real-IP", "203.0.113.9"}}},
      {"deny",
       with([](StubScript& s) { s.verdicts.default_action = 2; }),
       {},
       CHK_GATE_DENY,
       403,
       "DENY",
       "",
       "",
       {{"Cache-Control", "no-store"}}},
      {"splash page with its type",
       with([](StubScript& s) {
         s.verdicts.default_action = 1;
         s.reply.Splashscreen = "<h1>wait</h1>";
       }),
       {{"page_content_type", "text/html"}},
       CHK_GATE_PAGE,
       403,
       "SPLASH",
       "",
       "<h1>wait</h1>",
       {{"Content-Type", "text/html"}}},
      {"captcha page under an operator's rule",
       with([](StubScript& s) {
         s.verdicts.default_action = 7;
         s.reply.Captchapage = "solve";
       }),
       {{"action", "CAPTCHA page 429"}},
       CHK_GATE_PAGE,
       429,
       "CAPTCHA",
       "",
       "solve",
       {}},
      {"redirect with the cookie as given",
       with([](StubScript& s) {
         s.verdicts.default_action = 1;
         s.reply.Splashredirect = std::make_unique<msg::SplashRedirect>();
         s.reply.Splashredirect->Location = "https://example.test/s";
         s.reply.Splashredirect->Cookie = "chk=1; Path=/";
       }),
       {},
       CHK_GATE_REDIRECT,
       302,
       "SPLASH",
       "",
       "",
       {{"Location", "https://example.test/s"}, {"Set-Cookie", "chk=1; Path=/"}}},
      {"a cookie with CR LF is a failure, never a header",
       with([](StubScript& s) {
         s.verdicts.default_action = 1;
         s.reply.Splashredirect = std::make_unique<msg::SplashRedirect>();
         s.reply.Splashredirect->Location = "/s";
         s.reply.Splashredirect->Cookie = "a=1\r\nX-Evil: 1";
       }),
       {},
       CHK_GATE_FAIL_OPEN,
       0,
       "SPLASH",
       "bad_field",
       "",
       {{"X-Chk-Fail-Open", "bad_field"}}},
      {"status FAIL, fail-closed",
       with([](StubScript& s) { s.reply.Status = msg::Response_Status::FAIL; }),
       {{"fail_mode", "closed"}, {"closed_status", "502"}},
       CHK_GATE_FAIL_CLOSED,
       502,
       "",
       "daemon_fail",
       "",
       {}},
      {"an action without a rule",
       with([](StubScript& s) { s.verdicts.default_action = 77; }),
       {},
       CHK_GATE_FAIL_OPEN,
       0,
       "",
       "unmapped_action",
       "",
       {{"X-Chk-Fail-Open", "unmapped_action"}}},
      {"undecodable answer",
       with([](StubScript& s) {
         s.raw = std::vector<uint8_t>{0x00, 0x03, 0xff, 0xff, 0xff};
       }),
       {},
       CHK_GATE_FAIL_OPEN,
       0,
       "",
       "bad_answer",
       "",
       {{"X-Chk-Fail-Open", "bad_answer"}}},
      {"closed without an answer",
       with([](StubScript& s) { s.close_after = 0; }),
       {},
       CHK_GATE_FAIL_OPEN,
       0,
       "",
       "no_answer",
       "",
       {}},
      {"a daemon header carried under its new name",
       with([](StubScript& s) {
         s.reply.Header.emplace_back();
         s.reply.Header.back().Name = "x-score";
         s.reply.Header.back().Value = "7";
       }),
       {{"daemon_header", "X-Score=X-Chk-Score"}},
       CHK_GATE_ALLOW,
       0,
       "PASS",
       "",
       "",
       {{"X-Chk-Score", "7"}}},
  };
  for (Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto stub = StubDaemon::StartInTempDir(std::move(tc.script));
    Config cfg = MakeConfig(stub->path(), tc.keys);
    Check c(chk_gate_check_new());
    RunCheck(c.get(), cfg.get(), {});
    EXPECT_EQ(chk_gate_check_outcome(c.get()), tc.outcome);
    EXPECT_EQ(chk_gate_check_status(c.get()), tc.status);
    EXPECT_EQ(Str(chk_gate_check_action(c.get())), tc.action);
    EXPECT_EQ(Str(chk_gate_check_failure(c.get())), tc.failure);
    EXPECT_EQ(Str(chk_gate_check_body(c.get())), tc.body);
    for (const auto& [name, value] : tc.want_headers) {
      EXPECT_EQ(HeaderOf(c.get(), name), value) << name;
    }
    for (const Header& h : Headers(c.get())) {
      EXPECT_EQ(h.value.find_first_of("\r\n"), std::string::npos) << h.name;
    }
  }
}

// What reaches the daemon: the trusted-proxy rule on the host's peer, the
// configured cookie and argument names, the forwarded headers.
TEST(GateCheck, TheRequestAsTheDaemonSeesIt) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> keys;
    Visitor visitor;
    std::string ip, uid, captcha;
    std::vector<std::string> header_names;
  };
  const std::vector<Header> chain = {{"X-Forwarded-For", "6.6.6.6, 192.0.2.1, 10.1.2.3"},
                                     {"Cookie", "a=b; sid=s1; uid=u1"},
                                     {"X-Tenant", "t"},
                                     {"User-Agent", "ua"}};
  const std::vector<Case> cases = {
      {"no proxy trusted: the peer is the visitor, its headers ignored",
       {},
       {"10.1.2.4", CHK_GATE_PEER_INET, "/p?captcha=c1", chain},
       "10.1.2.4",
       "u1",
       "c1",
       {}},
      {"a trusted proxy: the right-most untrusted address of its chain",
       {{"trusted_network", "10.0.0.0/8"}},
       {"10.1.2.4", CHK_GATE_PEER_INET, "/p", chain},
       "192.0.2.1",
       "u1",
       "",
       {}},
      {"loopback is no proxy unless named",
       {},
       {"127.0.0.1", CHK_GATE_PEER_INET, "/p", chain},
       "127.0.0.1",
       "u1",
       "",
       {}},
      {"names of the operator's, forwarded headers",
       {{"uid_cookie", "sid"}, {"captcha_arg", "k"}, {"forward_header", "X-Tenant"}},
       {"2001:db8::5", CHK_GATE_PEER_INET, "/p?k=c2", chain},
       "2001:db8::5",
       "s1",
       "c2",
       {"X-Tenant"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto stub = StubDaemon::StartInTempDir(StubScript{});
    Config cfg = MakeConfig(stub->path(), tc.keys);
    Check c(chk_gate_check_new());
    RunCheck(c.get(), cfg.get(), tc.visitor);
    EXPECT_EQ(chk_gate_check_outcome(c.get()), CHK_GATE_ALLOW);
    EXPECT_EQ(Str(chk_gate_check_ip(c.get())), tc.ip);
    ASSERT_TRUE(stub->WaitServed(1, std::chrono::milliseconds(60000)));
    const auto got = stub->DecodedRequests();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(got[0].has_value());
    EXPECT_EQ(got[0]->Ip, tc.ip);
    EXPECT_EQ(got[0]->Uid, tc.uid);
    EXPECT_EQ(got[0]->Captcha, tc.captcha);
    EXPECT_EQ(got[0]->Ua, "ua");
    std::vector<std::string> names;
    for (const auto& h : got[0]->Header) names.push_back(h.Name);
    EXPECT_EQ(names, tc.header_names);
  }
}

// Failures that end inside start: nothing to wait for, the verdict at once.
TEST(GateCheck, FailuresWithoutAnExchange) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> keys;
    Visitor visitor;
    int outcome, status;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"no daemon", {}, {}, CHK_GATE_FAIL_OPEN, 0, "no_socket"},
      {"no daemon, fail-closed",
       {{"fail_mode", "closed"}},
       {},
       CHK_GATE_FAIL_CLOSED,
       503,
       "no_socket"},
      {"a Unix peer has no address",
       {},
       {"", CHK_GATE_PEER_UNIX, "/", {}},
       CHK_GATE_FAIL_OPEN,
       0,
       "no_address"},
      {"a trusted proxy without the header",
       {{"trusted_network", "unix:"}},
       {"", CHK_GATE_PEER_UNIX, "/", {}},
       CHK_GATE_FAIL_OPEN,
       0,
       "no_address"},
      // No request fails for its size: it is cut to fit and asked.
      {"too large for a frame",
       {},
       {"192.0.2.1", CHK_GATE_PEER_INET, "/" + std::string(70000, 'a'), {}},
       CHK_GATE_FAIL_OPEN,
       0,
       "no_socket"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config cfg = MakeConfig("/nonexistent/chk.sock", tc.keys);
    Check c(chk_gate_check_new());
    const Visitor& v = tc.visitor;
    chk_gate_check_set_target(c.get(), v.target.data(), v.target.size());
    chk_gate_check_set_peer(c.get(), v.peer_kind, v.peer.data(), v.peer.size());
    EXPECT_EQ(chk_gate_check_start(c.get(), cfg.get()), CHK_GATE_DONE);
    EXPECT_EQ(chk_gate_check_outcome(c.get()), tc.outcome);
    EXPECT_EQ(chk_gate_check_status(c.get()), tc.status);
    EXPECT_EQ(Str(chk_gate_check_failure(c.get())), tc.failure);
  }
}

// A request given but never started (the host gave up on it) leaves nothing
// for the next one: set_target begins afresh.
TEST(GateCheck, AnUnstartedRequestIsForgotten) {
  auto stub = StubDaemon::StartInTempDir(StubScript{});
  Config cfg = MakeConfig(stub->path(), {{"forward_header", "X-Gone"}});
  Check c(chk_gate_check_new());
  {
    const std::string name = "X-Gone", value = "stale", peer = "192.0.2.9";
    chk_gate_check_set_target(c.get(), "/old", 4);
    chk_gate_check_set_peer(c.get(), CHK_GATE_PEER_INET, peer.data(), peer.size());
    chk_gate_check_add_field(c.get(), name.data(), name.size(), value.data(), value.size());
  }
  RunCheck(c.get(), cfg.get(), {});
  ASSERT_TRUE(stub->WaitServed(1, std::chrono::milliseconds(60000)));
  const auto got = stub->DecodedRequests();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0].has_value());
  EXPECT_EQ(got[0]->Ip, "198.51.100.7");
  EXPECT_TRUE(got[0]->Header.empty());
}

// A silent daemon: the deadline ends the exchange, never early; a cancel ends
// one at once and closes its socket.
TEST(GateCheck, DeadlineAndCancel) {
  StubScript silent;
  silent.close_after = 0;
  silent.end = StubScript::End::kHold;
  auto stub = StubDaemon::StartInTempDir(silent);
  Config cfg = MakeConfig(stub->path(), {{"timeout_ms", "200"}});
  Check c(chk_gate_check_new());
  const auto start = std::chrono::steady_clock::now();
  RunCheck(c.get(), cfg.get(), {});
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  EXPECT_EQ(Str(chk_gate_check_failure(c.get())), "timeout");

  Visitor v;
  chk_gate_check_set_peer(c.get(), v.peer_kind, v.peer.data(), v.peer.size());
  ASSERT_EQ(chk_gate_check_start(c.get(), cfg.get()), CHK_PENDING);
  const int fd = chk_gate_check_fd(c.get());
  ASSERT_GE(fd, 0);
  const testing_util::OpenFile socket(fd);
  ASSERT_TRUE(socket.StillOpen());
  EXPECT_EQ(chk_gate_check_cancel(c.get()), CHK_OK);
  EXPECT_FALSE(socket.StillOpen()) << "the socket is closed by the cancel";
  EXPECT_EQ(Str(chk_gate_check_failure(c.get())), "canceled");
  EXPECT_EQ(chk_gate_check_cancel(c.get()), CHK_ESTATE);
  EXPECT_EQ(chk_gate_check_advance(c.get()), CHK_ESTATE);
}

TEST(GateConfig, KeysAndTheirRefusals) {
  struct Case {
    const char* key;
    const char* value;
    bool ok;
    const char* reason;  // part of the error text
  };
  const Case cases[] = {
      {"timeout_ms", "0", false, "want milliseconds"},
      {"timeout_ms", "12x", false, "want milliseconds"},
      {"timeout_ms", "250", true, ""},
      {"fail_mode", "maybe", false, "want open or closed"},
      {"closed_status", "200", false, "400-599"},
      {"trusted_network", "10.0.0.1/8", false, "10.0.0.1/8"},
      {"trusted_network", "unix:", true, ""},
      {"action", "DENY", false, "want NAME BEHAVIOUR"},
      {"action", "NOPE deny", false, "NOPE"},
      {"action", "DENY refuse", false, "want allow, deny"},
      {"action", "DENY deny 99", false, "want a status"},
      {"action", "12 page 429 captchapage nofollow", true, ""},
      {"action", "unknown deny 451", true, ""},
      {"page_content_type", "text/html\r\nX: 1", false, "not a header value"},
      {"act_on_fail_status", "yes", false, "want on or off"},
      {"colour", "blue", false, "unknown key"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.key) + " " + tc.value);
    Config c(chk_gate_config_new());
    const int rc = SetKey(c.get(), tc.key, tc.value);
    EXPECT_EQ(rc, tc.ok ? CHK_OK : CHK_GATE_EINVAL);
    const std::string err = Str(chk_gate_config_error(c.get()));
    if (!tc.ok) {
      EXPECT_NE(err.find(tc.key), std::string::npos) << err;
      EXPECT_NE(err.find(tc.reason), std::string::npos) << err;
    }
    EXPECT_EQ(chk_gate_config_check(c.get()), CHK_OK) << "a refusal changes nothing";
    EXPECT_EQ(SetKey(c.get(), "fail_mode", "open"), CHK_ESTATE) << "read-only once checked";
  }
}

TEST(GateConfig, CheckRefusesWhatWouldChangeAVerdictsMeaning) {
  const std::vector<std::vector<std::pair<std::string, std::string>>> bad = {
      // A failure must not pass for the deny verdict.
      {{"fail_mode", "closed"}, {"closed_status", "403"}},
      {{"real_ip_header", "X Real"}},
      {{"daemon_header", "Transfer-Encoding"}},
      {{"socket", ""}},
  };
  for (const auto& keys : bad) {
    SCOPED_TRACE(keys[0].first + " " + keys[0].second);
    Config c(chk_gate_config_new());
    for (const auto& [k, v] : keys) ASSERT_EQ(SetKey(c.get(), k, v), CHK_OK);
    EXPECT_EQ(chk_gate_config_check(c.get()), CHK_GATE_EINVAL);
    EXPECT_FALSE(Str(chk_gate_config_error(c.get())).empty());
    Check check(chk_gate_check_new());
    EXPECT_EQ(chk_gate_check_start(check.get(), c.get()), CHK_ESTATE);
  }
}

// Every header a verdict can send upstream is named, so that a host removes a
// visitor's forged copies even when this verdict sets none of them.
TEST(GateConfig, UpstreamHeaderNames) {
  Config c(chk_gate_config_new());
  ASSERT_EQ(SetKey(c.get(), "daemon_header", "X-Score=X-Chk-Score"), CHK_OK);
  ASSERT_EQ(SetKey(c.get(), "daemon_header", "X-Tag"), CHK_OK);
  ASSERT_EQ(chk_gate_config_check(c.get()), CHK_OK);
  std::vector<std::string> names;
  for (size_t i = 0; i < chk_gate_config_upstream_header_count(c.get()); ++i) {
    names.push_back(Str(chk_gate_config_upstream_header(c.get(), i)));
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"X-Chk-Real-IP", "X-Chk-Fail-Open", "X-Chk-Score", "X-Tag"}));
  EXPECT_EQ(Str(chk_gate_config_upstream_header(c.get(), 9)), "");
}

}  // namespace
