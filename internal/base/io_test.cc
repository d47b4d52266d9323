/*
 * Checks the error texts, the wait arithmetic at its extremes, and the poll and write loops on a
 * real socket pair. Waits are held strictly to their lower limit, never ending before the
 * deadline, while upper limits are generous or absent so that a busy host does not fail the tests.
 */
#include "internal/base/io.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

namespace base {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

TEST(ErrnoText, TableAndFallback) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(ECONNREFUSED), "connection refused");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(ErrnoText(EINVAL), "invalid argument");
  EXPECT_EQ(ErrnoText(EAGAIN), "resource temporarily unavailable");
  EXPECT_EQ(ErrnoText(EMFILE), "too many open files");
  EXPECT_EQ(ErrnoText(EPIPE), "broken pipe");
  EXPECT_EQ(ErrnoText(ECONNRESET), "connection reset by peer");
  // Neither number is in the table, so the fallback prints it in decimal, sign included.
  EXPECT_EQ(ErrnoText(4000), "errno 4000");
  EXPECT_EQ(ErrnoText(-1), "errno -1");
}

TEST(RemainingMs, EveryPairOfTimePoints) {
  const Clock::time_point lo = Clock::time_point::min();
  const Clock::time_point hi = Clock::time_point::max();
  const Clock::time_point zero{};
  const Clock::time_point t = zero + std::chrono::hours(1000);
  struct Case {
    const char* name;
    Clock::time_point deadline;
    Clock::time_point now;
    int want;
  };
  // On a nanosecond clock, 1 ns left gives (1 + 999999) / 1000000 = 1, and 1000001 ns gives
  // 2000000 / 1000000 = 2.
  const Case cases[] = {
      {"passed", t - nanoseconds(1), t, 0},
      {"now", t, t, 0},
      {"one nanosecond: rounded up", t + nanoseconds(1), t, 1},
      {"one millisecond", t + milliseconds(1), t, 1},
      {"just over one millisecond", t + milliseconds(1) + nanoseconds(1), t, 2},
      {"the longest wait", t + milliseconds(kMaxWaitMs), t, kMaxWaitMs},
      {"just under the longest wait", t + milliseconds(kMaxWaitMs) - nanoseconds(1), t, kMaxWaitMs},
      {"longer: cut to the longest", t + milliseconds(kMaxWaitMs) + nanoseconds(1), t, kMaxWaitMs},
      // The extremes, whose differences do not fit the clock's count.
      {"min against now", lo, t, 0},
      {"min against max", lo, hi, 0},
      {"max against now", hi, t, kMaxWaitMs},
      {"max against min", hi, lo, kMaxWaitMs},
      {"max against max", hi, hi, 0},
      {"min against min", lo, lo, 0},
      {"a little after min", lo + milliseconds(3), lo, 3},
      {"the clock's zero against min", zero, lo, kMaxWaitMs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RemainingMs(c.deadline, c.now), c.want);
  }
  // This form reads the real clock, so only the extreme deadlines have a result known in advance.
  EXPECT_EQ(RemainingMs(lo), 0);
  EXPECT_EQ(RemainingMs(hi), kMaxWaitMs);
}

// A connected pair of non-blocking sockets; 0 is waited on, 1 is the peer.
class Pair : public ::testing::Test {
 protected:
  void SetUp() override {
    // Non-blocking matters for the write test: on a blocking socket write() itself would hang and
    // the deadline would never be looked at.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fd_), 0);
  }
  void TearDown() override {
    ::close(fd_[0]);
    ::close(fd_[1]);
  }
  // Starts at -1 because TearDown runs even when SetUp fails, and must then not close a descriptor
  // that belongs to something else.
  int fd_[2] = {-1, -1};
};

TEST_F(Pair, WaitFdTimesOutAtTheDeadlineNeverBefore) {
  const auto start = Clock::now();
  const auto deadline = start + milliseconds(100);
  const WaitStatus w = WaitFd(fd_[0], POLLIN, deadline);
  const auto end = Clock::now();
  EXPECT_TRUE(w.timed_out);
  EXPECT_EQ(w.errnum, 0);
  EXPECT_FALSE(w.ok());
  // Depends on RemainingMs rounding up. Rounded down, the last fraction of a millisecond would
  // become a wait of 0 and the timeout would be reported too soon.
  EXPECT_GE(end, deadline);
  EXPECT_LT(end - start, std::chrono::seconds(10));
}

TEST_F(Pair, WaitFdPastTheDeadlineStillTakesWhatIsReady) {
  ASSERT_EQ(::write(fd_[1], "x", 1), 1);
  // Both deadlines make RemainingMs return 0, so poll() looks once and returns. The byte stays
  // unread through the loop and keeps POLLIN ready.
  const Clock::time_point passed[] = {Clock::time_point::min(), Clock::now() - milliseconds(1)};
  for (const Clock::time_point deadline : passed) {
    EXPECT_TRUE(WaitFd(fd_[0], POLLIN, deadline).ok());
    EXPECT_TRUE(WaitFd(fd_[0], POLLOUT, deadline).ok());
  }
  char c;
  ASSERT_EQ(::read(fd_[0], &c, 1), 1);
  // With the byte consumed, the same single look finds nothing and reports a timeout.
  EXPECT_TRUE(WaitFd(fd_[0], POLLIN, Clock::time_point::min()).timed_out);
}

// Does nothing, but has to be installed: the default action of SIGALRM ends the process, and an
// ignored signal would not interrupt poll().
void OnAlarm(int) {}

TEST_F(Pair, WaitFdResumesInterruptedWaits) {
  // A signal without SA_RESTART interrupts poll() over and over: the wait for
  // bytes that arrive later still ends with them, and a wait for nothing still
  // lasts until its deadline.
  struct sigaction sa {};
  sa.sa_handler = OnAlarm;
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGALRM, &sa, &old), 0);
  // First expiry and interval are both 5000 microseconds, so about twenty signals fall within the
  // 100 ms wait.
  const itimerval every_5ms{{0, 5000}, {0, 5000}};
  const itimerval off{};
  ASSERT_EQ(::setitimer(ITIMER_REAL, &every_5ms, nullptr), 0);

  const auto deadline = Clock::now() + milliseconds(100);
  const WaitStatus nothing = WaitFd(fd_[0], POLLIN, deadline);
  const auto ended = Clock::now();

  std::thread later([this] {
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(::write(fd_[1], "late", 4), 4);
  });
  // The ten seconds are only a ceiling; the wait should end when the bytes arrive after about 50
  // ms.
  const WaitStatus bytes = WaitFd(fd_[0], POLLIN, Clock::now() + std::chrono::seconds(10));
  ::setitimer(ITIMER_REAL, &off, nullptr);
  // The timer is stopped before the old handler is restored, since a late alarm under the default
  // action would end the test program.
  later.join();
  ::sigaction(SIGALRM, &old, nullptr);

  EXPECT_TRUE(nothing.timed_out);
  EXPECT_GE(ended, deadline);
  EXPECT_TRUE(bytes.ok()) << bytes.errnum;
}

TEST_F(Pair, WriteFdUntilWaitsForRoomUntilTheDeadline) {
  // Far more than the socket buffers hold, and nobody reads.
  const std::string text(16 << 20, 'z');
  const auto deadline = Clock::now() + milliseconds(100);
  const WriteStatus s = WriteFdUntil(fd_[0], text, deadline);
  EXPECT_TRUE(s.timed_out);
  // An empty call tells a timeout apart from a write or poll that failed.
  EXPECT_TRUE(s.call.empty());
  EXPECT_GE(Clock::now(), deadline);
}

}  // namespace
}  // namespace base
