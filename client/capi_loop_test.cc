// The non-blocking form at scale: many exchanges in flight on one thread under
// epoll, each with its own answer and its own deadline; and the descriptors an
// exchange takes are given back on every path.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "client/capi_testing.h"
#include "internal/testing/stub_daemon.h"

namespace {

using capi_testing::Exchange;
using capi_testing::IpRequest;
using capi_testing::NewExchange;
using capi_testing::Request;
using capi_testing::Str;
using std::chrono::milliseconds;
using testing_util::StubDaemon;
using testing_util::StubScript;
using Clock = std::chrono::steady_clock;

StubScript Silent() {
  StubScript s;
  s.close_after = 0;
  s.end = StubScript::End::kHold;
  return s;
}

std::string Address(size_t i) {
  return "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
}

// 1,000 exchanges on one thread: most with a daemon that answers each address
// with an action of its own, every tenth with one that never answers. The silent
// ones, and only they, time out, each at its own deadline.
TEST(CApiEventLoop, ThousandInFlightOnOneThread) {
  constexpr size_t kCount = 1000;
  StubScript answering;
  for (size_t i = 0; i < kCount; ++i) {
    answering.verdicts.actions[Address(i)] = static_cast<int32_t>(1000 + i);
  }
  auto stub = StubDaemon::StartInTempDir(answering);
  auto silent = StubDaemon::StartInTempDir(Silent());
  auto is_silent = [](size_t i) { return i % 10 == 3; };
  // Deadlines of the silent ones spread over 300 ms to 1.3 s; the others have
  // all the time they need.
  auto timeout_ms = [&](size_t i) -> int64_t {
    return is_silent(i) ? 300 + static_cast<int64_t>(i) : 60000;
  };
  // A timed-out exchange must end after its deadline and before this much later:
  // seconds, for a loop that a busy machine may leave waiting; still well short of
  // the others' 60 s.
  const milliseconds kMargin(15000);

  struct Slot {
    Exchange x;
    Clock::time_point deadline;
    Clock::time_point ended;
    int events = 0;
    bool done = false;
  };
  std::vector<Slot> slots(kCount);
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  ASSERT_GE(ep, 0);
  size_t pending = 0;

  auto finish = [&](size_t i) {
    slots[i].done = true;
    slots[i].ended = Clock::now();
    ASSERT_EQ(chk_exchange_fd(slots[i].x.get()), -1);
  };
  // Keeps the epoll registration in step with what the exchange waits for.
  auto watch = [&](size_t i) {
    Slot& s = slots[i];
    const int events = chk_exchange_events(s.x.get());
    if (events == s.events) return;
    epoll_event ev{};
    ev.events = static_cast<uint32_t>(events);
    ev.data.u64 = i;
    ASSERT_EQ(::epoll_ctl(ep, s.events == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD,
                          chk_exchange_fd(s.x.get()), &ev),
              0);
    s.events = events;
  };
  // Advances slot i; on its end the descriptor is closed, which also takes it
  // out of the epoll set.
  auto advance = [&](size_t i) {
    if (chk_exchange_advance(slots[i].x.get()) == CHK_PENDING) {
      watch(i);
    } else {
      finish(i);
      --pending;
    }
  };

  for (size_t i = 0; i < kCount; ++i) {
    Slot& s = slots[i];
    s.x = NewExchange();
    Request req = IpRequest(Address(i));
    const std::string& path = is_silent(i) ? silent->path() : stub->path();
    s.deadline = Clock::now() + milliseconds(timeout_ms(i));
    const int rc =
        chk_exchange_start(s.x.get(), path.data(), path.size(), req.get(), timeout_ms(i));
    ASSERT_EQ(rc, CHK_PENDING) << i << ": " << Str(chk_exchange_error(s.x.get()));
    ++pending;
    watch(i);
  }

  std::vector<epoll_event> ready(64);
  while (pending > 0) {
    // Wait no longer than the nearest deadline.
    int64_t wait = -1;
    for (const Slot& s : slots) {
      if (s.done) continue;
      const int64_t t = chk_exchange_timeout_ms(s.x.get());
      if (wait < 0 || t < wait) wait = t;
    }
    const int n =
        ::epoll_wait(ep, ready.data(), static_cast<int>(ready.size()), static_cast<int>(wait));
    ASSERT_GE(n, 0);
    for (int k = 0; k < n; ++k) {
      const size_t i = static_cast<size_t>(ready[static_cast<size_t>(k)].data.u64);
      if (!slots[i].done) advance(i);
    }
    for (size_t i = 0; i < kCount; ++i) {
      if (slots[i].done || chk_exchange_timeout_ms(slots[i].x.get()) != 0) continue;
      // 0 only once the deadline has passed (rounded up, never down), and the
      // exchange's deadline is no earlier than the one noted before its start.
      EXPECT_GE(Clock::now(), slots[i].deadline) << Address(i);
      advance(i);
    }
  }
  ::close(ep);

  for (size_t i = 0; i < kCount; ++i) {
    SCOPED_TRACE(Address(i));
    const Slot& s = slots[i];
    if (is_silent(i)) {
      EXPECT_EQ(chk_exchange_outcome(s.x.get()), CHK_FAILED);
      EXPECT_EQ(Str(chk_exchange_error(s.x.get())),
                "Can't read answer: read unix @->" + silent->path() + ": i/o timeout");
      EXPECT_GE(s.ended, s.deadline);
      EXPECT_LT(s.ended, s.deadline + kMargin);
    } else {
      ASSERT_EQ(chk_exchange_outcome(s.x.get()), CHK_ANSWERED)
          << Str(chk_exchange_error(s.x.get()));
      const chk_response* r = chk_exchange_response(s.x.get());
      EXPECT_EQ(chk_response_action(r), static_cast<int32_t>(1000 + i));
      EXPECT_EQ(Str(chk_response_ip(r)), Address(i));
    }
  }
}

size_t OpenDescriptors() {
  DIR* d = ::opendir("/proc/self/fd");
  size_t n = 0;
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

// Thousands of exchanges that answer, find no daemon, are reset, time out, are
// canceled, are started over while in flight and are freed in flight: every
// descriptor they took is closed again.
TEST(CApiDescriptors, EveryPathClosesItsSocket) {
  StubScript reset;
  reset.end = StubScript::End::kReset;
  // The daemons first, so that what they hold is counted before and after.
  auto stub = StubDaemon::StartInTempDir(StubScript{});
  auto resetting = StubDaemon::StartInTempDir(reset);
  auto silent = StubDaemon::StartInTempDir(Silent());
  Request req = IpRequest("1.2.3.4");
  const std::string& p = stub->path();
  const std::string& r = resetting->path();
  const std::string& q = silent->path();
  const std::string none = "/nonexistent/chk.sock";

  const size_t before = OpenDescriptors();
  constexpr int kRounds = 400;
  auto x = NewExchange();
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(chk_exchange_run(x.get(), p.data(), p.size(), req.get(), 60000), CHK_ANSWERED);
    EXPECT_EQ(chk_exchange_run(x.get(), none.data(), none.size(), req.get(), 60000), CHK_FAILED);
    EXPECT_EQ(chk_exchange_run(x.get(), r.data(), r.size(), req.get(), 60000), CHK_FAILED);
    EXPECT_EQ(chk_exchange_run(x.get(), q.data(), q.size(), req.get(), 1), CHK_FAILED);
    EXPECT_EQ(capi_testing::RunNonBlocking(x.get(), q, req.get(), 1), CHK_FAILED);
    EXPECT_EQ(chk_exchange_start(x.get(), q.data(), q.size(), req.get(), 60000), CHK_PENDING);
    EXPECT_EQ(chk_exchange_cancel(x.get()), CHK_OK);
    // Started over while in flight, then freed in flight.
    Exchange y = NewExchange();
    EXPECT_EQ(chk_exchange_start(y.get(), q.data(), q.size(), req.get(), 60000), CHK_PENDING);
    EXPECT_EQ(chk_exchange_start(y.get(), q.data(), q.size(), req.get(), 60000), CHK_PENDING);
    y.reset();
  }
  x.reset();
  // The daemons' sides close once they see the end of each connection.
  EXPECT_TRUE(stub->WaitServed(kRounds, milliseconds(60000)));
  EXPECT_TRUE(resetting->WaitServed(kRounds, milliseconds(60000)));
  EXPECT_TRUE(silent->WaitServed(5 * kRounds, milliseconds(60000)));
  EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
