// The gate's HTTP: the framing rules that keep a proxy and the gate agreeing
// on where each request ends (the known smuggling shapes, over a raw socket),
// fields of any length up to the header's bound, and every request answered
// and its connection let go, whatever it held.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/chk-gate/http_parser.h"
#include "cmd/chk-gate/metrics.h"
#include "cmd/chk-gate/server.h"
#include "cmd/chk-gate/test_client.h"
#include "internal/testing/stub_daemon.h"
#include "internal/testing/temp_dir.h"

// Named apart from the other test files', which one unity build compiles together.
namespace gatesrv_http_test {
namespace {

using gatesrv::RequestParser;
using gatesrv::ServerConfig;
using gatesrv_test::Get;
using gatesrv_test::HttpClient;
using std::chrono::milliseconds;
using testing_util::StubDaemon;
using testing_util::StubScript;

constexpr milliseconds kPatient{10'000};

// Allowed by default; 10.0.0.2 is refused (403 on /forward-auth).
StubScript DenyTen() {
  StubScript s;
  s.verdicts.actions["10.0.0.2"] = static_cast<int32_t>(msg::Response_Action::DENY);
  return s;
}

class GateHttp : public ::testing::Test {
 protected:
  void Start(StubScript script, const std::function<void(ServerConfig&)>& tweak = {}) {
    stub_ = StubDaemon::StartInTempDir(std::move(script));
    ServerConfig c;
    c.listen = {"127.0.0.1:0"};
    c.ops_listen = "";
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

  // The open connections the server counts.
  double Connections() const {
    return gatesrv_test::MetricValue(server_->metrics().Text(), "chk_gate_connections");
  }
  // Waits for the count to be `want`: a state, never a guessed time.
  bool WaitConnections(double want) const {
    return gatesrv_test::WaitFor([&] { return Connections() == want; }, kPatient);
  }

  testing_util::TempDir dir_;
  std::unique_ptr<StubDaemon> stub_;
  std::unique_ptr<gatesrv::Server> server_;
};

const std::string kAllow = "X-Forwarded-For: 192.0.2.1\r\n";
const std::string kDeny = "X-Forwarded-For: 10.0.0.2\r\n";

std::string Post(const std::string& headers, const std::string& body) {
  return "POST /forward-auth HTTP/1.1\r\nHost: gate.test\r\n" + kAllow + headers + "\r\n" + body;
}
std::string Chunked(const std::string& body) {
  return Post("Transfer-Encoding: chunked\r\n", body);
}

struct FramingCase {
  const char* name;
  std::string request;        // written at once
  std::vector<int> statuses;  // the answers, in order
  bool closes;                // the connection ends after them
};

// The known shapes of request smuggling, and their neighbours that are fine.
std::vector<FramingCase> FramingCases() {
  const std::string smuggled = "GET /forward-auth HTTP/1.1\r\nHost: gate.test\r\n" + kDeny + "\r\n";
  return {
      {"content-length body", Post("Content-Length: 5\r\n", "hello"), {200}, false},
      {"chunked body", Chunked("5\r\nhello\r\n0\r\n\r\n"), {200}, false},
      {"TE then CL",
       Post("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "0\r\n\r\n"),
       {400},
       true},
      {"CL then TE",
       Post("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"),
       {400},
       true},
      {"gzip TE then CL",
       Post("Transfer-Encoding: gzip\r\nContent-Length: 5\r\n", "hello"),
       {400},
       true},
      {"xchunked", Post("Transfer-Encoding: xchunked\r\n", "0\r\n\r\n" + smuggled), {400}, true},
      {"chunked not last", Post("Transfer-Encoding: chunked, gzip\r\n", "0\r\n\r\n"), {400}, true},
      {"chunked twice", Post("Transfer-Encoding: chunked, chunked\r\n", "0\r\n\r\n"), {400}, true},
      {"chunked on two lines",
       Post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"),
       {400},
       true},
      {"unknown coding", Post("Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n"), {501}, true},
      {"unknown coding, own line",
       Post("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"),
       {501},
       true},
      {"empty TE", Post("Transfer-Encoding: ,\r\n", ""), {400}, true},
      {"TE in HTTP/1.0",
       "POST /forward-auth HTTP/1.0\r\n" + kAllow + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       {400},
       true},
      {"CL twice, equal", Post("Content-Length: 5\r\nContent-Length: 5\r\n", "hello"), {400}, true},
      {"CL differing", Post("Content-Length: 5\r\nContent-Length: 6\r\n", "hello!"), {400}, true},
      {"CL list", Post("Content-Length: 5, 5\r\n", "hello"), {400}, true},
      {"CL signed", Post("Content-Length: +5\r\n", "hello"), {400}, true},
      {"CL overflowing", Post("Content-Length: 99999999999999999999999\r\n", ""), {400}, true},
      {"CL beyond the body limit", Post("Content-Length: 2000000\r\n", ""), {413}, true},
      {"obs-fold",
       "GET /forward-auth HTTP/1.1\r\nHost: gate.test\r\nX-Forwarded-For: 192.0.2.1\r\n"
       " 10.0.0.2\r\n\r\n",
       {400},
       true},
      {"obs-fold after an empty line",
       "GET /forward-auth HTTP/1.1\r\nHost: gate.test\r\nX-Forwarded-For:\r\n\t10.0.0.2\r\n\r\n",
       {400},
       true},
      {"bare LF everywhere", "GET /forward-auth HTTP/1.1\nHost: gate.test\n\n", {400}, true},
      {"bare LF in a field",
       "GET /forward-auth HTTP/1.1\r\nHost: gate.test\r\nX-A: b\n" + kDeny + "\r\n",
       {400},
       true},
      {"bare CR in a field",
       "GET /forward-auth HTTP/1.1\r\nHost: gate.test\r\nX-A: b\r" + kDeny + "\r\n",
       {400},
       true},
      {"chunk size overflowing", Chunked("10000000000000005\r\nhello\r\n0\r\n\r\n"), {400}, true},
      {"chunk size beyond the body limit",
       Chunked("ffffffffffffffff\r\nhello\r\n0\r\n\r\n"),
       {413},
       true},
      {"chunk extension",
       Chunked("5;name=value;q=\"a b\"\r\nhello\r\n0;last\r\n\r\n"),
       {200},
       false},
      {"LF in a chunk extension", Chunked("5;a=\"x\ny\"\r\nhello\r\n0\r\n\r\n"), {400}, true},
      {"chunk data without its CRLF", Chunked("5\r\nhelloX\r\n0\r\n\r\n"), {400}, true},
      {"chunk line with a bare LF", Chunked("5\nhello\r\n0\r\n\r\n"), {400}, true},
      {"negative chunk size", Chunked("-5\r\nhello\r\n0\r\n\r\n"), {400}, true},
      {"0x chunk size", Chunked("0x5\r\nhello\r\n0\r\n\r\n"), {400}, true},
      {"chunk size after a space", Chunked(" 5\r\nhello\r\n0\r\n\r\n"), {400}, true},
      {"two requests in one write",
       Get("/forward-auth", {"X-Forwarded-For: 192.0.2.1"}) +
           Get("/forward-auth", {"X-Forwarded-For: 10.0.0.2"}),
       {200, 403},
       false},
      {"a request in a length body",
       Post("Content-Length: " + std::to_string(smuggled.size()) + "\r\n", smuggled),
       {200},
       false},
      {"a request in a chunk",
       Chunked([&] {
         std::ostringstream hex;
         hex << std::hex << smuggled.size();
         return hex.str() + "\r\n" + smuggled + "\r\n0\r\n\r\n";
       }()),
       {200},
       false},
      {"a request in a trailer", Chunked("0\r\n" + kDeny + "\r\n"), {200}, false},
      {"no Host", "GET /forward-auth HTTP/1.1\r\n" + kAllow + "\r\n", {400}, true},
      {"two Hosts",
       "GET /forward-auth HTTP/1.1\r\nHost: a\r\nHost: b\r\n" + kAllow + "\r\n",
       {400},
       true},
      {"Host with user information",
       "GET /forward-auth HTTP/1.1\r\nHost: u@gate.test\r\n" + kAllow + "\r\n",
       {400},
       true},
      {"Host with a space",
       "GET /forward-auth HTTP/1.1\r\nHost: a b\r\n" + kAllow + "\r\n",
       {400},
       true},
      {"HTTP/1.0 without Host", "GET /forward-auth HTTP/1.0\r\n" + kAllow + "\r\n", {200}, true},
      {"HTTP/1.0 kept alive, without Host",
       "GET /forward-auth HTTP/1.0\r\nConnection: keep-alive\r\n" + kAllow + "\r\n",
       {200},
       false},
      {"absolute-form",
       "GET http://shop.example/forward-auth?a=1 HTTP/1.1\r\nHost: shop.example\r\n" + kAllow +
           "\r\n",
       {200},
       false},
      {"absolute-form chooses by its path",
       "GET HTTP://shop.example/nothing/forward-auth HTTP/1.1\r\nHost: x\r\n" + kAllow + "\r\n",
       {404},
       false},
      {"absolute-form without a host",
       "GET http:///forward-auth HTTP/1.1\r\nHost: x\r\n" + kAllow + "\r\n",
       {400},
       true},
      {"authority-form",
       "CONNECT shop.example:443 HTTP/1.1\r\nHost: x\r\n" + kAllow + "\r\n",
       {400},
       true},
      {"HTTP/2.0 request line", "GET /forward-auth HTTP/2.0\r\nHost: x\r\n\r\n", {400}, true},
      {"Connection: Upgrade",
       "GET /forward-auth HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n" +
           kAllow + "\r\n",
       {200},
       false},
      {"Connection: close",
       "GET /forward-auth HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + kAllow + "\r\n",
       {200},
       true},
  };
}

// Each row: the answers, and then either the close or a next request on the
// same connection answered as its own (the stream still in step: nothing of
// the row's request is taken for a request).
TEST_F(GateHttp, FramingIsStrictAndEachRequestEndsWhereTheProxyEndsIt) {
  Start(DenyTen());
  for (const FramingCase& c : FramingCases()) {
    SCOPED_TRACE(c.name);
    HttpClient client(Tcp());
    client.Write(c.request);
    for (const int want : c.statuses) {
      const auto a = client.Read();
      ASSERT_TRUE(a) << "no answer";
      EXPECT_EQ(a->status, want);
      EXPECT_NE(a->status, 101);
    }
    if (c.closes) {
      EXPECT_TRUE(client.WaitClosed());
    } else {
      const auto next = client.Send(Get("/forward-auth", {"X-Forwarded-For: 10.0.0.2"}));
      ASSERT_TRUE(next) << "the connection did not stay open";
      EXPECT_EQ(next->status, 403) << "the next request is answered as itself";
    }
  }
}

// What the daemon is told comes from the header: never a trailer, and for an
// absolute-form target its authority, in place of Host.
TEST_F(GateHttp, TrailersAreNotBelievedAndAnAbsoluteTargetNamesTheHost) {
  Start(DenyTen(), [](ServerConfig& c) { c.core.request.trust_loopback = false; });
  // An untrusted peer: its own address, whatever it claims; the URL from the
  // target; the host from Host.
  HttpClient client(Tcp());
  client.Write(
      "POST http://shop.example:8080/forward-auth?a=1 HTTP/1.1\r\nHost: other.example\r\n"
      "Transfer-Encoding: chunked\r\n\r\n0\r\nHost: trailer.example\r\n"
      "X-Forwarded-For: 10.0.0.2\r\n\r\n");
  const auto a = client.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  ASSERT_TRUE(stub_->WaitServed(1, kPatient));
  const auto requests = stub_->DecodedRequests();
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_TRUE(requests[0].has_value());
  EXPECT_EQ(requests[0]->Ip, "127.0.0.1");
  EXPECT_EQ(requests[0]->Host, "shop.example:8080");
  EXPECT_EQ(requests[0]->Url, "/forward-auth?a=1");
}

TEST_F(GateHttp, TrailerAddressFromATrustedProxyIsNotBelieved) {
  Start(DenyTen());
  HttpClient client(Tcp());
  const auto a = client.Send(Chunked("5\r\nhello\r\n0\r\n" + kDeny + "\r\n"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  ASSERT_TRUE(stub_->WaitServed(1, kPatient));
  const auto requests = stub_->DecodedRequests();
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_TRUE(requests[0].has_value());
  EXPECT_EQ(requests[0]->Ip, "192.0.2.1");
}

// A client that waits for 100 before its body gets it, then its answer; the
// body is read, so the connection stays in step.
TEST_F(GateHttp, ExpectContinueIsAskedForAndTheBodyRead) {
  Start(DenyTen());
  HttpClient client(Tcp());
  client.Write(Post("Content-Length: 5\r\nExpect: 100-continue\r\n", ""));
  const auto go = client.Read();
  ASSERT_TRUE(go);
  EXPECT_EQ(go->status, 100);
  client.Write("hello");
  const auto a = client.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  // Without a body, or from HTTP/1.0, there is nothing to ask for.
  const auto none = client.Send(Post("Expect: 100-continue\r\n", ""));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 200);
  const auto next = client.Send(Get("/forward-auth", {"X-Forwarded-For: 10.0.0.2"}));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 403);
}

// An answer that ends the connection while the peer is still sending (a body
// beyond its bound here) goes with a FIN, and what follows is read and
// dropped: a close with unread bytes would reset the connection, and a reset
// can destroy the answer before the proxy reads it.
TEST_F(GateHttp, AClosingAnswerIsNotResetByWhatThePeerStillSends) {
  Start(DenyTen(), [](ServerConfig& c) { c.body_limit = 1024; });
  const std::string& address = Tcp();
  const std::size_t colon = address.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(address.substr(colon + 1))));
  ASSERT_EQ(inet_pton(AF_INET, address.substr(0, colon).c_str(), &sa.sin_addr), 1);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)), 0);
  auto send_all = [fd](std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  };
  ASSERT_TRUE(send_all(Post("Content-Length: 100000\r\n", std::string(4096, 'b'))));
  // The answer, up to the FIN that follows it.
  std::string got;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    ASSERT_GE(n, 0) << "reset before the answer was read: " << std::strerror(errno);
    if (n == 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_TRUE(got.starts_with("HTTP/1.1 413")) << got;
  // More of the body after the answer: read and dropped, never a reset.
  EXPECT_TRUE(send_all(std::string(32 << 10, 'b')));
  ::shutdown(fd, SHUT_WR);
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, static_cast<int>(kPatient.count())), 1);
  int err = 0;
  socklen_t len = sizeof(err);
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len), 0);
  EXPECT_EQ(err, 0) << std::strerror(err);
  ::close(fd);
  EXPECT_TRUE(WaitConnections(0));
}

