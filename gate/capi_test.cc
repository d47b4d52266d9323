// The C interface of the decision core, against the stub daemon: what each
// answer and failure becomes, what reaches the daemon, and the configuration's
// keys. The mappings themselves are tested in request_test and answer_test;
// these cases show that the C edge carries them whole.
#include <chk/gate.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gate/answer.h"
#include "gate/config.h"
#include "gate/store.h"
#include "internal/testing/open_file.h"
#include "internal/testing/stub_daemon.h"

// Allocation failure placed by the test: while the calling thread has injection
// on, its allocations are counted and the chosen one fails (std::bad_alloc, or
// nullptr from the nothrow forms). The stub daemon's threads are not affected.
namespace {
thread_local bool t_injecting = false;
thread_local std::size_t t_count = 0;    // allocations so far
thread_local std::size_t t_fail_at = 0;  // 1-based; 0: none

void* TryAllocate(std::size_t n) noexcept {
  if (t_injecting && ++t_count == t_fail_at) return nullptr;
  return std::malloc(n == 0 ? 1 : n);
}

void* Allocate(std::size_t n) {
  void* p = TryAllocate(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
}  // namespace

void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return TryAllocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return TryAllocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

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
    // The numbers behind the name: the cause, and for an exchange its step and kind.
    const bool exchange = tc.failure == "no_socket";
    EXPECT_EQ(chk_gate_check_cause(c.get()),
              exchange ? CHK_GATE_CAUSE_EXCHANGE : CHK_GATE_CAUSE_NO_ADDRESS);
    EXPECT_EQ(chk_gate_check_step(c.get()), exchange ? CHK_STEP_DIAL : CHK_STEP_NONE);
    EXPECT_EQ(chk_gate_check_kind(c.get()), exchange ? CHK_KIND_NO_SOCKET : CHK_KIND_NONE);
    EXPECT_EQ(Str(chk_gate_cause_name(chk_gate_check_cause(c.get()))),
              exchange ? "exchange" : "no_address");
  }
}

// An exempt visitor's check is done inside the start, never dialing the
// daemon; a forged address from an untrusted peer, or a trusted proxy's own
// address in the list, exempts nobody: those go to the daemon (DENY here).
TEST(GateCheck, AnExemptVisitorIsDoneAtOnceAndOnlyThatVisitor) {
  StubScript script;
  script.verdicts.default_action = static_cast<int32_t>(msg::Response_Action::DENY);
  auto stub = StubDaemon::StartInTempDir(script);
  Config cfg = MakeConfig(stub->path(), {{"trusted_networks", "10.0.0.0/8"},
                                         {"exempt_networks", "192.0.2.0/24"},
                                         {"exempt_networks", "10.0.0.5"},
                                         {"fail_open_marker", "X-Unchecked"}});
  struct Case {
    const char* name;
    Visitor visitor;
    int outcome;
  };
  const Case cases[] = {
      {"a listed visitor", {"192.0.2.7", CHK_GATE_PEER_INET, "/", {}}, CHK_GATE_EXEMPT},
      {"a listed visitor behind a trusted proxy",
       {"10.0.0.9", CHK_GATE_PEER_INET, "/", {{"X-Forwarded-For", "192.0.2.7"}}},
       CHK_GATE_EXEMPT},
      {"a forged address from an untrusted peer",
       {"198.51.100.7", CHK_GATE_PEER_INET, "/", {{"X-Forwarded-For", "192.0.2.7"}}},
       CHK_GATE_DENY},
      {"a listed trusted proxy's visitor",
       {"10.0.0.5", CHK_GATE_PEER_INET, "/", {{"X-Forwarded-For", "198.51.100.1"}}},
       CHK_GATE_DENY},
  };
  Check c(chk_gate_check_new());
  std::size_t asked = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const Visitor& v = tc.visitor;
    if (tc.outcome == CHK_GATE_EXEMPT) {
      chk_gate_check_set_target(c.get(), v.target.data(), v.target.size());
      chk_gate_check_set_peer(c.get(), v.peer_kind, v.peer.data(), v.peer.size());
      for (const Header& h : v.fields) {
        chk_gate_check_add_field(c.get(), h.name.data(), h.name.size(), h.value.data(),
                                 h.value.size());
      }
      EXPECT_EQ(chk_gate_check_start(c.get(), cfg.get()), CHK_GATE_DONE);
      EXPECT_EQ(chk_gate_check_fd(c.get()), -1);
      EXPECT_EQ(Headers(c.get()).size(), 1u);
      EXPECT_EQ(HeaderOf(c.get(), "X-Unchecked"), "exempt");
      EXPECT_EQ(chk_gate_check_cause(c.get()), CHK_GATE_CAUSE_NONE);
      EXPECT_EQ(Str(chk_gate_check_failure(c.get())), "");
      EXPECT_EQ(Str(chk_gate_check_ip(c.get())), "192.0.2.7");
    } else {
      RunCheck(c.get(), cfg.get(), v);
      ++asked;
    }
    EXPECT_EQ(chk_gate_check_outcome(c.get()), tc.outcome);
    EXPECT_EQ(chk_gate_check_status(c.get()), tc.outcome == CHK_GATE_EXEMPT ? 0 : 403);
    EXPECT_EQ(stub->accepted(), asked);
  }
  EXPECT_EQ(Str(chk_gate_outcome_name(CHK_GATE_EXEMPT)), "exempt");
  // A host lists the outcomes by counting up until the name is empty.
  int n = 0;
  while (chk_gate_outcome_name(n).len > 0) ++n;
  EXPECT_EQ(n, CHK_GATE_EXEMPT + 1);
  // "unix:" names no address a visitor could have.
  Config bad(chk_gate_config_new());
  EXPECT_EQ(SetKey(bad.get(), "exempt_networks", "unix:"), CHK_GATE_EINVAL);
  EXPECT_EQ(SetKey(bad.get(), "exempt_networks", "192.0.2.1/24"), CHK_GATE_EINVAL);
}

