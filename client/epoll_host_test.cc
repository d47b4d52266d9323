// The descriptor's owner, as the two kinds of host that the gateway and the
// nginx module are see it (client.h, chk/client.h): a small epoll loop of each
// style runs many exchanges through every outcome, and after each end the
// kernel's own list of the epoll set's registrations (/proc/self/fdinfo) must
// hold exactly what the host believes it registered: no registration outlives
// its exchange, no event arrives for an exchange that has ended, and no
// descriptor is left open.
//   Asio style (C++ client::Exchange): a handle that owns what it wraps is
//   released (deregistered, not closed) before every call that may end the
//   exchange, and wraps the descriptor again while it is still in flight.
//   nginx style (C interface): the descriptor stays registered (EPOLL_CTL_MOD
//   when the events change); when a call ends the exchange the host forgets it
//   without epoll_ctl or close.
#include <chk/client.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "client/capi_testing.h"
#include "client/client.h"
#include "internal/testing/hex.h"
#include "internal/testing/stub_daemon.h"

namespace {

using std::chrono::milliseconds;
using testing_util::StubDaemon;
using testing_util::StubScript;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kCount = 240;
constexpr uint64_t kTag = 0x5EED'0000'0000'0000ull;  // data of the host's registrations

std::size_t OpenDescriptors() {
  DIR* d = ::opendir("/proc/self/fd");
  std::size_t n = 0;
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

// The epoll set's registrations as the kernel lists them: descriptor -> data.
std::map<int, uint64_t> Registered(int ep) {
  std::ifstream f("/proc/self/fdinfo/" + std::to_string(ep));
  std::map<int, uint64_t> got;
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("tfd:", 0) != 0) continue;
    std::istringstream in(line);
    std::string word;
    int fd = -1;
    uint64_t data = 0;
    while (in >> word) {
      if (word == "tfd:") in >> fd;
      if (word == "data:") in >> std::hex >> data >> std::dec;
    }
    got[fd] = data;
  }
  return got;
}

// What each slot meets, by its number.
enum class Plan { kAnswer, kTimeout, kReset, kNoAnswer, kBadAnswer, kNoDaemon, kCancel, kRestart };
Plan PlanOf(std::size_t i) { return static_cast<Plan>(i % 8); }

struct Daemons {
  Daemons() {
    answering = StubDaemon::StartInTempDir(Deny());
    StubScript s = Deny();
    s.close_after = 0;
    s.end = StubScript::End::kHold;
    silent = StubDaemon::StartInTempDir(s);
    s = Deny();
    s.end = StubScript::End::kReset;
    resetting = StubDaemon::StartInTempDir(s);
    s = Deny();
    s.close_after = 0;
    closing = StubDaemon::StartInTempDir(s);
    s = StubScript();
    s.raw = testing_util::FromHex("00 02 0a 05");
    garbling = StubDaemon::StartInTempDir(s);
  }
  static StubScript Deny() {
    StubScript s;
    s.verdicts.default_action = 2;
    return s;
  }
  std::string PathFor(Plan p) const {
    switch (p) {
      case Plan::kAnswer:
        return answering->path();
      case Plan::kTimeout:
      case Plan::kCancel:
      case Plan::kRestart:
        return silent->path();
      case Plan::kReset:
        return resetting->path();
      case Plan::kNoAnswer:
        return closing->path();
      case Plan::kBadAnswer:
        return garbling->path();
      case Plan::kNoDaemon:
        break;
    }
    return "/nonexistent/chk.sock";
  }
  int64_t TimeoutMs(std::size_t i) const {
    return PlanOf(i) == Plan::kTimeout ? 200 + static_cast<int64_t>(i) : 60000;
  }
  // The daemons' sides close once they see the end of each connection; until
  // then they are counted among the open descriptors.
  void WaitServed() const {
    constexpr std::size_t kEach = kCount / 8;
    const milliseconds kWait(20000);
    EXPECT_TRUE(answering->WaitServed(2 * kEach, kWait));
    EXPECT_TRUE(silent->WaitServed(3 * kEach, kWait));
    EXPECT_TRUE(resetting->WaitServed(kEach, kWait));
    EXPECT_TRUE(closing->WaitServed(kEach, kWait));
    EXPECT_TRUE(garbling->WaitServed(kEach, kWait));
  }
  std::unique_ptr<StubDaemon> answering, silent, resetting, closing, garbling;
};

