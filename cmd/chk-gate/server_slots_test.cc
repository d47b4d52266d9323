// The server's slots and the bytes its requests hold: how long a connection
// may wait for its first request, which connection makes room at the
// connection limit, the operations listener's own slots, and the bound on
// the bytes of all requests in progress.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmd/chk-gate/metrics.h"
#include "cmd/chk-gate/server.h"
#include "cmd/chk-gate/test_client.h"
#include "internal/testing/stub_daemon.h"
#include "internal/testing/temp_dir.h"

// Named: the test's sources share one translation unit.
namespace slots_test {
namespace {

using gatesrv::ServerConfig;
using gatesrv_test::Get;
using gatesrv_test::HttpClient;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr milliseconds kPatient{10'000};

// A daemon that takes connections and never answers: an exchange with it is
// in progress until the test lets it go (each accepted connection closed).
class SilentDaemon {
 public:
  explicit SilentDaemon(const std::string& path) : path_(path) {
    ::unlink(path.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    std::memcpy(un.sun_path, path.data(), path.size());
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&un), sizeof(un)) != 0 ||
        ::listen(fd_, 64) != 0) {
      std::abort();
    }
  }
  ~SilentDaemon() {
    Release();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  SilentDaemon(const SilentDaemon&) = delete;
  SilentDaemon& operator=(const SilentDaemon&) = delete;
  // One more exchange has reached the daemon.
  bool WaitAccepted() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(kPatient.count())) != 1) return false;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return false;
    held_.push_back(c);
    return true;
  }
  // Every exchange so far ends (the gate's failure policy answers).
  void Release() {
    for (int c : held_) ::close(c);
    held_.clear();
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
  std::vector<int> held_;
};