// A request larger than a frame is asked all the same: optional fields left
// out and required texts cut to fit, each counted for the host's logs.
TEST(GateCheck, FieldsCutAndDroppedToFitAreCounted) {
  auto stub = StubDaemon::StartInTempDir(StubScript{});
  Config cfg = MakeConfig(stub->path(), {{"forward_header", "X-Big"}});
  const std::string huge(70000, 'a');
  struct Case {
    const char* name;
    Visitor visitor;
    size_t cut, dropped;
  };
  auto visitor = [](std::string target, std::vector<Header> fields) {
    Visitor v;
    if (!target.empty()) v.target = std::move(target);
    v.fields = std::move(fields);
    return v;
  };
  const Case cases[] = {
      {"fits", {}, 0, 0},
      {"a long URL", visitor("/" + huge, {}), 1, 0},
      {"a long forwarded header", visitor("", {{"X-Big", huge}}), 0, 1},
      {"a long locale", visitor("", {{"Accept-Language", huge}}), 0, 1},
      {"all three", visitor("/" + huge, {{"X-Big", huge}, {"Accept-Language", huge}}), 1, 2},
  };
  Check c(chk_gate_check_new());
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RunCheck(c.get(), cfg.get(), tc.visitor);
    EXPECT_EQ(chk_gate_check_outcome(c.get()), CHK_GATE_ALLOW) << "asked, never refused for size";
    EXPECT_EQ(chk_gate_check_fields_cut(c.get()), tc.cut);
    EXPECT_EQ(chk_gate_check_fields_dropped(c.get()), tc.dropped);
  }
  ASSERT_EQ(chk_gate_check_set_target(c.get(), "/", 1), CHK_OK);
  EXPECT_EQ(chk_gate_check_fields_cut(c.get()), 0u) << "forgotten with the verdict";
  EXPECT_EQ(chk_gate_check_fields_dropped(c.get()), 0u);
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

// The host has no connection for a check in flight: the exchange ends, its
// socket closed, and the verdict refuses with the overload status in either
// fail mode; the failure policy is for the daemon's outages only.
TEST(GateCheck, OverloadRefusesInEitherModeAndClosesTheSocket) {
  StubScript silent;
  silent.close_after = 0;
  silent.end = StubScript::End::kHold;
  auto stub = StubDaemon::StartInTempDir(silent);
  const std::vector<std::pair<std::vector<std::pair<std::string, std::string>>, int>> cases = {
      {{{"fail_mode", "open"}}, 503},
      {{{"fail_mode", "closed"}, {"closed_status", "502"}}, 503},
      {{{"overload_status", "429"}}, 429},
  };
  for (const auto& [keys, status] : cases) {
    SCOPED_TRACE(keys.back().first + " " + keys.back().second);
    Config cfg = MakeConfig(stub->path(), keys);
    Check c(chk_gate_check_new());
    EXPECT_EQ(chk_gate_check_overload(c.get()), CHK_ESTATE) << "nothing in flight yet";
    Visitor v;
    chk_gate_check_set_target(c.get(), v.target.data(), v.target.size());
    chk_gate_check_set_peer(c.get(), v.peer_kind, v.peer.data(), v.peer.size());
    ASSERT_EQ(chk_gate_check_start(c.get(), cfg.get()), CHK_PENDING);
    const testing_util::OpenFile socket(chk_gate_check_fd(c.get()));
    ASSERT_TRUE(socket.StillOpen());
    EXPECT_EQ(chk_gate_check_overload(c.get()), CHK_OK);
    EXPECT_FALSE(socket.StillOpen()) << "the socket is closed at once";
    EXPECT_EQ(chk_gate_check_fd(c.get()), -1);
    EXPECT_EQ(chk_gate_check_outcome(c.get()), CHK_GATE_OVERLOAD);
    EXPECT_EQ(Str(chk_gate_outcome_name(CHK_GATE_OVERLOAD)), "overload");
    EXPECT_EQ(chk_gate_check_status(c.get()), status);
    EXPECT_EQ(Str(chk_gate_check_failure(c.get())), "no_connection");
    EXPECT_EQ(HeaderOf(c.get(), "Cache-Control"), "no-store");
    EXPECT_EQ(HeaderOf(c.get(), "X-Chk-Fail-Open"), "<none>");
    EXPECT_EQ(chk_gate_check_remembered(c.get()), 0);
    EXPECT_EQ(chk_gate_check_overload(c.get()), CHK_ESTATE);
    EXPECT_EQ(chk_gate_check_advance(c.get()), CHK_ESTATE);
  }
}

