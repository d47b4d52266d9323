// The drain on SIGTERM, as a restart under socket activation meets it: every
// connection the gate accepted gets its first request answered, a kept-alive
// one that was already answered closes (and is counted), and a connection
// that never sends holds the drain no longer than its header timeout.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "cmd/chk-gate/metrics.h"
#include "cmd/chk-gate/server.h"
#include "cmd/chk-gate/test_client.h"
#include "internal/testing/stub_daemon.h"
#include "internal/testing/temp_dir.h"

// Named: the test's sources share one translation unit.
namespace drain_test {
namespace {

using gatesrv::ServerConfig;
using gatesrv_test::Get;
using gatesrv_test::HttpClient;
using std::chrono::milliseconds;
using testing_util::StubDaemon;
using testing_util::StubScript;

class GateDrain : public ::testing::Test {
 protected:
  // One loop: once the drain has reached one of its connections, it has
  // reached them all.
  void Start(const std::function<void(ServerConfig&)>& tweak = {}) {
    stub_ = StubDaemon::StartInTempDir(StubScript{});
    ServerConfig c;
    c.listen = {"127.0.0.1:0", "unix:" + dir_.File("gate.sock")};
    c.ops_listen = "127.0.0.1:0";
    c.daemon_socket = stub_->path();
    c.threads = 1;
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
  // Read in-process: the operations listener closes with the drain.
  double Metric(const std::string& name) const {
    return gatesrv_test::MetricValue(server_->metrics().Text(), name);
  }
  // Until the gate holds `n` open connections (it has accepted them).
  bool WaitConnections(double n) const {
    return gatesrv_test::WaitFor([&] { return Metric("chk_gate_connections") == n; });
  }

  testing_util::TempDir dir_;
  std::unique_ptr<StubDaemon> stub_;
  std::unique_ptr<gatesrv::Server> server_;
};

TEST_F(GateDrain, AnswersTheFirstRequestOfEveryAcceptedConnection) {
  Start();
  const std::string ask = Get("/forward-auth", {"X-Forwarded-For: 192.0.2.1"});
  HttpClient kept(Tcp());
  ASSERT_EQ(kept.Send(ask).value_or(gatesrv_test::HttpAnswer{}).status, 200);
  // Accepted by the gate, its request not sent yet: a proxy's new connection
  // at the moment of a restart.
  HttpClient tcp_fresh(Tcp());
  HttpClient unix_fresh(Unix());
  ASSERT_TRUE(WaitConnections(3));
  std::thread stopper([&] { server_->Stop(); });
  // The answered kept-alive connection closes: the drain has begun.
  EXPECT_TRUE(kept.WaitClosed());
  for (HttpClient* fresh : {&tcp_fresh, &unix_fresh}) {
    auto a = fresh->Send(ask);
    if (!a) {
      ADD_FAILURE() << "a connection accepted before the drain was closed unanswered";
      continue;
    }
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->Header("Connection").value_or(""), "close");
    EXPECT_TRUE(fresh->WaitClosed());
  }
  stopper.join();
  EXPECT_EQ(Metric("chk_gate_connections_closed_idle_at_drain_total"), 1);
}

TEST_F(GateDrain, ASilentConnectionHoldsTheDrainNoLongerThanItsHeaderTimeout) {
  Start([](ServerConfig& c) {
    c.header_timeout = milliseconds(200);
    c.drain_timeout = milliseconds(120'000);
  });
  HttpClient silent(Tcp());
  ASSERT_TRUE(WaitConnections(1));
  const auto start = std::chrono::steady_clock::now();
  server_->Stop();
  // Far below the drain's own bound, even on a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(60'000));
  EXPECT_TRUE(silent.WaitClosed());
  EXPECT_EQ(Metric("chk_gate_connections_closed_idle_at_drain_total"), 0);
}

}  // namespace
}  // namespace drain_test