// ---- Asio style ----------------------------------------------------------------

// A handle that owns the descriptor it wraps, as Asio's stream_descriptor does:
// destroyed while wrapping, it would close it. release() deregisters and gives
// the descriptor up without closing it.
class OwningHandle {
 public:
  explicit OwningHandle(int ep) : ep_(ep) {}
  ~OwningHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  void Assign(int fd, uint32_t events, uint64_t data) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = data;
    ASSERT_EQ(::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev), 0) << "descriptor " << fd;
    fd_ = fd;
  }
  int Release() {
    if (fd_ >= 0) {
      // The exchange has not ended yet, so its descriptor is still open.
      EXPECT_EQ(::epoll_ctl(ep_, EPOLL_CTL_DEL, fd_, nullptr), 0) << "descriptor " << fd_;
    }
    return std::exchange(fd_, -1);
  }
  int fd() const { return fd_; }

 private:
  int ep_;
  int fd_ = -1;
};

TEST(EpollHost, AsioStyleReleasesBeforeEachCallThatMayEnd) {
  Daemons daemons;
  const std::size_t before = OpenDescriptors();
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  ASSERT_GE(ep, 0);
  struct Slot {
    client::Exchange x;
    std::unique_ptr<OwningHandle> handle;
  };
  std::vector<Slot> slots(kCount);
  std::map<int, uint64_t> mine;  // what the host has registered: descriptor -> data
  auto check_set = [&] { ASSERT_EQ(Registered(ep), mine); };
  auto wrap = [&](std::size_t i) {
    Slot& s = slots[i];
    if (s.x.done()) return;
    s.handle->Assign(s.x.fd(), static_cast<uint32_t>(s.x.want()), kTag | i);
    mine[s.x.fd()] = kTag | i;
  };
  auto release = [&](std::size_t i) {
    const int fd = slots[i].handle->Release();
    if (fd >= 0) mine.erase(fd);
  };
  // Every call that may end the exchange, the Asio way.
  auto call = [&](std::size_t i, auto&& f) {
    release(i);
    f(slots[i].x);
    wrap(i);
    check_set();
  };

  msg::Request req;
  req.Ip = "1.2.3.4";
  for (std::size_t i = 0; i < kCount; ++i) {
    slots[i].handle = std::make_unique<OwningHandle>(ep);
    const auto deadline = Clock::now() + milliseconds(daemons.TimeoutMs(i));
    call(i, [&](client::Exchange& x) { x.Start(daemons.PathFor(PlanOf(i)), req, deadline); });
  }
  // Cancel some, start others over while in flight.
  for (std::size_t i = 0; i < kCount; ++i) {
    if (PlanOf(i) == Plan::kCancel) call(i, [](client::Exchange& x) { x.Cancel(); });
    if (PlanOf(i) == Plan::kRestart) {
      call(i, [&](client::Exchange& x) {
        x.Start(daemons.answering->path(), req, Clock::now() + milliseconds(60000));
      });
    }
  }
  std::vector<epoll_event> ready(32);
  for (;;) {
    Clock::time_point next = Clock::time_point::max();
    for (const Slot& s : slots) {
      if (!s.x.done() && s.x.deadline() < next) next = s.x.deadline();
    }
    if (next == Clock::time_point::max()) break;
    const auto wait = std::chrono::ceil<milliseconds>(next - Clock::now()).count();
    const int n = ::epoll_wait(ep, ready.data(), static_cast<int>(ready.size()),
                               static_cast<int>(wait < 0 ? 0 : wait));
    ASSERT_GE(n, 0);
    for (int k = 0; k < n; ++k) {
      const uint64_t data = ready[static_cast<std::size_t>(k)].data.u64;
      ASSERT_EQ(data & ~uint64_t{0xFFFF}, kTag);
      const std::size_t i = data & 0xFFFF;
      ASSERT_LT(i, kCount);
      ASSERT_FALSE(slots[i].x.done()) << "an event for an exchange that has ended: " << i;
      call(i, [](client::Exchange& x) { x.Advance(); });
    }
    for (std::size_t i = 0; i < kCount; ++i) {
      if (!slots[i].x.done() && Clock::now() >= slots[i].x.deadline()) {
        call(i, [](client::Exchange& x) { x.Advance(); });
      }
    }
  }
  EXPECT_TRUE(mine.empty());
  for (std::size_t i = 0; i < kCount; ++i) {
    SCOPED_TRACE(i);
    const client::Exchange& x = slots[i].x;
    switch (PlanOf(i)) {
      case Plan::kAnswer:
      case Plan::kRestart:
        EXPECT_EQ(x.outcome(), client::Outcome::kAnswered) << x.err().Message();
        break;
      case Plan::kNoAnswer:
        EXPECT_EQ(x.outcome(), client::Outcome::kNoAnswer);
        break;
      case Plan::kTimeout:
        EXPECT_EQ(x.failure().kind, client::Kind::kTimeout);
        break;
      case Plan::kReset:
        EXPECT_EQ(x.failure().kind, client::Kind::kReset);
        break;
      case Plan::kBadAnswer:
        EXPECT_EQ(x.failure().kind, client::Kind::kBadAnswer);
        break;
      case Plan::kNoDaemon:
        EXPECT_EQ(x.failure().kind, client::Kind::kNoSocket);
        break;
      case Plan::kCancel:
        EXPECT_EQ(x.failure().kind, client::Kind::kCanceled);
        break;
    }
  }
  slots.clear();  // every handle released: destroying them closes nothing
  ::close(ep);
  daemons.WaitServed();
  EXPECT_EQ(OpenDescriptors(), before);
}