// A daemon that refused an address and then fails: that address gets the
// refusal's status as a plain deny, in either fail mode; another address gets
// the failure policy; an allow of the daemon's ends the memory of it.
TEST(GateCheck, ARememberedRefusalAnswersTheDaemonsFailure) {
  auto refusing = [](int32_t action, bool redirect) {
    StubScript s;
    s.verdicts.actions["192.0.2.1"] = action;
    s.reply.Splashscreen = "<page>";
    if (redirect) {
      s.reply.Splashredirect = std::make_unique<msg::SplashRedirect>();
      s.reply.Splashredirect->Location = "/splash";
      s.reply.Splashredirect->Cookie = "chk=1";
    }
    return s;
  };
  auto failing = [](int how) {
    StubScript s;
    if (how == 0) {  // hung: the exchange times out
      s.close_after = 0;
      s.end = StubScript::End::kHold;
    } else if (how == 1) {  // closes without answering
      s.close_after = 0;
    } else {  // answers, with status FAIL
      s.reply.Status = msg::Response_Status::FAIL;
      s.verdicts.default_action = 2;
    }
    return s;
  };
  struct Case {
    const char* name;
    int32_t action;
    bool redirect;
    int first_outcome, remembered_status;
  };
  const Case cases[] = {
      {"deny", 2, false, CHK_GATE_DENY, 451},
      {"page", 1, false, CHK_GATE_PAGE, 429},
      {"redirect: the rule's status, never the redirect", 1, true, CHK_GATE_REDIRECT, 429},
  };
  const char* failure_names[] = {"timeout", "no_answer", "daemon_fail"};
  for (const Case& tc : cases) {
    for (int how = 0; how < 3; ++how) {
      for (const char* mode : {"open", "closed"}) {
        SCOPED_TRACE(std::string(tc.name) + ", " + failure_names[how] + ", fail-" + mode);
        auto stub = StubDaemon::StartInTempDir(refusing(tc.action, tc.redirect));
        Config cfg = MakeConfig(stub->path(), {{"timeout_ms", "30"},
                                               {"fail_mode", mode},
                                               {"action", "DENY deny 451"},
                                               {"action", "SPLASH page 429"},
                                               {"action", "PASS allow nofollow"}});
        std::unique_ptr<chk_gate_refusals, void (*)(chk_gate_refusals*)> memory(
            chk_gate_refusals_new(1u << 20, 600000), chk_gate_refusals_free);
        ASSERT_NE(memory, nullptr);
        Check c(chk_gate_check_new());
        ASSERT_EQ(chk_gate_check_set_refusals(c.get(), memory.get()), CHK_OK);
        Visitor denied, other;
        denied.peer = "192.0.2.1";
        RunCheck(c.get(), cfg.get(), denied);
        EXPECT_EQ(chk_gate_check_outcome(c.get()), tc.first_outcome);
        EXPECT_EQ(chk_gate_refusals_count(memory.get()), 1u);
        RunCheck(c.get(), cfg.get(), other);
        EXPECT_EQ(chk_gate_check_outcome(c.get()), CHK_GATE_ALLOW);

        stub->SetScript(failing(how));
        RunCheck(c.get(), cfg.get(), denied);
        EXPECT_EQ(chk_gate_check_outcome(c.get()), CHK_GATE_DENY);
        EXPECT_EQ(chk_gate_check_status(c.get()), tc.remembered_status);
        EXPECT_EQ(chk_gate_check_remembered(c.get()), 1);
        EXPECT_EQ(Str(chk_gate_check_failure(c.get())), failure_names[how]);
        EXPECT_EQ(Headers(c.get()).size(), 1u) << "only Cache-Control: no page, Location, cookie";
        EXPECT_EQ(HeaderOf(c.get(), "Cache-Control"), "no-store");
        EXPECT_EQ(Str(chk_gate_check_body(c.get())), "");

        RunCheck(c.get(), cfg.get(), other);
        EXPECT_EQ(chk_gate_check_outcome(c.get()),
                  std::string_view(mode) == "open" ? CHK_GATE_FAIL_OPEN : CHK_GATE_FAIL_CLOSED);
        EXPECT_EQ(chk_gate_check_remembered(c.get()), 0);

        // The daemon lets the address in again: then its failure is the policy's.
        stub->SetScript(StubScript{});
        RunCheck(c.get(), cfg.get(), denied);
        EXPECT_EQ(chk_gate_check_outcome(c.get()), CHK_GATE_ALLOW);
        EXPECT_EQ(chk_gate_refusals_count(memory.get()), 0u);
        stub->SetScript(failing(how));
        RunCheck(c.get(), cfg.get(), denied);
        EXPECT_EQ(chk_gate_check_remembered(c.get()), 0);
        EXPECT_NE(chk_gate_check_outcome(c.get()), CHK_GATE_DENY);
      }
    }
  }
}

