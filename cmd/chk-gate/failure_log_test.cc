/*
 * Drives FailureLog with a clock moved by hand and compares the lines it hands to a sink, so no
 * test sleeps. The cases follow an outage from its first line through counted failures to
 * recovery, and check that a new step and kind is written at once and that the log level hides
 * lines without changing the state behind them. The clock starts at 1000 s and the interval is the
 * default 10 s.
 */
#include "cmd/chk-gate/failure_log.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

namespace {

using gatesrv::FailureLog;
using gatesrv::LogLevel;
using std::chrono::seconds;

// A clock moved by hand and the lines written.
struct Fixture {
  FailureLog::TimePoint now{seconds(1000)};
  std::vector<std::string> lines;
  // Both lambdas hold `this`, so the fixture must outlive the log and stay where it is. FailureLog
  // cannot be copied or moved; the return builds it directly in the caller's variable.
  FailureLog Make(LogLevel level = LogLevel::kInfo) {
    return FailureLog(
        "/run/d.sock", level, [this] { return now; },
        [this](std::string_view line) { lines.emplace_back(line); });
  }
};

const client::Failure kMissing{client::Step::kDial, client::Kind::kNoSocket, ENOENT};

TEST(FailureLog, FirstFailureAtOnceThenOneLinePerIntervalWithTheCount) {
  Fixture f;
  FailureLog log = f.Make();
  log.Failed(kMissing, "failing open", false);
  ASSERT_EQ(f.lines.size(), 1u);
  EXPECT_EQ(f.lines[0],
            "chk-gate: daemon /run/d.sock: exchange failed: dial no_socket: No such file or "
            "directory (errno 2); failing open\n");
  // A flood within the interval: counted, not written.
  for (int i = 0; i < 1000; ++i) log.Failed(kMissing, "failing open", false);
  f.now += seconds(9);
  log.Failed(kMissing, "failing open", false);
  EXPECT_EQ(f.lines.size(), 1u) << "never before the interval";
  f.now += seconds(1);
  // Exactly 10 s after the first line is no longer "before" next_ns_, so this one is written. Its
  // count is 1000 from the flood, one at 9 s and this one: 1002.
  log.Failed(kMissing, "failing closed", false);
  ASSERT_EQ(f.lines.size(), 2u);
  EXPECT_EQ(f.lines[1],
            "chk-gate: daemon /run/d.sock: exchanges failing: 1002 since the last line, last dial "
            "no_socket: No such file or directory (errno 2); failing closed\n");
  // Answers within the interval of the last line wait for the next one due.
  log.Answered();
  EXPECT_EQ(f.lines.size(), 2u);
  f.now += seconds(10);
  log.Answered();
  log.Answered();
  ASSERT_EQ(f.lines.size(), 3u) << "one recovery line";
  // 1003 is the first failure plus the 1002 of the second line, and 20 s runs from the first line
  // at 1000 s to 1020 s.
  EXPECT_EQ(f.lines[2],
            "chk-gate: daemon /run/d.sock: exchanges answered again after 1003 failures over "
            "20 s\n");
}

TEST(FailureLog, AFlappingDaemonStaysWithinOneLinePerInterval) {
  Fixture f;
  FailureLog log = f.Make();
  // The first failure writes a line and the other 499 are counted. Each Answered returns early
  // because the interval has not passed, so the outage stays open and the total comes to 500.
  for (int i = 0; i < 500; ++i) {
    log.Failed(kMissing, "failing open", false);
    log.Answered();
  }
  EXPECT_EQ(f.lines.size(), 1u);
  f.now += seconds(10);
  log.Answered();
  ASSERT_EQ(f.lines.size(), 2u);
  EXPECT_EQ(
      f.lines[1],
      "chk-gate: daemon /run/d.sock: exchanges answered again after 500 failures over 10 s\n");
  // A new outage right after the recovery line: counted into the next line due.
  f.now += seconds(1);
  // The recovery line at 1010 s set the next one to 1020 s. This failure at 1011 s is only
  // counted, and the one at 1020 s reports both.
  log.Failed(kMissing, "failing open", false);
  EXPECT_EQ(f.lines.size(), 2u);
  f.now += seconds(9);
  log.Failed(kMissing, "failing open", false);
  ASSERT_EQ(f.lines.size(), 3u);
  EXPECT_NE(f.lines[2].find("exchanges failing: 2 since the last line"), std::string::npos)
      << f.lines[2];
}

TEST(FailureLog, EachNewStepAndKindOfAnOutageIsALineAtOnce) {
  Fixture f;
  FailureLog log = f.Make();
  const client::Failure slow{client::Step::kRead, client::Kind::kTimeout, 0};
  const client::Failure denied{client::Step::kDial, client::Kind::kPermission, EACCES};
  log.Failed(kMissing, "failing open", false);
  log.Failed(kMissing, "failing open", false);
  // A new pair, so it is written within the interval; its count of 2 includes the repeated
  // kMissing before it. The denied line counts 2 in the same way, with the second slow failure.
  log.Failed(slow, "a stale verdict stood in", true);
  log.Failed(slow, "failing open", false);
  log.Failed(denied, "failing open", false);
  log.Failed(kMissing, "failing open", false);
  ASSERT_EQ(f.lines.size(), 3u);
  EXPECT_EQ(f.lines[1],
            "chk-gate: daemon /run/d.sock: exchanges failing: 2 since the last line, last read "
            "timeout; a stale verdict stood in\n");
  EXPECT_EQ(f.lines[2],
            "chk-gate: daemon /run/d.sock: exchanges failing: 2 since the last line, last dial "
            "permission: Permission denied (errno 13); failing open\n");
  // Out of the enums' range: never a line of its own, only the interval's.
  log.Failed({static_cast<client::Step>(200), static_cast<client::Kind>(200), 0}, "failing open",
             false);
  EXPECT_EQ(f.lines.size(), 3u);
  // The next outage, past the interval, names its kinds anew.
  f.now += std::chrono::seconds(10);
  log.Answered();
  f.now += std::chrono::seconds(10);
  log.Failed(slow, "failing open", false);
  log.Failed(slow, "failing open", false);
  log.Failed(kMissing, "failing open", false);
  // Three lines came before, then the recovery, then one for `slow` and one for kMissing. The
  // first `slow` clears the pairs of the old outage, which makes kMissing new again; the second
  // `slow` is only counted.
  ASSERT_EQ(f.lines.size(), 6u);
  EXPECT_EQ(f.lines[4],
            "chk-gate: daemon /run/d.sock: exchange failed: read timeout; failing open\n");
}

TEST(FailureLog, LevelsFilterLinesButNotTheRate) {
  struct Case {
    LogLevel level;
    bool stand_in;
    bool failure_written;
    bool recovery_written;
  };
  const Case cases[] = {
      {LogLevel::kInfo, false, true, true},   {LogLevel::kInfo, true, true, true},
      {LogLevel::kWarn, true, true, false},   {LogLevel::kWarn, false, true, false},
      {LogLevel::kError, true, false, false}, {LogLevel::kError, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.level) * 10 + (c.stand_in ? 1 : 0));
    Fixture f;
    FailureLog log = f.Make(c.level);
    log.Failed({client::Step::kRead, client::Kind::kTimeout, 0},
               c.stand_in ? "a stale verdict stood in" : "failing open", c.stand_in);
    ASSERT_EQ(f.lines.size(), c.failure_written ? 1u : 0u);
    if (c.failure_written) {
      EXPECT_EQ(f.lines[0], std::string("chk-gate: daemon /run/d.sock: exchange failed: read "
                                        "timeout; ") +
                                (c.stand_in ? "a stale verdict stood in\n" : "failing open\n"));
    }
    f.now += seconds(10);
    log.Answered();
    EXPECT_EQ(f.lines.size(), (c.failure_written ? 1u : 0u) + (c.recovery_written ? 1u : 0u));
  }
}

