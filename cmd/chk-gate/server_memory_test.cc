// What a connection keeps between requests. The bytes that this program holds
// are counted at operator new and delete (malloc_usable_size of each block), so
// the test reads what is still allocated, whatever the allocator hands back
// to the system and whichever thread allocated it.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "cmd/chk-gate/server.h"
#include "cmd/chk-gate/test_client.h"
#include "internal/testing/stub_daemon.h"

namespace {

std::atomic<long long> g_live_bytes{0};

}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  g_live_bytes.fetch_add(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}

void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  g_live_bytes.fetch_sub(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}

void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

// A Go proxy (Caddy, Traefik) passes on up to a megabyte of a visitor's
// headers. Keep-alive connections that once carried one must not each hold
// it, its parsed fields and its buffer until they close: thousands of them
// would hold gigabytes.
TEST(GateMemory, AConnectionKeepsNoneOfItsLastRequest) {
  auto stub = testing_util::StubDaemon::StartInTempDir(testing_util::StubScript{});
  gatesrv::ServerConfig c;
  c.listen = {"127.0.0.1:0"};
  c.ops_listen = "";
  c.daemon_socket = stub->path();
  c.threads = 2;
  c.exchange_timeout = std::chrono::milliseconds(10'000);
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
  const long long before = g_live_bytes.load();
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(std::make_unique<gatesrv_test::HttpClient>(server.verdict_addresses()[0]));
    const auto answer = clients.back()->Send(request);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200);
  }
  const long long held = g_live_bytes.load() - before;
  EXPECT_LT(held, 8ll << 20) << "bytes held by " << kConnections << " idle connections";
  server.Stop();
}

}  // namespace