// A host that keeps the memory itself (the module's zone): what each verdict
// teaches it, and the refusal standing in, are the core's memory's exactly.
TEST(GateCheck, AHostKeptRefusalStandsInAsTheCoresMemoryWould) {
  StubScript script;
  script.verdicts.actions["192.0.2.1"] = 2;  // DENY
  script.verdicts.actions["192.0.2.2"] = 1;  // SPLASH, a page
  script.reply.Splashscreen = "<page>";
  auto stub = StubDaemon::StartInTempDir(script);
  Config cfg = MakeConfig(stub->path(), {{"action", "DENY deny 451"},
                                         {"action", "SPLASH page 429"},
                                         {"action", "PASS allow nofollow"}});
  Check c(chk_gate_check_new());
  struct Taught {
    const char* peer;
    int refusal;
  };
  const Taught taught[] = {
      {"192.0.2.1", 451}, {"192.0.2.2", 429}, {"192.0.2.3", CHK_GATE_REFUSAL_FORGET}};
  for (const Taught& t : taught) {
    SCOPED_TRACE(t.peer);
    Visitor v;
    v.peer = t.peer;
    RunCheck(c.get(), cfg.get(), v);
    EXPECT_EQ(chk_gate_check_refusal(c.get()), t.refusal);
    EXPECT_EQ(chk_gate_check_wants_refusal(c.get()), 0) << "the daemon answered";
    EXPECT_EQ(chk_gate_check_conclude_refused(c.get(), 451), CHK_ESTATE);
  }

  StubScript failing;
  failing.close_after = 0;  // closes without answering
  stub->SetScript(std::move(failing));
  Visitor v;
  v.peer = "192.0.2.1";
  RunCheck(c.get(), cfg.get(), v);
  ASSERT_EQ(chk_gate_check_outcome(c.get()), CHK_GATE_FAIL_OPEN);
  EXPECT_EQ(chk_gate_check_refusal(c.get()), 0) << "a failure teaches nothing";
  ASSERT_EQ(chk_gate_check_wants_refusal(c.get()), 1);
  // A status that is not a refusal (a zone's bytes gone wrong) never stands in.
  for (const int bad : {0, 200, 204, 302, 399, 600, -1}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(chk_gate_check_conclude_refused(c.get(), bad), CHK_GATE_EINVAL);
    EXPECT_EQ(chk_gate_check_outcome(c.get()), CHK_GATE_FAIL_OPEN) << "nothing changed";
  }
  ASSERT_EQ(chk_gate_check_conclude_refused(c.get(), 451), CHK_OK);
  EXPECT_EQ(chk_gate_check_outcome(c.get()), CHK_GATE_DENY);
  EXPECT_EQ(chk_gate_check_status(c.get()), 451);
  EXPECT_EQ(chk_gate_check_remembered(c.get()), 1);
  EXPECT_EQ(Str(chk_gate_check_failure(c.get())), "no_answer");
  EXPECT_EQ(Headers(c.get()).size(), 1u);
  EXPECT_EQ(HeaderOf(c.get(), "Cache-Control"), "no-store");
  EXPECT_EQ(Str(chk_gate_check_action(c.get())), "");
  EXPECT_EQ(chk_gate_check_refusal(c.get()), 0) << "never learned again";
  EXPECT_EQ(chk_gate_check_wants_refusal(c.get()), 0);
  EXPECT_EQ(chk_gate_check_wants_stale(c.get()), 0) << "no stale entry replaces it";
  EXPECT_EQ(chk_gate_check_conclude_refused(c.get(), 451), CHK_ESTATE);

  // A check that never asked (no visitor address) wants nothing.
  Visitor none;
  none.peer_kind = CHK_GATE_PEER_UNIX;
  none.peer = "";
  RunCheck(c.get(), cfg.get(), none);
  EXPECT_EQ(chk_gate_check_wants_refusal(c.get()), 0);
  EXPECT_EQ(chk_gate_check_refusal(c.get()), 0);
}

TEST(GateCheck, RefusalMemoryOffBoundedAndCanceled) {
  StubScript deny;
  deny.verdicts.default_action = 2;
  auto stub = StubDaemon::StartInTempDir(deny);
  Config cfg = MakeConfig(stub->path());
  EXPECT_EQ(chk_gate_refusals_new(1024, -1), nullptr);
  std::unique_ptr<chk_gate_refusals, void (*)(chk_gate_refusals*)> memory(
      chk_gate_refusals_new(300, 600000), chk_gate_refusals_free);  // two entries' worth
  Check c(chk_gate_check_new());
  ASSERT_EQ(chk_gate_check_set_refusals(c.get(), memory.get()), CHK_OK);
  for (const char* peer : {"192.0.2.1", "192.0.2.2", "192.0.2.3"}) {
    Visitor v;
    v.peer = peer;
    RunCheck(c.get(), cfg.get(), v);
    EXPECT_EQ(chk_gate_check_outcome(c.get()), CHK_GATE_DENY);
  }
  EXPECT_EQ(chk_gate_refusals_count(memory.get()), 2u);
  EXPECT_EQ(chk_gate_refusals_evicted(memory.get()), 1u) << "the oldest went";

  // A check the host cancels (its own timer, say) for a remembered address.
  StubScript silent;
  silent.close_after = 0;
  silent.end = StubScript::End::kHold;
  stub->SetScript(std::move(silent));
  Visitor v;
  v.peer = "192.0.2.3";
  chk_gate_check_set_target(c.get(), v.target.data(), v.target.size());
  chk_gate_check_set_peer(c.get(), v.peer_kind, v.peer.data(), v.peer.size());
  ASSERT_EQ(chk_gate_check_start(c.get(), cfg.get()), CHK_PENDING);
  ASSERT_EQ(chk_gate_check_cancel(c.get()), CHK_OK);
  EXPECT_EQ(chk_gate_check_outcome(c.get()), CHK_GATE_DENY);
  EXPECT_EQ(chk_gate_check_remembered(c.get()), 1);
  // The evicted one, and one with no memory set, get the failure policy.
  v.peer = "192.0.2.1";
  chk_gate_check_set_target(c.get(), v.target.data(), v.target.size());
  chk_gate_check_set_peer(c.get(), v.peer_kind, v.peer.data(), v.peer.size());
  ASSERT_EQ(chk_gate_check_start(c.get(), cfg.get()), CHK_PENDING);
  ASSERT_EQ(chk_gate_check_cancel(c.get()), CHK_OK);
  EXPECT_EQ(chk_gate_check_outcome(c.get()), CHK_GATE_FAIL_OPEN);
  ASSERT_EQ(chk_gate_check_set_refusals(c.get(), nullptr), CHK_OK);
  v.peer = "192.0.2.3";
  chk_gate_check_set_target(c.get(), v.target.data(), v.target.size());
  chk_gate_check_set_peer(c.get(), v.peer_kind, v.peer.data(), v.peer.size());
  ASSERT_EQ(chk_gate_check_start(c.get(), cfg.get()), CHK_PENDING);
  ASSERT_EQ(chk_gate_check_cancel(c.get()), CHK_OK);
  EXPECT_EQ(chk_gate_check_outcome(c.get()), CHK_GATE_FAIL_OPEN);
  EXPECT_EQ(chk_gate_check_remembered(c.get()), 0);
}