TEST(FailureLog, AnUnansweredCloseIsNamed) {
  Fixture f;
  FailureLog log = f.Make();
  // The empty initializer stands for a close without an answer: no step, and no errno text in the
  // line.
  log.Failed({}, "failing closed", false);
  ASSERT_EQ(f.lines.size(), 1u);
  EXPECT_EQ(f.lines[0],
            "chk-gate: daemon /run/d.sock: exchange failed: no_answer (the daemon closed without "
            "answering); failing closed\n");
}

TEST(ParseLogLevel, TakesTheThreeNamesOnly) {
  LogLevel l = LogLevel::kInfo;
  EXPECT_TRUE(gatesrv::ParseLogLevel("error", &l));
  EXPECT_EQ(l, LogLevel::kError);
  EXPECT_TRUE(gatesrv::ParseLogLevel("warn", &l));
  EXPECT_EQ(l, LogLevel::kWarn);
  EXPECT_TRUE(gatesrv::ParseLogLevel("info", &l));
  EXPECT_EQ(l, LogLevel::kInfo);
  // The match is exact and case-sensitive, so "INFO" and "warning" are refused as well.
  for (const char* bad : {"", "INFO", "debug", "warning"}) {
    EXPECT_FALSE(gatesrv::ParseLogLevel(bad, &l)) << bad;
  }
}

}  // namespace
