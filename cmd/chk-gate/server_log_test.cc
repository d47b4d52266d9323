// The gate's failure lines and readiness through the in-process server, with
// no daemon and then one: a line per outage (not per request) that names the
// socket, the line of its end, the readiness gauge following the verdicts'
// exchanges, and the process's own series on /metrics.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cmd/chk-gate/server.h"
#include "cmd/chk-gate/test_client.h"
#include "internal/testing/stub_daemon.h"
#include "internal/testing/temp_dir.h"

namespace {

using gatesrv::ServerConfig;
using gatesrv_test::Get;
using gatesrv_test::HttpClient;
using std::chrono::milliseconds;
using testing_util::StubDaemon;

constexpr milliseconds kPatient{10'000};

// Runs a real server on two ephemeral loopback ports, with the failure log's clock and output
// replaced by members of the fixture, so tests set the log's time and read its lines back.
class GateLog : public ::testing::Test {
 protected:
  void Start(const std::string& daemon_socket) {
    ServerConfig c;
    c.listen = {"127.0.0.1:0"};
    c.ops_listen = "127.0.0.1:0";
    c.daemon_socket = daemon_socket;
    c.threads = 2;
    c.exchange_timeout = kPatient;
    // Log time moves only when a test changes seconds_, so intervals and outage lengths come out
    // exact without sleeping.
    c.log_clock = [this] {
      return gatesrv::FailureLog::TimePoint(std::chrono::seconds(seconds_.load()));
    };
    // The view is copied into a string, and the lock pairs with the one in Lines().
    c.log_sink = [this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
    };
    server_ = std::make_unique<gatesrv::Server>(c);
    const base::Error err = server_->Start();
    // A failed ASSERT leaves only Start; the calling test body carries on.
    ASSERT_FALSE(err) << err.Message();
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }
  // Opens a new connection for each call. A missing answer fails the test and returns 0, which
  // matches no expected status.
  int Ask() {
    HttpClient c(server_->verdict_addresses()[0]);
    const auto a = c.Send(Get("/forward-auth", {"X-Forwarded-For: 192.0.2.7"}));
    EXPECT_TRUE(a.has_value());
    return a ? a->status : 0;
  }
  std::string MetricsText() {
    HttpClient c(server_->ops_address());
    const auto a = c.Send(Get("/metrics"));
    return a ? a->body : "";
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

  testing_util::TempDir dir_;
  std::atomic<int64_t> seconds_{1000};
  std::mutex mu_;
  std::vector<std::string> lines_;
  // Declared last, so destroyed first: the clock and sink lambdas capture this and use the members
  // above.
  std::unique_ptr<gatesrv::Server> server_;
};

TEST_F(GateLog, ADaemonDownIsOneLineNotOnePerRequestAndItsReturnIsAnother) {
  const std::string socket = dir_.File("daemon.sock");
  Start(socket);
  // Nothing listens at the path yet, so each dial fails with errno 2, and all 20 failures fall at
  // log time 1000.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Ask(), 200) << "failing open";
  std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "chk-gate: daemon " + socket +
                          ": exchange failed: dial no_socket: No such file or directory (errno "
                          "2); failing open\n");
  // No probe was asked: the verdicts' own exchanges set readiness.
  EXPECT_EQ(gatesrv_test::MetricValue(MetricsText(), "chk_gate_ready"), 0);

  base::Error err;
  StubDaemon::Options o;
  o.path = socket;
  auto stub = StubDaemon::Listen(std::move(o), &err);
  ASSERT_TRUE(stub) << err.Message();
  stub->Serve();
  EXPECT_EQ(Ask(), 200);
  EXPECT_EQ(gatesrv_test::MetricValue(MetricsText(), "chk_gate_ready"), 1);
  EXPECT_EQ(Lines().size(), 1u) << "within the interval of the last line";
  // Log time goes from 1000 to 1010. The next answered exchange writes the recovery line, with the
  // loop's 20 failures and 1010 - 1000 = 10 s; the second Ask adds no line.
  seconds_ += 10;
  EXPECT_EQ(Ask(), 200);
  EXPECT_EQ(Ask(), 200);
  lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "chk-gate: daemon " + socket +
                          ": exchanges answered again after 20 failures over 10 s\n");
  // The stub is local to this test and would be gone before TearDown runs, so the server stops
  // first; the reset leaves TearDown nothing to stop.
  server_->Stop();
  server_.reset();
}

TEST_F(GateLog, MetricsCarryTheProcessAndTheBuild) {
  Start(dir_.File("daemon.sock"));
  const std::string text = MetricsText();
  EXPECT_EQ(gatesrv_test::MetricValue(text, "chk_gate_build_info", {"version=\""}), 1) << text;
  EXPECT_GE(gatesrv_test::MetricValue(text, "process_cpu_seconds_total"), 0) << text;
  // Loaded and running: some MiB resident, a few descriptors (the listeners at
  // least), started after 2020 and not in the future.
  EXPECT_GT(gatesrv_test::MetricValue(text, "process_resident_memory_bytes"), 1 << 20);
  EXPECT_GE(gatesrv_test::MetricValue(text, "process_open_fds"), 3);
  const double start = gatesrv_test::MetricValue(text, "process_start_time_seconds");
  EXPECT_GT(start, 1.5e9);
  // The current time is cut to whole seconds, so a start at 100.6 read at 100.9 would exceed 100;
  // the added 1 makes the bound 101.
  EXPECT_LE(start, static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count()) +
                       1);
  EXPECT_NE(text.find("# TYPE process_cpu_seconds_total counter\n"), std::string::npos);
}

}  // namespace