// A reused check: once the next request begins, nothing of the last verdict
// can be read as this one's.
TEST(GateCheck, AReusedCheckForgetsTheLastVerdict) {
  StubScript deny;
  deny.verdicts.default_action = 2;
  auto stub = StubDaemon::StartInTempDir(deny);
  Config cfg = MakeConfig(stub->path());
  Check c(chk_gate_check_new());
  RunCheck(c.get(), cfg.get(), {});
  ASSERT_EQ(chk_gate_check_outcome(c.get()), CHK_GATE_DENY);
  ASSERT_EQ(Str(chk_gate_check_ip(c.get())), "198.51.100.7");
  ASSERT_EQ(chk_gate_check_set_target(c.get(), "/next", 5), CHK_OK);
  EXPECT_EQ(chk_gate_check_outcome(c.get()), CHK_ESTATE);
  EXPECT_EQ(chk_gate_check_status(c.get()), 0);
  EXPECT_EQ(chk_gate_check_header_count(c.get()), 0u);
  EXPECT_EQ(Str(chk_gate_check_action(c.get())), "");
  EXPECT_EQ(Str(chk_gate_check_failure(c.get())), "");
  EXPECT_EQ(chk_gate_check_cause(c.get()), CHK_GATE_CAUSE_NONE);
  EXPECT_EQ(Str(chk_gate_check_ip(c.get())), "");
  EXPECT_EQ(chk_gate_check_remembered(c.get()), 0);
  EXPECT_EQ(chk_gate_check_fields_dropped(c.get()), 0u);
}

// An allocation that fails anywhere from the answer's arrival to the verdict
// (in the exchange's read and decode, or in the mapping of the answer) gives a
// verdict that refuses (overload, no_memory) or the whole verdict, never an
// allow that the daemon did not give, in either fail mode.
TEST(GateCheck, AnAllocationFailureIsOverloadNeverAnAllow) {
  for (const char* mode : {"open", "closed"}) {
    for (const int32_t action : {2, 0}) {  // DENY, PASS
      SCOPED_TRACE(std::string("fail-") + mode + ", action " + std::to_string(action));
      StubScript script;
      script.verdicts.default_action = action;
      script.reply.RealIp = "203.0.113.9";
      script.reply.Splashscreen = std::string(300, 'p');
      auto stub = StubDaemon::StartInTempDir(script);
      // An overload status of its own: the fallback answers the configured one.
      Config cfg = MakeConfig(
          stub->path(), {{"fail_mode", mode}, {"timeout_ms", "60000"}, {"overload_status", "507"}});
      std::size_t overloads = 0;
      // fail_at 0 counts the allocations of a whole check (a fresh one: a reused
      // check's storage would hide them); then each one fails in turn.
      std::size_t total = 0;
      for (std::size_t fail_at = 0; fail_at == 0 || fail_at <= total; ++fail_at) {
        SCOPED_TRACE(fail_at);
        Check c(chk_gate_check_new());
        Visitor v;
        chk_gate_check_set_target(c.get(), v.target.data(), v.target.size());
        chk_gate_check_set_peer(c.get(), v.peer_kind, v.peer.data(), v.peer.size());
        t_count = 0;
        t_fail_at = fail_at;
        t_injecting = true;
        int rc = chk_gate_check_start(c.get(), cfg.get());
        t_injecting = false;
        while (rc == CHK_PENDING) {
          pollfd p{chk_gate_check_fd(c.get()), static_cast<short>(chk_gate_check_events(c.get())),
                   0};
          poll(&p, 1, static_cast<int>(chk_gate_check_timeout_ms(c.get())));
          t_injecting = true;
          rc = chk_gate_check_advance(c.get());
          t_injecting = false;
        }
        if (fail_at == 0) total = t_count;
        ASSERT_EQ(rc, CHK_GATE_DONE);
        const int outcome = chk_gate_check_outcome(c.get());
        if (outcome == CHK_GATE_OVERLOAD) {
          ++overloads;
          EXPECT_EQ(chk_gate_check_status(c.get()), 507);
          EXPECT_EQ(Str(chk_gate_check_failure(c.get())), "no_memory");
          // Its own cause, not an exchange's {read, resources}.
          EXPECT_EQ(chk_gate_check_cause(c.get()), CHK_GATE_CAUSE_OVERLOAD);
          EXPECT_EQ(chk_gate_check_step(c.get()), CHK_STEP_NONE);
          EXPECT_EQ(chk_gate_check_kind(c.get()), CHK_KIND_NONE);
        } else {
          EXPECT_EQ(outcome, action == 2 ? CHK_GATE_DENY : CHK_GATE_ALLOW)
              << Str(chk_gate_check_failure(c.get()));
        }
      }
      EXPECT_GT(total, 0u);
      EXPECT_GT(overloads, 0u) << "some allocation was placed where it made the verdict";
    }
  }
}

