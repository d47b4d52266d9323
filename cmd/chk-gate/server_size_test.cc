// A visitor's padding, in-process against the stub daemon: a request too large
// for the daemon's frame is cut to fit and asked, never given the failure
// policy, so a denied visitor stays denied whatever it sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/chk-gate/server.h"
#include "cmd/chk-gate/test_client.h"
#include "gate/request.h"
#include "internal/testing/stub_daemon.h"
#include "internal/testing/temp_dir.h"

namespace {
namespace size_test {  // the test binary is one translation unit

using gatesrv_test::Get;
using gatesrv_test::HttpClient;

// Serves both as the gate's exchange timeout and as the wait for the stub, long enough that a slow
// machine does not turn a deny into a timeout.
constexpr std::chrono::milliseconds kPatient{10'000};
// The stub denies this address alone, so a 403 shows that the address outlived the cutting.
constexpr const char* kDenied = "203.0.113.9";

// Each test gets its own stub and server, so the counters start afresh; within a test they add up
// over the requests.
class GateSize : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_util::StubScript script;
    script.verdicts.actions[kDenied] = static_cast<int32_t>(msg::Response_Action::DENY);
    stub_ = testing_util::StubDaemon::StartInTempDir(std::move(script));
    gatesrv::ServerConfig c;
    c.listen = {"127.0.0.1:0"};
    // Port 0 lets the system pick a free port, so the helpers read the real addresses back from
    // the server.
    c.ops_listen = "127.0.0.1:0";
    c.daemon_socket = stub_->path();
    c.threads = 2;
    c.exchange_timeout = kPatient;
    ASSERT_FALSE(gatesrv::Validate(c));
    server_ = std::make_unique<gatesrv::Server>(c);
    ASSERT_FALSE(server_->Start());
  }
  void TearDown() override {
    // gtest runs this even after a fatal failure in SetUp, when there may be no server yet.
    if (server_) server_->Stop();
  }

  int Ask(const std::string& request) {
    HttpClient c(server_->verdict_addresses()[0]);
    const auto a = c.Send(request);
    EXPECT_TRUE(a.has_value());
    // 0 matches no expected status, so a lost answer fails the caller's check too.
    return a ? a->status : 0;
  }

  // The sum over the series of `name`, all labels; -1 when there is none.
  double Metric(const std::string& name) {
    HttpClient c(server_->ops_address());
    const auto a = c.Send(Get("/metrics"));
    if (!a) return -1;
    std::istringstream in(a->body);
    double sum = -1;
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with(name) || line.size() <= name.size()) continue;
      // The name must end here: a longer name that merely starts with it is another series.
      if (line[name.size()] != '{' && line[name.size()] != ' ') continue;
      // The first match lifts the sum from -1 to 0 before adding: series of 2 and 3 give 2, then
      // 5.
      sum = std::max(sum, 0.0) + std::strtod(line.c_str() + line.rfind(' ') + 1, nullptr);
    }
    return sum;
  }

  std::unique_ptr<testing_util::StubDaemon> stub_;
  std::unique_ptr<gatesrv::Server> server_;
};

TEST_F(GateSize, APaddedRequestOfADeniedVisitorIsDenied) {
  const std::string ua = "User-Agent: " + std::string(65532, 'u');
  const std::string long_path = "/" + std::string(65999, 'p');
  const std::string uid = "Cookie: uid=" + std::string(70000, 'i');
  struct Case {
    std::string name;
    std::string target;
    std::vector<std::string> headers;
    // Summed over the cases this gives 1+1+1+4+1+1 = 9, the counter's expected value.
    std::size_t cut = 1;  // texts cut
  };
  const Case cases[] = {
      {"forward-auth, a 65,532-byte user agent",
       "/forward-auth",
       {std::string("X-Forwarded-For: ") + kDenied, ua}},
      {"forward-auth, a 66,000-byte target",
       "/forward-auth",
       {std::string("X-Forwarded-For: ") + kDenied, "X-Forwarded-Uri: " + long_path}},
      {"forward-auth, a 66,000-byte target of the gate's own",
       "/forward-auth?" + std::string(65986, 'q'),
       {std::string("X-Forwarded-For: ") + kDenied}},
      {"forward-auth, every text huge",
       "/forward-auth",
       {std::string("X-Forwarded-For: ") + kDenied, ua, "X-Forwarded-Uri: " + long_path, uid,
        "X-Forwarded-Host: " + std::string(40000, 'h')},
       4},
      {"nginx, a 65,532-byte user agent", "/auth", {std::string("X-Real-IP: ") + kDenied, ua}},
      {"nginx, a 66,000-byte target",
       "/auth",
       {std::string("X-Real-IP: ") + kDenied, "X-Original-URI: " + long_path}},
  };
  std::size_t asked = 0;
  std::size_t cut = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> headers = c.headers;
    const bool nginx = c.target == "/auth";
    // A fresh id for each case: a repeated one would be answered from the replay store, without an
    // exchange.
    const std::string id = "size-" + std::to_string(asked);
    if (nginx) headers.push_back("X-Request-Id: " + id);
    const int status = Ask(Get(c.target, headers));
    if (nginx) {
      EXPECT_EQ(status, 401);
      // nginx's check only says 401; the replay under the same id shows the deny's real status and
      // must add no exchange.
      EXPECT_EQ(Ask(Get("/verdict", {"X-Request-Id: " + id})), 403);
    } else {
      EXPECT_EQ(status, 403);
    }
    // Asked, within the frame, for the visitor's own address.
    ++asked;
    // The gate may answer before the stub has recorded the exchange, so wait before reading its
    // lists.
    ASSERT_TRUE(stub_->WaitServed(asked, kPatient));
    const std::vector<std::vector<uint8_t>> frames = stub_->Requests();
    // After the first case a 403 could also come from the gate's memory of refusals; one new frame
    // per case shows that the daemon was really asked.
    ASSERT_EQ(frames.size(), asked);
    EXPECT_LE(frames.back().size(), 2 + gate::kMaxRequestSize);
    const std::optional<msg::Request> sent = stub_->DecodedRequests().back();
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->Ip, kDenied);
    cut += c.cut;
  }
  EXPECT_EQ(Metric("chk_gate_request_fields_cut_total"), static_cast<double>(cut));
  // Takes both 0 and -1, the value for a series that does not exist.
  EXPECT_LE(Metric("chk_gate_failures_total"), 0) << "no failure policy";
}

// Optional fields go before any text is cut; both are counted.
TEST_F(GateSize, DroppedAndCutFieldsAreCounted) {
  std::vector<std::string> headers = {std::string("X-Forwarded-For: ") + kDenied,
                                      "Accept-Language: " + std::string(40000, 'l'),
                                      "User-Agent: " + std::string(40000, 'u')};
  EXPECT_EQ(Ask(Get("/forward-auth", headers)), 403);
  // Without the 40,000-byte language the 40,000-byte user agent fits, so nothing is cut.
  EXPECT_EQ(Metric("chk_gate_request_fields_dropped_total"), 1);
  EXPECT_EQ(Metric("chk_gate_request_fields_cut_total"), 0);
  headers.push_back("X-Forwarded-Uri: /" + std::string(40000, 'p'));
  EXPECT_EQ(Ask(Get("/forward-auth", headers)), 403);
  EXPECT_EQ(Metric("chk_gate_request_fields_dropped_total"), 2);
  // The language is dropped again, but user agent and path still make 80,001 bytes, so both are
  // cut.
  EXPECT_EQ(Metric("chk_gate_request_fields_cut_total"), 2);
}

}  // namespace size_test
}  // namespace
