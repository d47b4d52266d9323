// What a connection keeps between requests. The bytes that this program holds
// are counted at operator new and delete (malloc_usable_size of each block), so
// the test reads what is still allocated, whatever the allocator hands back
// to the system and whichever thread allocated it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmd/chk-gate/metrics.h"
#include "cmd/chk-gate/server.h"
#include "cmd/chk-gate/test_client.h"
#include "internal/testing/live_bytes.h"
#include "internal/testing/stub_daemon.h"
#include "internal/testing/temp_dir.h"

namespace {

// One loopback listener, no operations endpoint, two threads, `daemon`.
gatesrv::ServerConfig OneListener(const std::string& daemon) {
  gatesrv::ServerConfig c;
  c.listen = {"127.0.0.1:0"};
  c.ops_listen = "";
  c.daemon_socket = daemon;
  c.threads = 2;
  c.exchange_timeout = std::chrono::milliseconds(10'000);
  return c;
}

// A Go proxy (Caddy, Traefik) passes on up to a megabyte of a visitor's
// headers. Keep-alive connections that once carried one must not each hold
// it, its parsed fields and its buffer until they close: thousands of them
// would hold gigabytes.
TEST(GateMemory, AConnectionKeepsNoneOfItsLastRequest) {
  auto stub = testing_util::StubDaemon::StartInTempDir(testing_util::StubScript{});
  const gatesrv::ServerConfig c = OneListener(stub->path());
  ASSERT_FALSE(gatesrv::Validate(c));
  gatesrv::Server server(c);
  ASSERT_FALSE(server.Start());

  std::vector<std::string> headers = {"X-Forwarded-For: 192.0.2.1"};
  for (int i = 0; i < 10'000; ++i) headers.push_back("X-Filler: " + std::string(90, 'a'));
  const std::string request = gatesrv_test::Get("/forward-auth", headers);
  ASSERT_LT(request.size(), c.header_limit);

  constexpr int kConnections = 32;  // about 3 MiB each when kept
  std::vector<std::unique_ptr<gatesrv_test::HttpClient>> clients;
  clients.reserve(kConnections);
  const long long before = testing_util::LiveBytes();
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<gatesrv_test::HttpClient>(server.verdict_addresses()[0]));
    const auto answer = clients.back()->Send(request);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200);
  }
  const long long held = testing_util::LiveBytes() - before;
  EXPECT_LT(held, 8ll << 20) << "bytes held by " << kConnections << " idle connections";
  server.Stop();
}

// The connections open in the server's gauge, read in-process.
double OpenConnections(const gatesrv::Server& server) {
  return gatesrv_test::MetricValue(server.metrics().Text(), "chk_gate_connections");
}

// A burst of large requests at once (a 60,000-byte User-Agent each, what the
// daemon's request carries in full): once it is over, what it took is given
// back, both while its connections stay open and idle and once they close.
TEST(GateMemory, ABurstGivesBackWhatItTook) {
  // The stub shares the process: it must keep none of the requests it serves.
  testing_util::TempDir dir;
  testing_util::StubDaemon::Options o;
  o.path = dir.File("stub.sock");
  o.keep_requests = false;
  base::Error err;
  auto stub = testing_util::StubDaemon::Listen(std::move(o), &err);
  ASSERT_TRUE(stub) << err.Message();
  stub->Serve();
  const gatesrv::ServerConfig c = OneListener(stub->path());
  ASSERT_FALSE(gatesrv::Validate(c));
  gatesrv::Server server(c);
  ASSERT_FALSE(server.Start());
  const std::string request = gatesrv_test::Get(
      "/forward-auth", {"X-Forwarded-For: 192.0.2.1", "User-Agent: " + std::string(60'000, 'u')});

  // One request first, so that what is made once (the loops' own storage,
  // the registry's series) is there before the baseline.
  {
    gatesrv_test::HttpClient warm(server.verdict_addresses()[0]);
    ASSERT_EQ(warm.Send(request)->status, 200);
  }
  const auto wait_closed = [&server] {
    while (OpenConnections(server) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  wait_closed();
  const long long before = testing_util::LiveBytes();

  constexpr int kConnections = 64;
  std::vector<std::unique_ptr<gatesrv_test::HttpClient>> clients(kConnections);
  std::vector<std::thread> threads;
  threads.reserve(kConnections);
  std::atomic<int> ok{0};
  for (int i = 0; i < kConnections; ++i) {
    threads.emplace_back([&, i] {
      clients[static_cast<std::size_t>(i)] =
          std::make_unique<gatesrv_test::HttpClient>(server.verdict_addresses()[0]);
      auto a = clients[static_cast<std::size_t>(i)]->Send(request);
      if (a && a->status == 200) ++ok;
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_EQ(ok.load(), kConnections);
  // Idle keep-alive connections: a few KiB each, none of their last request.
  const long long idle = testing_util::LiveBytes() - before;
  EXPECT_LT(idle, kConnections * (24ll << 10)) << "bytes held by " << kConnections << " idle";
  clients.clear();
  wait_closed();
  const long long after = testing_util::LiveBytes() - before;
  EXPECT_LT(after, 256ll << 10) << "bytes left once the burst's connections closed";
  server.Stop();
}

}  // namespace