// The numbers a host counts and logs beside the names: the overload's
// resource, the daemon's fields left out for their bytes, the system's error
// number of a failed exchange; each 0 for the verdicts it does not belong to.
TEST(GateCheck, TheVerdictsNumbersForCountersAndLogs) {
  EXPECT_EQ(Str(chk_gate_overload_reason_name(CHK_GATE_OVERLOAD_NO_CONNECTION)), "no_connection");
  EXPECT_EQ(Str(chk_gate_overload_reason_name(CHK_GATE_OVERLOAD_NO_MEMORY)), "no_memory");
  EXPECT_EQ(Str(chk_gate_overload_reason_name(CHK_GATE_OVERLOAD_NONE)), "");
  EXPECT_EQ(Str(chk_gate_overload_reason_name(CHK_GATE_OVERLOAD_NO_MEMORY + 1)), "");
  EXPECT_EQ(Str(chk_gate_overload_reason_name(-1)), "");

  struct Case {
    const char* name;
    std::string socket;  // "": the stub's
    StubScript script;
    bool overload;  // the host has no connection for it
    int reason;
    size_t dropped;
    int err;
  };
  auto with = [](auto f) {
    StubScript s;
    f(s);
    return s;
  };
  StubScript silent;
  silent.close_after = 0;
  silent.end = StubScript::End::kHold;
  std::vector<Case> cases;
  cases.push_back({"no daemon", "/nonexistent/chk.sock", {}, false, 0, 0, ENOENT});
  cases.push_back({"a daemon header with CR LF left out", "", with([](StubScript& s) {
                     s.reply.Header.emplace_back();
                     s.reply.Header.back().Name = "x-score";
                     s.reply.Header.back().Value = "7\r\nX-Evil: 1";
                   }),
                   false, 0, 1, 0});
  cases.push_back({"closed without an answer", "", with([](StubScript& s) { s.close_after = 0; }),
                   false, 0, 0, 0});
  cases.push_back({"no connection for the exchange", "", std::move(silent), true,
                   CHK_GATE_OVERLOAD_NO_CONNECTION, 0, 0});
  for (Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto stub = StubDaemon::StartInTempDir(std::move(tc.script));
    Config cfg = MakeConfig(tc.socket.empty() ? stub->path() : tc.socket,
                            {{"daemon_header", "X-Score=X-Chk-Score"}});
    Check c(chk_gate_check_new());
    EXPECT_EQ(chk_gate_check_errno(c.get()), 0) << "before a verdict";
    if (tc.overload) {
      Visitor v;
      chk_gate_check_set_target(c.get(), v.target.data(), v.target.size());
      chk_gate_check_set_peer(c.get(), v.peer_kind, v.peer.data(), v.peer.size());
      ASSERT_EQ(chk_gate_check_start(c.get(), cfg.get()), CHK_PENDING);
      ASSERT_EQ(chk_gate_check_overload(c.get()), CHK_OK);
    } else {
      RunCheck(c.get(), cfg.get(), {});
    }
    EXPECT_EQ(chk_gate_check_overload_reason(c.get()), tc.reason);
    EXPECT_EQ(chk_gate_check_dropped(c.get()), tc.dropped);
    EXPECT_EQ(chk_gate_check_errno(c.get()), tc.err);
  }
}

