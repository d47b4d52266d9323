// Many `chk` processes at once against one stub daemon: every process gets its
// own address's verdict, with the exit status that goes with it and nothing
// else on either stream, and the daemon ends with the descriptors and threads it
// started with (and, in the sanitizer build, no leak).
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/reliability/proc.h"
#include "tests/reliability/stubd.h"

namespace reliability {
namespace {

constexpr int kQueries = 10000;
constexpr int kConcurrent = 32;
constexpr int kAddresses = 1000;
// Queries for addresses outside the table get the table's default.
constexpr int kAddressSpace = kAddresses + kAddresses / 10;
// The campaign is sized by its count, never by time: each query has the
// watchdog, and no new one starts once this many have failed (a daemon that
// hangs then costs one watchdog, not one per query).
constexpr int kFailuresThatStop = 10;

struct Verdict {
  std::string address;
  int32_t action;
};

// The action's name, or its number in signed decimal when it has none.
std::string ActionText(int32_t action) {
  static const char* const kNames[] = {"PASS",
                                       "SPLASH",
                                       "DENY",
                                       "SPLASH_PASS",
                                       "NOTFOUND",
                                       "BADREQ",
                                       "CAPTCHA_BADATYPES",
                                       "CAPTCHA",
                                       "CAPTCHA_PASS",
                                       "COUNTRY_BLACK_DENY"};
  if (action >= 0 && action <= 9) return kNames[action];
  return std::to_string(action);
}

constexpr int32_t kDefaultAction = 4;  // NOTFOUND, also the "no answer" status

// Addresses of several shapes (IPv4 and IPv6 documentation ranges, and texts
// that are no address at all: the command sends any text). Three in four get
// an action number of their own, unnamed and so printed as the number, so that
// an answer that reached the wrong process shows; the rest get the named
// actions and unnamed numbers of special interest (the low 8 bits of 256 and
// 511, the extremes, -1).
std::vector<Verdict> MakeTable() {
  static const int32_t kSpecial[] = {300, -1, 42, 256, -2147483647 - 1, 2147483647, 10, 511};
  std::vector<Verdict> table;
  for (int i = 0; i < kAddresses; ++i) {
    std::string address;
    switch (i % 4) {
      case 0:
        address = "192.0.2." + std::to_string(i / 4 % 256) + "." + std::to_string(i);
        break;
      case 1:
        address = "2001:db8::" + std::to_string(i);
        break;
      case 2:
        address = "198.51.100." + std::to_string(i % 256) + "-" + std::to_string(i);
        break;
      default:
        address = "host-" + std::to_string(i) + std::string(static_cast<std::size_t>(i % 37), 'x');
    }
    int32_t action = 0;
    switch (i % 8) {
      case 0:
        action = i / 8 % 10;
        break;
      case 1:
        action = kSpecial[i / 8 % 8];
        break;
      case 2:
        action = -100000 - i;
        break;
      default:
        action = 100000 + 7 * i;
    }
    table.push_back({address, action});
  }
  return table;
}

Verdict QueryFor(const std::vector<Verdict>& table, int q) {
  const int i = static_cast<int>(static_cast<int64_t>(q) * 7919 % kAddressSpace);
  if (i < kAddresses) return table[static_cast<std::size_t>(i)];
  return {"203.0.113." + std::to_string(i), kDefaultAction};
}

struct Running {
  std::unique_ptr<Child> child;
  Verdict want;
  std::chrono::steady_clock::time_point started;
};

TEST(LoadTest, ManyConcurrentQueriesEachGetTheirOwnVerdict) {
  TempDir dir;
  const std::vector<Verdict> table = MakeTable();
  {
    std::ofstream f(dir.File("verdicts"));
    f << "# address action\n* NOTFOUND\n";
    for (const Verdict& v : table) f << v.address << ' ' << v.action << '\n';
  }
  const std::string socket = dir.File("stub.sock");
  StubdProcess stub(socket, {"-t", dir.File("verdicts")});
  // It logs that it listens once its accepting thread is up: the baseline.
  const int fds_before = CountFds(stub.pid());
  const int threads_before = CountThreads(stub.pid());
  ASSERT_GT(fds_before, 0);
  ASSERT_GT(threads_before, 0);

  std::vector<Running> slots(kConcurrent);
  int started = 0;
  int finished = 0;
  int failures = 0;
  std::vector<std::string> first_failures;
  auto fail = [&](const std::string& what) {
    ++failures;
    if (first_failures.size() < 10) first_failures.push_back(what);
  };

  const auto t0 = std::chrono::steady_clock::now();
  auto more = [&] { return started < kQueries && failures < kFailuresThatStop; };
  while (finished < started || more()) {
    // Fill the free slots.
    for (Running& s : slots) {
      if (s.child || !more()) continue;
      s.want = QueryFor(table, started);
      SpawnOptions o = Chk({"-s", socket, s.want.address});
      // In the sanitizer build the leak check at each exit would double the
      // cost of a run; the command's leaks are checked by the other tests, and
      // this one checks the daemon's.
      o.env.push_back(NoLeakCheckAtExit());
      s.child = std::make_unique<Child>(o);
      s.started = std::chrono::steady_clock::now();
      ++started;
    }
    std::vector<pollfd> fds;
    std::vector<Running*> by_fd;
    for (Running& s : slots) {
      if (!s.child) continue;
      fds.push_back({s.child->pidfd(), POLLIN, 0});
      by_fd.push_back(&s);
    }
    if (fds.empty()) break;
    const int r = ::poll(fds.data(), fds.size(), 100);
    ASSERT_GE(r, 0) << "poll";
    const auto now = std::chrono::steady_clock::now();
    for (std::size_t k = 0; k < fds.size(); ++k) {
      Running& s = *by_fd[k];
      const bool overdue = now - s.started > kWatchdog;
      if (fds[k].revents == 0 && !overdue) continue;
      const Outcome o = s.child->Wait(overdue ? std::chrono::milliseconds(0) : kWatchdog);
      ++finished;
      const std::string who = "query for \"" + s.want.address + "\": ";
      const std::string want_out = ActionText(s.want.action) + "\n";
      const int want_status = static_cast<int>(static_cast<uint32_t>(s.want.action) & 0xFF);
      if (!o.exited || o.status != want_status) {
        fail(who + o.Describe() + ", want exit " + std::to_string(want_status));
      } else if (o.out != want_out) {
        fail(who + "stdout \"" + o.out + "\", want \"" + ActionText(s.want.action) + "\\n\"");
      } else if (!o.err.empty()) {
        fail(who + "stray standard error: " + o.err);
      }
      s.child.reset();
    }
  }
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  const double seconds = std::chrono::duration<double>(elapsed).count();

  EXPECT_EQ(finished, kQueries) << "stopped after " << failures << " failures";
  EXPECT_EQ(failures, 0) << "first failures:\n"
                         << [&] {
                              std::string s;
                              for (const std::string& f : first_failures) s += "  " + f + "\n";
                              return s;
                            }();

  const double qps = finished / seconds;
  std::printf("load: %d queries from %d concurrent processes in %.2f s: %.0f queries/s\n", finished,
              kConcurrent, seconds, qps);
  ::testing::Test::RecordProperty("queries", finished);
  ::testing::Test::RecordProperty("queries_per_second", static_cast<int>(qps));

  // Every connection was served and logged by the daemon: each thread logs
  // just before it ends.
  auto answered = [&] {
    const std::string log = stub.Log();
    std::size_t n = 0;
    for (std::size_t at = 0; (at = log.find("chk-stubd: answered ", at)) != std::string::npos;
         ++at) {
      ++n;
    }
    return n;
  };
  // Its connection threads close their descriptors and end just after the
  // client has its answer: wait for the last log line, then for the counts to
  // come back (a leak keeps them apart until the watchdog).
  const auto until = std::chrono::steady_clock::now() + kWatchdog;
  while (answered() < static_cast<std::size_t>(finished) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(answered(), static_cast<std::size_t>(kQueries));
  int fds_after = -1;
  int threads_after = -1;
  for (;;) {
    fds_after = CountFds(stub.pid());
    threads_after = CountThreads(stub.pid());
    if (fds_after == fds_before && threads_after == threads_before) break;
    if (std::chrono::steady_clock::now() > until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(fds_after, fds_before) << "descriptors of the daemon before and after";
  EXPECT_EQ(threads_after, threads_before) << "threads of the daemon before and after";
  std::printf("load: daemon descriptors %d before, %d after; threads %d before, %d after\n",
              fds_before, fds_after, threads_before, threads_after);

  const Outcome end = stub.Stop();
  EXPECT_TRUE(end.exited && end.status == 0) << "daemon: " << end.Describe();
  EXPECT_EQ(end.err.find("LeakSanitizer"), std::string::npos) << end.err;
  EXPECT_EQ(end.err.find("AddressSanitizer"), std::string::npos) << end.err;
  EXPECT_EQ(end.err.find("runtime error"), std::string::npos) << end.err;
}

}  // namespace
}  // namespace reliability
