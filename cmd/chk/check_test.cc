// The command in-process against the stub daemon: exact standard output,
// standard error and exit status for each of the command's outcomes.
#include "cmd/chk/check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/quote.h"
#include "internal/msg/message.pb.h"
#include "internal/testing/answer_faults.h"
#include "internal/testing/hex.h"
#include "internal/testing/stub_daemon.h"

namespace chk {
namespace {

using std::chrono::milliseconds;
using testing_util::StubDaemon;
using testing_util::StubScript;
using testing_util::ToHex;

// The bound on exchanges that are meant to succeed, and on waits for the stub
// daemon: it only ever ends a run that has gone wrong, however busy the machine.
constexpr milliseconds kHang{60000};

constexpr char kUsage[] =
    "Usage of chk:\n"
    "  -s string\n"
    "    \tsocket file path (default \"/var/run/corvane/vantor-daemon.sock\")\n";
constexpr char kNoAddress[] =
    "ipverdict ip\n"
    "  -s string\n"
    "    \tsocket file path (default \"/var/run/corvane/vantor-daemon.sock\")\n";

// The request for 1.2.3.4, as the daemon sees it.
constexpr char kRequest1234[] =
    "00 15 0a 07 31 2e 32 2e 33 2e 34 12 00 1a 00 22 00 32 00 3a 00 42 00";

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string Drain(int fd) {
  std::string s;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof(buf))) > 0;) s.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return s;
}

// Runs the command with argv {"chk", args...}; stdout and stderr are pipes.
Outcome RunChk(const std::vector<std::string>& args, milliseconds timeout = kHang) {
  std::vector<const char*> argv = {"chk"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  int out[2], err[2];
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  Outcome o;
  o.status = RunWithOptions(argv, out[1], err[1], {.timeout = timeout, .close_connection = true});
  ::close(out[1]);
  ::close(err[1]);
  o.out = Drain(out[0]);
  o.err = Drain(err[0]);
  return o;
}

// The log line's time, masked: time="2006-01-02T15:04:05Z" (or +hh:mm / -hh:mm).
std::string MaskTime(const std::string& s) {
  static const std::regex kTime(
      R"re(^time="\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(Z|[+-]\d{2}:\d{2})" )re");
  return std::regex_replace(s, kTime, "time=T ", std::regex_constants::format_first_only);
}

// The failure report for a message written as it appears quoted in the log line.
std::string Report(const std::string& quoted_msg) {
  return "time=T level=error msg=\"" + quoted_msg + "\"\nERROR\n";
}

// The scheduler's state letter for one of this process's threads ('S' while it
// sleeps in a system call); 0 when unreadable.
char ThreadState(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return 0;
  // "tid (comm) S ...": the name may hold blanks and parentheses.
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : 0;
}

// One stub daemon per test, 1.2.3.4 judged DENY.
class Check : public ::testing::Test {
 protected:
  static StubScript DenyScript() {
    StubScript s;
    s.verdicts.actions["1.2.3.4"] = 2;
    return s;
  }
  void SetUp() override { stub_ = StubDaemon::StartInTempDir(DenyScript()); }
  Outcome Ask(const std::string& address, milliseconds timeout = kHang) {
    return RunChk({"-s", stub_->path(), address}, timeout);
  }
  std::unique_ptr<StubDaemon> stub_;
};

TEST_F(Check, WholeExchangeFor1234) {
  Outcome o = Ask("1.2.3.4");
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.out, "DENY\n");
  EXPECT_EQ(o.err, "");
  ASSERT_TRUE(stub_->WaitServed(1, kHang));
  ASSERT_EQ(stub_->Requests().size(), 1u);
  EXPECT_EQ(ToHex(stub_->Requests()[0]), kRequest1234);
}

TEST_F(Check, ActionNamesAndStatuses) {
  struct Case {
    int32_t action;
    std::string out;
    int status;
  };
  const Case cases[] = {
      {0, "PASS\n", 0},
      {1, "SPLASH\n", 1},
      {2, "DENY\n", 2},
      {3, "SPLASH_PASS\n", 3},
      {4, "NOTFOUND\n", 4},
      {5, "BADREQ\n", 5},
      {6, "CAPTCHA_BADATYPES\n", 6},
      {7, "CAPTCHA\n", 7},
      {8, "CAPTCHA_PASS\n", 8},
      {9, "COUNTRY_BLACK_DENY\n", 9},
      {10, "10\n", 10},
      {300, "300\n", 44},
      {256, "256\n", 0},
      {-1, "-1\n", 255},
      {INT32_MAX, "2147483647\n", 255},
      {INT32_MIN, "-2147483648\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    StubScript s;
    s.verdicts.default_action = c.action;
    stub_->SetScript(s);
    Outcome o = Ask("9.9.9.9");
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.err, "");
  }
}