// The cache's rule, one table for both front ends: what the C interface gives
// an entry for is what the gateway's cache keeps, and an entry concluded in a
// fresh check is the live verdict, status, headers and body alike.
TEST(GateCache, OneRuleEntriesRenderAsLive) {
  struct Case {
    const char* name;
    int32_t action;
    bool redirect;
    std::vector<msg::Header> headers;
    msg::Response_Status status;
    bool cacheable;
  };
  const std::string big(CHK_GATE_CACHE_ENTRY_MAX, 'x');
  const Case cases[] = {
      {"allow", 0, false, {{"X-Score", "7"}}, msg::Response_Status::OK, true},
      {"deny", 2, false, {}, msg::Response_Status::OK, true},
      {"page", 1, false, {}, msg::Response_Status::OK, false},
      {"redirect with its cookie", 1, true, {}, msg::Response_Status::OK, false},
      {"deny with a Set-Cookie",
       2,
       false,
       {{"Set-Cookie", "a=1"}},
       msg::Response_Status::OK,
       false},
      {"an action not listed", 3, false, {}, msg::Response_Status::OK, false},
      {"status FAIL", 0, false, {}, msg::Response_Status::FAIL, false},
      {"an answer over the entry bound",
       0,
       false,
       {{"X-Score", big}},
       msg::Response_Status::OK,
       false},
  };
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"cache_ttl_ms", "60000"},        {"cache_stale_age_ms", "60000"},
      {"cache_actions", "PASS"},        {"cache_actions", "DENY"},
      {"daemon_headers", "X-Score"},    {"daemon_headers", "Set-Cookie"},
      {"daemon_headers_to", "visitor"}, {"daemon_headers_to", "upstream"},
      {"action", "SPLASH_PASS allow"}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    StubScript script;
    script.verdicts.default_action = tc.action;
    script.reply.Status = tc.status;
    script.reply.Splashscreen = "<page>";
    script.reply.Header = tc.headers;
    if (tc.redirect) {
      script.reply.Splashredirect = std::make_unique<msg::SplashRedirect>();
      script.reply.Splashredirect->Location = "/splash";
      script.reply.Splashredirect->Cookie = "chk=1";
    }
    auto stub = StubDaemon::StartInTempDir(script);
    Config cfg = MakeConfig(stub->path(), keys);
    Check live(chk_gate_check_new());
    RunCheck(live.get(), cfg.get(), Visitor{});
    EXPECT_EQ(chk_gate_check_cached(live.get()), CHK_GATE_CACHED_NONE);
    EXPECT_FALSE(Str(chk_gate_check_cache_key(live.get())).empty());
    uint8_t entry[CHK_GATE_CACHE_ENTRY_MAX];
    const int n = chk_gate_check_cache_entry(live.get(), entry, sizeof(entry));
    EXPECT_EQ(n > 0, tc.cacheable) << n;

    // The gateway's cache, by the same core and the same keys.
    gate::Config core = gate::DefaultConfig();
    core.cache.ttl = gate::Millis(60000);
    core.cache.actions = {0, 2};
    core.answer.daemon_headers = {{"X-Score", ""}, {"Set-Cookie", ""}};
    core.answer.daemon_headers_to = {true, true};
    msg::Response response = script.reply;
    response.Action = static_cast<msg::Response_Action>(tc.action);
    // (The gateway keeps verdicts, not answers: the entry bound is the C side's.)
    const bool over_bound = !tc.headers.empty() && tc.headers[0].Value.size() >= big.size();
    EXPECT_EQ(gate::VerdictCache(core.cache).Cacheable(gate::Decide(core.answer, response)),
              tc.cacheable || over_bound);
    if (n <= 0) continue;

    // Too small a buffer is said so, and writes nothing past it.
    EXPECT_EQ(chk_gate_check_cache_entry(live.get(), entry, static_cast<size_t>(n) - 1),
              CHK_ERANGE);
    Check cached(chk_gate_check_new());
    const Visitor v;
    ASSERT_EQ(chk_gate_check_set_target(cached.get(), v.target.data(), v.target.size()), CHK_OK);
    ASSERT_EQ(chk_gate_check_set_peer(cached.get(), v.peer_kind, v.peer.data(), v.peer.size()),
              CHK_OK);
    EXPECT_EQ(chk_gate_check_conclude_cached(cached.get(), entry, static_cast<size_t>(n), 0),
              CHK_ESTATE)
        << "not mapped yet";
    ASSERT_EQ(chk_gate_check_map(cached.get(), cfg.get()), CHK_OK);
    EXPECT_EQ(Str(chk_gate_check_cache_key(cached.get())),
              Str(chk_gate_check_cache_key(live.get())));
    ASSERT_EQ(chk_gate_check_conclude_cached(cached.get(), entry, static_cast<size_t>(n), 0),
              CHK_OK);
    EXPECT_EQ(chk_gate_check_cached(cached.get()), CHK_GATE_CACHED_FRESH);
    EXPECT_EQ(chk_gate_check_outcome(cached.get()), chk_gate_check_outcome(live.get()));
    EXPECT_EQ(chk_gate_check_status(cached.get()), chk_gate_check_status(live.get()));
    EXPECT_EQ(Str(chk_gate_check_action(cached.get())), Str(chk_gate_check_action(live.get())));
    EXPECT_EQ(Str(chk_gate_check_body(cached.get())), Str(chk_gate_check_body(live.get())));
    const std::vector<Header> a = Headers(cached.get()), b = Headers(live.get());
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].name, b[i].name);
      EXPECT_EQ(a[i].value, b[i].value);
    }
    // A verdict from the cache is never kept again (its age would restart).
    EXPECT_EQ(chk_gate_check_cache_entry(cached.get(), entry, sizeof(entry)), 0);

    // Where the action is not listed, the same entry is not served.
    Config other =
        MakeConfig(stub->path(), {{"cache_ttl_ms", "60000"}, {"cache_actions", "CAPTCHA"}});
    Check elsewhere(chk_gate_check_new());
    ASSERT_EQ(chk_gate_check_set_target(elsewhere.get(), v.target.data(), v.target.size()), CHK_OK);
    ASSERT_EQ(chk_gate_check_set_peer(elsewhere.get(), v.peer_kind, v.peer.data(), v.peer.size()),
              CHK_OK);
    ASSERT_EQ(chk_gate_check_map(elsewhere.get(), other.get()), CHK_OK);
    EXPECT_EQ(chk_gate_check_conclude_cached(elsewhere.get(), entry, static_cast<size_t>(n), 0),
              CHK_GATE_EINVAL);
    EXPECT_EQ(chk_gate_check_outcome(elsewhere.get()), CHK_ESTATE) << "nothing changed";
    const uint8_t junk[] = {0xff, 0xff, 0xff};
    EXPECT_EQ(chk_gate_check_conclude_cached(elsewhere.get(), junk, sizeof(junk), 0),
              CHK_GATE_EINVAL);
  }
}