// Fields far longer than 64 KiB (Beast's own fields keep lengths in 16 bits)
// are taken up to the header's bound: each request is answered by its
// verdict, or 431 beyond the bound, and once the client goes its connection
// is no longer counted.
TEST_F(GateHttp, OversizedFieldsAreAnsweredAndTheirConnectionsLetGo) {
  Start(DenyTen(), [](ServerConfig& c) {
    // A session left behind would stay until this; the test waits less.
    c.header_timeout = milliseconds(600'000);
    c.idle_timeout = milliseconds(600'000);
  });
  ASSERT_TRUE(WaitConnections(0));
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"65,534-byte value",
       Get("/forward-auth", {"X-Forwarded-For: 192.0.2.1", "X-Big: " + std::string(65534, 'v')}),
       200},
      {"1,000,000-byte value",
       Get("/forward-auth", {"X-Forwarded-For: 10.0.0.2", "X-Big: " + std::string(1'000'000, 'v')}),
       403},
      {"70,000-byte name",
       Get("/forward-auth", {"X-Forwarded-For: 192.0.2.1", std::string(70'000, 'n') + ": v"}), 200},
      {"1,000,000-byte address chain",
       Get("/forward-auth", {"X-Forwarded-For: " +
                             [] {
                               std::string chain;
                               while (chain.size() < 1'000'000) chain += "127.0.0.9, ";
                               return chain + "10.0.0.2";
                             }()}),
       403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      HttpClient client(Tcp());
      const auto a = client.Send(c.request);
      ASSERT_TRUE(a) << "no answer";
      EXPECT_EQ(a->status, c.status);
      // Kept alive: a request as usual after it.
      const auto next = client.Send(Get("/forward-auth", {"X-Forwarded-For: 192.0.2.1"}));
      ASSERT_TRUE(next);
      EXPECT_EQ(next->status, 200);
    }
    EXPECT_TRUE(WaitConnections(0)) << Connections() << " left open";
  }
  // Beyond the header's bound, one field or many: 431 and a close.
  {
    HttpClient client(Tcp());
    const auto a = client.Send(Get(
        "/forward-auth", {"X-Forwarded-For: 192.0.2.1", "X-Big: " + std::string(1'200'000, 'v')}));
    ASSERT_TRUE(a) << "no answer";
    EXPECT_EQ(a->status, 431);
    EXPECT_TRUE(client.WaitClosed());
  }
  EXPECT_TRUE(WaitConnections(0)) << Connections() << " left open";
}

// Feeds `bytes` as a reader does, `step` bytes at a time: what the parser
// leaves unused stays in the buffer, more is added behind it.
void Feed(RequestParser& p, std::string_view bytes, std::size_t step) {
  std::string buffer;
  std::size_t fed = 0;
  while (p.state() == RequestParser::State::kMore && fed < bytes.size()) {
    const std::size_t n = std::min(step, bytes.size() - fed);
    buffer.append(bytes.substr(fed, n));
    fed += n;
    while (!buffer.empty() && p.state() == RequestParser::State::kMore) {
      const std::size_t used = p.Put(buffer);
      buffer.erase(0, used);
      if (used == 0) break;
    }
  }
}

// The server's table once more, straight into the parser and in pieces: the
// first request of each row ends the same whichever way its bytes arrive.
TEST(RequestParser, FramingIsTheSameWhateverTheReadSizes) {
  const ServerConfig defaults;
  for (const FramingCase& c : FramingCases()) {
    SCOPED_TRACE(c.name);
    const int want = c.statuses.front();
    const bool refused = want == 400 || want == 413 || want == 431 || want == 501;
    for (const std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5},
                                   std::size_t{7}, c.request.size()}) {
      SCOPED_TRACE(step);
      RequestParser p;
      p.Start(defaults.header_limit, defaults.body_limit);
      Feed(p, c.request, step);
      if (refused) {
        EXPECT_EQ(p.state(), RequestParser::State::kFailed);
        EXPECT_EQ(p.status(), want) << p.reason();
      } else {
        EXPECT_EQ(p.state(), RequestParser::State::kDone) << p.reason();
      }
    }
  }
}

// What the mapping is given (a trailer never among the fields, an
// absolute-form target as its path), and a fold or a bound in any piece.
TEST(RequestParser, WhatItKeepsAndWhatItRefuses) {
  struct Case {
    const char* name;
    std::string bytes;
    RequestParser::State state;
    int status;
    std::string_view target;
  };
  const Case cases[] = {
      {"chunked with trailer",
       "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3;x=y\r\nabc\r\n0\r\nX-T: 1\r\n\r\n",
       RequestParser::State::kDone, 0, "/a"},
      {"absolute-form, empty path", "GET http://h?q=1 HTTP/1.1\r\nHost: h\r\n\r\n",
       RequestParser::State::kDone, 0, "/?q=1"},
      {"obs-fold", "GET /a HTTP/1.1\r\nHost: h\r\nX: a\r\n b\r\n\r\n",
       RequestParser::State::kFailed, 400, ""},
      {"obs-fold in a trailer",
       "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: a\r\n b\r\n\r\n",
       RequestParser::State::kFailed, 400, ""},
      {"unknown coding", "POST /a HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: br, chunked\r\n\r\n",
       RequestParser::State::kFailed, 501, ""},
      {"header beyond the bound", "GET /a HTTP/1.1\r\nHost: h\r\nX: " + std::string(5000, 'x'),
       RequestParser::State::kFailed, 431, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::size_t step : {std::size_t{1}, std::size_t{7}, c.bytes.size()}) {
      SCOPED_TRACE(step);
      RequestParser p;
      p.Start(4096, 1024);
      Feed(p, c.bytes, step);
      EXPECT_EQ(p.state(), c.state);
      EXPECT_EQ(p.status(), c.status) << p.reason();
      if (c.state == RequestParser::State::kDone) {
        EXPECT_EQ(p.Request().target, c.target);
        for (const gate::Field& f : p.Request().fields) {
          EXPECT_NE(f.name, "X-T") << "a trailer field became a header field";
        }
      }
    }
  }
}

}  // namespace
}  // namespace gatesrv_http_test