// The daemon's faults that every layer shares (answer_faults.h), as the
// command reports them: the verdict and its status, status 4 without output
// for no answer, the failure report with status 125.
TEST_F(Check, DaemonFaults) {
  for (const testing_util::AnswerFault& c : testing_util::AnswerFaults(stub_->path())) {
    SCOPED_TRACE(c.name);
    stub_->SetScript(c.script);
    Outcome o = Ask(std::string(testing_util::kFaultAddress), c.timeout);
    switch (c.ending) {
      case testing_util::AnswerFault::Ending::kAnswered:
        EXPECT_EQ(o.status, c.action);
        EXPECT_EQ(o.out, msg::String(static_cast<msg::Response_Action>(c.action)) + "\n");
        EXPECT_EQ(o.err, "");
        break;
      case testing_util::AnswerFault::Ending::kNoAnswer:
        EXPECT_EQ(o.status, 4);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, "");
        break;
      case testing_util::AnswerFault::Ending::kFailed:
        EXPECT_EQ(o.status, 125);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(MaskTime(o.err), "time=T level=error msg=" + base::Quote(c.text) + "\nERROR\n");
        break;
    }
  }
}

// A non-blocking standard output that is full is waited for within the run's
// bound: a reader that drains it later gets the verdict; one that never does
// leaves the command to fail at the bound with the write's report.
TEST_F(Check, VerdictOnAFullNonBlockingPipe) {
  struct Case {
    const char* name;
    bool drained;
    milliseconds timeout;
    int status;
    std::string err;  // after MaskTime
  };
  const Case cases[] = {
      {"drained once the command waits for it", true, kHang, 2, ""},
      {"never drained", false, milliseconds(300), 125, Report("Can't write verdict: i/o timeout")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int out[2], err[2];
    ASSERT_EQ(::pipe(out), 0);
    ASSERT_EQ(::pipe(err), 0);
    ASSERT_EQ(::fcntl(out[1], F_SETFL, O_NONBLOCK), 0);
    std::size_t filled = 0;
    const std::string block(4096, 'x');
    for (ssize_t n; (n = ::write(out[1], block.data(), block.size())) > 0;) {
      filled += static_cast<std::size_t>(n);
    }
    ASSERT_EQ(errno, EAGAIN);
    std::string drained;
    std::thread reader;
    if (c.drained) {
      // The reader drains once the command has its answer (the stub counts a
      // connection served after sending and closing) and sleeps again: in the
      // wait for the full pipe, the only sleep left to it.
      const std::size_t served = stub_->Requests().size();
      const pid_t command = ::gettid();
      reader = std::thread([&, served, command] {
        EXPECT_TRUE(stub_->WaitServed(served + 1, kHang));
        const auto until = std::chrono::steady_clock::now() + kHang;
        while (ThreadState(command) != 'S' && std::chrono::steady_clock::now() < until) {
          std::this_thread::sleep_for(milliseconds(1));
        }
        EXPECT_EQ(ThreadState(command), 'S');
        drained = Drain(out[0]);
      });
    }
    const std::string path = stub_->path();
    const char* argv[] = {"chk", "-s", path.c_str(), "1.2.3.4"};
    const auto started = std::chrono::steady_clock::now();
    const int status =
        RunWithOptions(argv, out[1], err[1], {.timeout = c.timeout, .close_connection = true});
    const auto took = std::chrono::steady_clock::now() - started;
    ::close(out[1]);
    ::close(err[1]);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(MaskTime(Drain(err[0])), c.err);
    if (reader.joinable()) {
      reader.join();
      EXPECT_EQ(drained.size(), filled + 5);
      EXPECT_EQ(drained.substr(filled), "DENY\n");
    } else {
      ::close(out[0]);
      EXPECT_GE(took, c.timeout);
    }
  }
}

TEST_F(Check, RequestTooLongForAFrame) {
  // 65519 bytes encode to 65535: the largest request that a frame can carry.
  Outcome o = Ask(std::string(65519, '1'));
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "PASS\n");
  ASSERT_TRUE(stub_->WaitServed(1, kHang));
  ASSERT_EQ(stub_->Requests()[0].size(), 2u + 65535u);
  EXPECT_EQ(ToHex(std::span(stub_->Requests()[0]).first(2)), "ff ff");

  // 65520 bytes encode to 65536: refused, and nothing is written.
  o = Ask(std::string(65520, '1'));
  EXPECT_EQ(o.status, 125);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(MaskTime(o.err),
            Report("Can't frame request: request of 65536 bytes exceeds the 65535-byte frame "
                   "limit"));
  ASSERT_TRUE(stub_->WaitServed(2, kHang));
  EXPECT_EQ(stub_->Requests()[1].size(), 0u);
}