class GateSlots : public ::testing::Test {
 protected:
  void Start(const std::function<void(ServerConfig&)>& tweak = {}) {
    daemon_ = std::make_unique<SilentDaemon>(dir_.File("daemon.sock"));
    ServerConfig c;
    c.listen = {"127.0.0.1:0", "unix:" + dir_.File("gate.sock")};
    c.ops_listen = "127.0.0.1:0";
    c.daemon_socket = daemon_->path();
    c.threads = 2;
    c.exchange_timeout = milliseconds(60'000);
    if (tweak) tweak(c);
    ASSERT_FALSE(gatesrv::Validate(c)) << gatesrv::Validate(c).Message();
    server_ = std::make_unique<gatesrv::Server>(c);
    base::Error err = server_->Start();
    ASSERT_FALSE(err) << err.Message();
  }
  void TearDown() override {
    if (daemon_) daemon_->Release();
    if (server_) server_->Stop();
  }
  const std::string& Tcp() const { return server_->verdict_addresses()[0]; }
  const std::string& Unix() const { return server_->verdict_addresses()[1]; }

  // The value of an unlabelled series, read in-process (no slot taken).
  double Metric(const std::string& name) const {
    return gatesrv_test::MetricValue(server_->metrics().Text(), name);
  }
  // Waits until `name` satisfies `ok`; false after kPatient.
  bool WaitMetric(const std::string& name, const std::function<bool(double)>& ok) const {
    return gatesrv_test::WaitFor([&] { return ok(Metric(name)); }, kPatient);
  }

  testing_util::TempDir dir_;
  std::unique_ptr<SilentDaemon> daemon_;
  std::unique_ptr<gatesrv::Server> server_;
};

// A request that is answered without the daemon (no endpoint there): it
// makes a connection one that has sent a request.
const std::string kServed = Get("/nothing");

// Today a connection that never sends a byte is held for the keep-alive
// timeout, 75 s: slots for anyone who only connects.
TEST_F(GateSlots, AConnectionWithoutARequestGetsTheHeaderTimeoutNeverEarly) {
  Start([](ServerConfig& c) {
    c.header_timeout = milliseconds(300);
    c.idle_timeout = milliseconds(120'000);
  });
  for (const std::string* address : {&Tcp(), &Unix()}) {
    SCOPED_TRACE(*address);
    const auto start = Clock::now();
    HttpClient c(*address);
    EXPECT_TRUE(c.WaitClosed());
    const auto took = Clock::now() - start;
    EXPECT_GE(took, milliseconds(300));
    EXPECT_LT(took, milliseconds(60'000)) << "held for the keep-alive timeout";
  }
  // After a request it is the keep-alive timeout's again: still open past
  // the header timeout, once the closing of a fresh one shows it has passed.
  HttpClient kept(Tcp());
  ASSERT_EQ(kept.Send(kServed)->status, 404);
  HttpClient fresh(Tcp());
  EXPECT_TRUE(fresh.WaitClosed());
  auto again = kept.Send(kServed);
  ASSERT_TRUE(again) << "a kept connection got the header timeout";
  EXPECT_EQ(again->status, 404);
}

// Which connection gives its slot to a new one. TCP peers are visitors here
// (loopback not trusted), the Unix socket's are a trusted proxy's.
TEST_F(GateSlots, MakingRoomClosesTheRightConnection) {
  enum Kind { kUntrustedIdle, kTrustedIdle, kNeverSent, kTrustedNeverSent, kBusy };
  struct Case {
    const char* name;
    std::vector<Kind> open;  // in this order: the first is idle longest
    bool new_trusted;
    int closed;  // index into open; -1: the new connection is closed
  };
  const Case cases[] = {
      {"the untrusted idle longest", {kUntrustedIdle, kUntrustedIdle}, false, 0},
      {"untrusted before a trusted one idle longer", {kTrustedIdle, kUntrustedIdle}, true, 1},
      {"never sent before a trusted kept one", {kTrustedIdle, kTrustedNeverSent}, false, 1},
      {"never sent and untrusted by idle time", {kNeverSent, kUntrustedIdle}, false, 0},
      {"a trusted kept one only for a trusted peer", {kTrustedIdle, kTrustedIdle}, true, 0},
      {"a trusted kept one not for a visitor", {kTrustedIdle, kTrustedIdle}, false, -1},
      {"a busy one never", {kBusy, kBusy}, true, -1},
      {"a busy one never, the idle one", {kBusy, kUntrustedIdle}, false, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Start([&k](ServerConfig& c) {
      c.threads = 1;  // idle times in the order the test made them
      c.max_connections = k.open.size();
      c.core.request.trust_loopback = false;
      c.core.request.trust_unix = true;
    });
    std::vector<std::unique_ptr<HttpClient>> open;
    for (Kind kind : k.open) {
      const bool trusted = kind == kTrustedIdle || kind == kTrustedNeverSent;
      open.push_back(std::make_unique<HttpClient>(trusted ? Unix() : Tcp()));
      if (kind == kUntrustedIdle || kind == kTrustedIdle) {
        ASSERT_EQ(open.back()->Send(kServed)->status, 404);
      } else if (kind == kBusy) {
        open.back()->Write(Get("/forward-auth", {"X-Forwarded-For: 192.0.2.1"}));
        ASSERT_TRUE(daemon_->WaitAccepted());
      } else {
        // A never-sent one is idle from its accept: wait until it is counted.
        const double want = static_cast<double>(open.size());
        ASSERT_TRUE(WaitMetric("chk_gate_connections", [want](double v) { return v == want; }));
      }
    }
    HttpClient newcomer(k.new_trusted ? Unix() : Tcp());
    if (k.closed < 0) {
      EXPECT_TRUE(newcomer.WaitClosed());
      EXPECT_EQ(Metric("chk_gate_connections_refused_total"), 1);
      EXPECT_EQ(Metric("chk_gate_connections_evicted_total"), 0);
    } else {
      EXPECT_TRUE(open[static_cast<std::size_t>(k.closed)]->WaitClosed());
      auto a = newcomer.Send(kServed);
      ASSERT_TRUE(a) << "the new connection was not admitted";
      EXPECT_EQ(a->status, 404);
      EXPECT_EQ(Metric("chk_gate_connections_refused_total"), 0);
      EXPECT_EQ(Metric("chk_gate_connections_evicted_total"), 1);
    }
    daemon_->Release();
    for (std::size_t i = 0; i < open.size(); ++i) {
      if (static_cast<int>(i) == k.closed) continue;
      SCOPED_TRACE(i);
      if (k.open[i] == kBusy) {
        auto a = open[i]->Read();
        ASSERT_TRUE(a) << "a busy connection was closed";
        EXPECT_NE(a->status, 0);
      } else {
        auto a = open[i]->Send(kServed);
        ASSERT_TRUE(a) << "closed, not the one to close";
        EXPECT_EQ(a->status, 404);
      }
    }
    open.clear();
    server_->Stop();
    server_.reset();
    daemon_.reset();
  }
}

// Loops make room for each other's connections: new visitors, each held
// open, at a server full of connections that never sent a request, on four
// loops: each new one takes the slot of one of those (idle longest), none of
// another new one's, and all are answered.
TEST_F(GateSlots, RoomIsMadeAcrossLoops) {
  constexpr int kSlots = 16;
  constexpr int kThreads = 4;
  Start([](ServerConfig& c) {
    c.threads = 4;
    c.max_connections = kSlots;
    c.header_timeout = milliseconds(60'000);
  });
  std::vector<std::unique_ptr<HttpClient>> idle;
  idle.reserve(kSlots);
  for (int i = 0; i < kSlots; ++i) idle.push_back(std::make_unique<HttpClient>(Tcp()));
  ASSERT_TRUE(WaitMetric("chk_gate_connections", [](double v) { return v == kSlots; }));
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  std::atomic<int> answered{0};
  std::vector<std::unique_ptr<HttpClient>> held[kThreads];  // open to the end
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::unique_ptr<HttpClient>>& mine = held[t];
      for (int i = 0; i < kSlots / kThreads; ++i) {
        mine.push_back(std::make_unique<HttpClient>(Tcp()));
        auto a = mine.back()->Send(kServed);
        if (a && a->status == 404) ++answered;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(answered.load(), kSlots);
  EXPECT_EQ(Metric("chk_gate_connections_evicted_total"), kSlots);
  EXPECT_EQ(Metric("chk_gate_connections_refused_total"), 0);
  for (auto& c : idle) EXPECT_TRUE(c->WaitClosed());
}

// 64 idle connections of any local user locked /livez, /readyz and /metrics
// out until they closed.
TEST_F(GateSlots, TheOperationsListenerTakesANewConnectionWhenFull) {
  Start([](ServerConfig& c) { c.header_timeout = milliseconds(60'000); });
  for (const bool sent : {true, false}) {
    SCOPED_TRACE(sent ? "64 kept" : "64 never sent");
    std::vector<std::unique_ptr<HttpClient>> held;
    for (int i = 0; i < 64; ++i) {
      held.push_back(std::make_unique<HttpClient>(server_->ops_address()));
      if (sent) {
        ASSERT_EQ(held.back()->Send(Get("/livez"))->status, 200);
      }
    }
    for (int i = 0; i < 3; ++i) {
      HttpClient probe(server_->ops_address());
      auto a = probe.Send(Get("/livez"));
      ASSERT_TRUE(a) << "the probe was shut out";
      EXPECT_EQ(a->status, 200);
    }
  }
}

TEST_F(GateSlots, AnIdleOperationsConnectionClosesAfterItsOwnTimeoutNeverEarly) {
  Start([](ServerConfig& c) { c.ops_idle_timeout = milliseconds(300); });
  HttpClient c(server_->ops_address());
  // The gate starts its idle timer once it has read the request, after this
  // point on any machine; started after the answer arrived it would not be.
  const auto start = Clock::now();
  ASSERT_EQ(c.Send(Get("/livez"))->status, 200);
  EXPECT_TRUE(c.WaitClosed());
  const auto took = Clock::now() - start;
  EXPECT_GE(took, milliseconds(300));
  EXPECT_LT(took, milliseconds(60'000)) << "held for the verdict side's keep-alive";
}

// Large requests at once: those beyond the bound on bytes held get the
// overload answer of their family (never an allow), the others their verdict,
// and what they held is given back.
TEST_F(GateSlots, RequestsBeyondTheBytesBoundGetTheOverloadAnswer) {
  constexpr std::size_t kHeaderLimit = 256 << 10;
  Start([](ServerConfig& c) {
    c.header_limit = kHeaderLimit;
    c.request_bytes_limit = 2 * kHeaderLimit;
    // No daemon: an allowed request gets the failure policy, open; a refused
    // one must never become that allow.
    c.daemon_socket = c.daemon_socket + ".none";
  });
  struct Client {
    std::unique_ptr<HttpClient> http;
    std::string rest;
    int overload;
  };
  std::vector<Client> clients;
  constexpr int kClients = 8;
  for (int i = 0; i < kClients; ++i) {
    const bool envoy = i % 2 == 1;
    const std::string request =
        Get(envoy ? "/envoy/shop" : "/forward-auth",
            {"X-Forwarded-For: 192.0.2.1", "X-Filler: " + std::string(150 << 10, 'a')});
    Client c{std::make_unique<HttpClient>(Tcp()), request.substr(request.size() - 2),
             envoy ? 429 : 503};
    // All but the blank line: nothing can be answered, so all are held at once.
    c.http->Write(request.substr(0, request.size() - 2));
    clients.push_back(std::move(c));
  }
  ASSERT_TRUE(WaitMetric("chk_gate_request_bytes_refused_total", [](double v) { return v >= 1; }));
  for (Client& c : clients) c.http->Write(c.rest);
  int refused = 0;
  int allowed = 0;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(i);
    Client& c = clients[i];
    auto a = c.http->Read();
    if (!a) {
      ++refused;  // refused with unread bytes: the close may beat the answer
      continue;
    }
    if (a->status == c.overload) {
      ++refused;
      EXPECT_EQ(a->Header("Connection").value_or(""), "close");
      EXPECT_TRUE(c.http->WaitClosed());
    } else {
      ++allowed;
      EXPECT_EQ(a->status, 200);
    }
  }
  EXPECT_GE(refused, 1);
  EXPECT_GE(allowed, 1);
  EXPECT_EQ(Metric("chk_gate_request_bytes_refused_total"), refused);
  clients.clear();
  EXPECT_TRUE(WaitMetric("chk_gate_request_bytes", [](double v) { return v == 0; }));
}

}  // namespace
}  // namespace slots_test