// Stale entries stand in for the daemon failing only, and never for a
// refusal remembered; the key has the host in it.
TEST(GateCache, StaleOnlyForTheDaemonFailing) {
  StubScript deny;
  deny.verdicts.default_action = 2;
  auto stub = StubDaemon::StartInTempDir(deny);
  Config cfg = MakeConfig(stub->path(), {{"timeout_ms", "30"},
                                         {"cache_stale_age_ms", "60000"},
                                         {"cache_actions", "DENY"},
                                         {"fail_mode", "open"}});
  EXPECT_EQ(chk_gate_config_cache_ttl_ms(cfg.get()), 0);
  EXPECT_EQ(chk_gate_config_cache_stale_ms(cfg.get()), 60000);
  EXPECT_EQ(chk_gate_config_cache_on(cfg.get()), 1);
  Check c(chk_gate_check_new());
  Visitor a, b;
  a.fields = {{"Host", "a.test"}};
  b.fields = {{"Host", "b.test"}};
  RunCheck(c.get(), cfg.get(), b);
  const std::string key_b = Str(chk_gate_check_cache_key(c.get()));
  RunCheck(c.get(), cfg.get(), a);
  EXPECT_NE(Str(chk_gate_check_cache_key(c.get())), key_b);
  EXPECT_EQ(chk_gate_check_wants_stale(c.get()), 0) << "a verdict of the daemon's";
  uint8_t entry[CHK_GATE_CACHE_ENTRY_MAX];
  const int n = chk_gate_check_cache_entry(c.get(), entry, sizeof(entry));
  ASSERT_GT(n, 0);
  EXPECT_EQ(chk_gate_check_conclude_cached(c.get(), entry, static_cast<size_t>(n), 1), CHK_ESTATE);

  StubScript silent;
  silent.close_after = 0;
  silent.end = StubScript::End::kHold;
  stub->SetScript(silent);
  RunCheck(c.get(), cfg.get(), a);
  EXPECT_EQ(chk_gate_check_outcome(c.get()), CHK_GATE_FAIL_OPEN);
  ASSERT_EQ(chk_gate_check_wants_stale(c.get()), 1);
  ASSERT_EQ(chk_gate_check_conclude_cached(c.get(), entry, static_cast<size_t>(n), 1), CHK_OK);
  EXPECT_EQ(chk_gate_check_outcome(c.get()), CHK_GATE_DENY);
  EXPECT_EQ(chk_gate_check_cached(c.get()), CHK_GATE_CACHED_STALE);
  EXPECT_EQ(chk_gate_check_wants_stale(c.get()), 0) << "served once";

  // A refusal remembered has stood in already: no stale entry replaces it.
  std::unique_ptr<chk_gate_refusals, void (*)(chk_gate_refusals*)> memory(
      chk_gate_refusals_new(1u << 20, 600000), chk_gate_refusals_free);
  ASSERT_EQ(chk_gate_check_set_refusals(c.get(), memory.get()), CHK_OK);
  stub->SetScript(deny);
  RunCheck(c.get(), cfg.get(), a);
  stub->SetScript(silent);
  RunCheck(c.get(), cfg.get(), a);
  EXPECT_EQ(chk_gate_check_remembered(c.get()), 1);
  EXPECT_EQ(chk_gate_check_wants_stale(c.get()), 0);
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
      {"overload_status", "204", false, "400-599"},
      {"overload_status", "302", false, "400-599"},
      {"overload_status", "507", true, ""},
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
      {"socket", "", false, "an empty path"},
      {"timeout_ms", "60001", false, "want milliseconds, 1 to 60000"},
      {"redirect_status", "200", false, "want a redirect status"},
      {"daemon_ip_to", "visitor", true, ""},
      {"real_ip_to", "visitor", true, ""},  // the older name, for one release
      {"uid_query", "u", true, ""},
      {"uid_arg", "u", true, ""},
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
      {{"redirect_status", "300"}},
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

// The module's documents name the defaults that chk_gate_config_new gives: the
// client library's socket, and the exchange's bound.
TEST(GateConfig, TheModulesDocumentsNameTheLibrarysDefaults) {
  const chk_text socket = chk_default_socket_path();
  const std::string path(socket.ptr, socket.len);
  std::string man_path;  // as roff writes it: "\-" for each hyphen
  for (const char ch : path) man_path += ch == '-' ? std::string("\\-") : std::string(1, ch);
  const std::string timeout = std::to_string(CHK_GATE_DEFAULT_TIMEOUT_MS) + "ms";
  const std::pair<const char*, std::string> docs[] = {
      {"docs/ngx_http_chk_module.5", man_path},
      {"ngx_http_chk_module/examples/chk-site.conf", path},
  };
  for (const auto& [file, want] : docs) {
    SCOPED_TRACE(file);
    std::ifstream in(std::string(CHK_SOURCE_DIR) + "/" + file);
    ASSERT_TRUE(in) << "cannot read it";
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find(want), std::string::npos) << "the default socket " << want;
    EXPECT_NE(text.find(timeout), std::string::npos) << "the default bound " << timeout;
    EXPECT_EQ(text.find("/run/chk/chk.sock"), std::string::npos) << "a socket that is no default";
  }
}

}  // namespace