// The option parser's rules are tested with the parser; here only how the
// command acts on what it gives: the socket path, the first address, help,
// an option error and no address at all.
TEST_F(Check, CommandLineReachesTheExchange) {
  StubScript s = DenyScript();
  s.verdicts.actions["5.6.7.8"] = 7;  // CAPTCHA
  s.verdicts.actions[""] = 8;         // CAPTCHA_PASS
  stub_->SetScript(s);
  const std::string p = stub_->path();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"-s PATH", {"-s", p, "1.2.3.4"}, 2, "DENY\n", ""},
      {"the path is dialled as given",
       {"-s", "-h", "1.2.3.4"},
       125,
       "",
       Report("Can't dial '-h': dial unix -h: connect: no such file or directory")},
      {"only the first address is sent", {"-s", p, "5.6.7.8", "1.2.3.4"}, 7, "CAPTCHA\n", ""},
      {"an empty address", {"-s", p, ""}, 8, "CAPTCHA_PASS\n", ""},
      {"-h", {"-h"}, 0, "", kUsage},
      {"undefined",
       {"-x", "1.2.3.4"},
       2,
       "",
       std::string("flag provided but not defined: -x\n") + kUsage},
      {"no arguments", {}, 125, "", kNoAddress},
      {"no address after -s", {"-s", p}, 125, "", kNoAddress},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = RunChk(c.args);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(MaskTime(o.err), c.err);
  }
}

TEST_F(Check, NoConnectionForHelpOptionErrorsOrNoAddress) {
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"-s", stub_->path(), "-h"},
                                             {"-s", stub_->path(), "-x", "1.2.3.4"},
                                             {"-s", stub_->path()}}) {
    RunChk(args);
  }
  // A connection would have been queued before this query's, and the stub
  // accepts in order: once this one is served, any earlier one is counted.
  EXPECT_EQ(Ask("1.2.3.4").status, 2);
  ASSERT_TRUE(stub_->WaitServed(1, kHang));
  EXPECT_FALSE(stub_->WaitAccepted(2, milliseconds(0)));
  EXPECT_EQ(stub_->Requests().size(), 1u);
}

TEST(CheckDial, Failures) {
  const std::string long_path = "/tmp/" + std::string(103, 'x');  // 108 bytes
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {"no socket at the default path",
       {"1.2.3.4"},
       Report("Can't dial '/var/run/corvane/vantor-daemon.sock': dial unix "
              "/var/run/corvane/vantor-daemon.sock: connect: no such file or directory")},
      {"empty path", {"-s=", "1.2.3.4"}, Report("Can't dial '': dial unix : missing address")},
      {"path of 108 bytes",
       {"-s", long_path, "1.2.3.4"},
       Report("Can't dial '" + long_path + "': dial unix " + long_path +
              ": connect: invalid argument")},
      {"nobody listening in the abstract namespace",
       {"-s", "@chk-nobody-here", "1.2.3.4"},
       Report("Can't dial '@chk-nobody-here': dial unix @chk-nobody-here: connect: connection "
              "refused")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = RunChk(c.args);
    EXPECT_EQ(o.status, 125);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(MaskTime(o.err), c.err);
  }
}

TEST(CheckAbstract, AnswerAndErrorsNameTheAbstractSocket) {
  const std::string name = "@chk-check-test-" + std::to_string(::getpid());
  StubScript s;
  s.verdicts.default_action = 4;
  base::Error err;
  auto stub =
      StubDaemon::Listen({.path = name, .script = s, .log_fd = -1, .record_path = {}}, &err);
  ASSERT_TRUE(stub) << err.Message();
  stub->Serve();
  Outcome o = RunChk({"-s", name, "1.2.3.4"});
  EXPECT_EQ(o.status, 4);
  EXPECT_EQ(o.out, "NOTFOUND\n");
  s.end = StubScript::End::kReset;
  stub->SetScript(s);
  o = RunChk({"-s", name, "1.2.3.4"});
  EXPECT_EQ(MaskTime(o.err),
            Report("Can't read answer: read unix @->" + name + ": read: connection reset by peer"));
}

TEST(CheckTerminal, ColouredLayout) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios t{};
  ASSERT_EQ(::tcgetattr(slave, &t), 0);
  ::cfmakeraw(&t);  // no "\r\n" for "\n": compare the bytes as written
  ASSERT_EQ(::tcsetattr(slave, TCSANOW, &t), 0);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const char* argv[] = {"chk", "-s=", "1.2.3.4"};
  EXPECT_EQ(RunWithOptions(argv, out[1], slave, {.timeout = kHang, .close_connection = true}), 125);
  ::close(out[1]);
  EXPECT_EQ(Drain(out[0]), "");
  ::close(slave);
  std::string err;
  char buf[512];
  for (ssize_t n; (n = ::read(master, buf, sizeof(buf))) > 0;)
    err.append(buf, static_cast<size_t>(n));
  ::close(master);
  // The 42-character message is padded to 44; "ERROR" is the same as elsewhere.
  const std::regex want(
      "\x1b\\[31mERRO\x1b\\[0m\\[\\d{4}\\] Can't dial '': dial unix : missing address   \n"
      "ERROR\n");
  EXPECT_TRUE(std::regex_match(err, want)) << ToHex(std::vector<uint8_t>(err.begin(), err.end()));
}

}  // namespace
}  // namespace chk