// ---- nginx style ---------------------------------------------------------------

TEST(EpollHost, NginxStyleKeepsTheRegistrationAndForgetsItAtTheEnd) {
  Daemons daemons;
  const std::size_t before = OpenDescriptors();
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  ASSERT_GE(ep, 0);
  struct Slot {
    capi_testing::Exchange x;
    int fd = -1;  // registered; -1: forgotten
    int events = 0;
    int outcome = CHK_PENDING;
    bool freed = false;
  };
  std::vector<Slot> slots(kCount);
  std::map<int, uint64_t> mine;
  auto check_set = [&] { ASSERT_EQ(Registered(ep), mine); };
  // After any call: an exchange still in flight keeps (or gets) its
  // registration; one that has ended is forgotten, with no system call.
  auto after = [&](std::size_t i, int rc) {
    Slot& s = slots[i];
    s.outcome = rc;
    if (rc != CHK_PENDING) {
      if (s.fd >= 0) mine.erase(s.fd);
      s.fd = -1;
      check_set();
      return;
    }
    const int fd = chk_exchange_fd(s.x.get());
    const int events = chk_exchange_events(s.x.get());
    epoll_event ev{};
    ev.events = static_cast<uint32_t>(events);
    ev.data.u64 = kTag | i;
    if (s.fd < 0) {  // a new exchange
      ASSERT_EQ(::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev), 0) << "descriptor " << fd;
      mine[fd] = kTag | i;
    } else {
      ASSERT_EQ(fd, s.fd);  // the same socket for the whole exchange
      if (events != s.events) {
        ASSERT_EQ(::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev), 0);
      }
    }
    s.fd = fd;
    s.events = events;
    check_set();
  };

  auto req = capi_testing::IpRequest("1.2.3.4");
  for (std::size_t i = 0; i < kCount; ++i) {
    slots[i].x = capi_testing::NewExchange();
    const std::string path = daemons.PathFor(PlanOf(i));
    after(i, chk_exchange_start(slots[i].x.get(), path.data(), path.size(), req.get(),
                                daemons.TimeoutMs(i)));
  }
  for (std::size_t i = 0; i < kCount; ++i) {
    Slot& s = slots[i];
    if (PlanOf(i) == Plan::kCancel) {
      if (i % 16 == 6) {
        // Freed in flight: the free closes the socket.
        s.x.reset();
        s.freed = true;
        after(i, CHK_FAILED);
      } else {
        ASSERT_EQ(chk_exchange_cancel(s.x.get()), CHK_OK);
        after(i, CHK_FAILED);
      }
    }
    if (PlanOf(i) == Plan::kRestart) {
      // A start on an exchange in flight ends it: its registration is
      // forgotten, and the new socket registered anew even when it gets the
      // same number (as it often does, being the lowest free one).
      if (s.fd >= 0) mine.erase(s.fd);
      s.fd = -1;
      s.events = 0;
      const std::string& p = daemons.answering->path();
      after(i, chk_exchange_start(s.x.get(), p.data(), p.size(), req.get(), 60000));
    }
  }
  std::vector<epoll_event> ready(32);
  for (;;) {
    int64_t wait = -1;
    for (const Slot& s : slots) {
      if (s.outcome != CHK_PENDING) continue;
      const int64_t t = chk_exchange_timeout_ms(s.x.get());
      if (wait < 0 || t < wait) wait = t;
    }
    if (wait < 0) break;
    const int n =
        ::epoll_wait(ep, ready.data(), static_cast<int>(ready.size()), static_cast<int>(wait));
    ASSERT_GE(n, 0);
    for (int k = 0; k < n; ++k) {
      const uint64_t data = ready[static_cast<std::size_t>(k)].data.u64;
      ASSERT_EQ(data & ~uint64_t{0xFFFF}, kTag);
      const std::size_t i = data & 0xFFFF;
      ASSERT_LT(i, kCount);
      ASSERT_EQ(slots[i].outcome, CHK_PENDING) << "an event for an exchange that has ended: " << i;
      after(i, chk_exchange_advance(slots[i].x.get()));
    }
    for (std::size_t i = 0; i < kCount; ++i) {
      Slot& s = slots[i];
      if (s.outcome == CHK_PENDING && chk_exchange_timeout_ms(s.x.get()) == 0) {
        after(i, chk_exchange_advance(s.x.get()));
      }
    }
  }
  EXPECT_TRUE(mine.empty());
  for (std::size_t i = 0; i < kCount; ++i) {
    SCOPED_TRACE(i);
    const Slot& s = slots[i];
    if (s.freed) continue;
    int kind = -1;
    ASSERT_EQ(chk_exchange_failure(s.x.get(), nullptr, &kind, nullptr), CHK_OK);
    switch (PlanOf(i)) {
      case Plan::kAnswer:
      case Plan::kRestart:
        EXPECT_EQ(s.outcome, CHK_ANSWERED) << capi_testing::Str(chk_exchange_error(s.x.get()));
        break;
      case Plan::kNoAnswer:
        EXPECT_EQ(s.outcome, CHK_NO_ANSWER);
        break;
      case Plan::kTimeout:
        EXPECT_EQ(kind, CHK_KIND_TIMEOUT);
        break;
      case Plan::kReset:
        EXPECT_EQ(kind, CHK_KIND_RESET);
        break;
      case Plan::kBadAnswer:
        EXPECT_EQ(kind, CHK_KIND_BAD_ANSWER);
        break;
      case Plan::kNoDaemon:
        EXPECT_EQ(kind, CHK_KIND_NO_SOCKET);
        break;
      case Plan::kCancel:
        EXPECT_EQ(kind, CHK_KIND_CANCELED);
        break;
    }
  }
  // Fresh descriptors on the numbers that the exchanges had are registered anew.
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  for (int fd : p) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    EXPECT_EQ(::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev), 0);
    ::close(fd);
  }
  slots.clear();
  ::close(ep);
  daemons.WaitServed();
  EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
