// The C++ interface against the stub daemon: the whole Request out, the whole
// Response back, outcomes with their texts and causes, the non-blocking form.
#include "client/client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal/msg/message.pb.h"
#include "internal/testing/answer_faults.h"
#include "internal/testing/open_file.h"
#include "internal/testing/stub_daemon.h"

namespace client {
namespace {

using std::chrono::milliseconds;
using testing_util::OpenFile;
using testing_util::StubDaemon;
using testing_util::StubScript;

constexpr milliseconds kWait{5000};

// A Response with every field set, texts with a NUL and high bytes.
msg::Response FullResponse() {
  msg::Response r;
  r.Ip = std::string("1.2.3.4\0x", 9);
  r.Status = msg::Response_Status::FAIL;
  r.Action = msg::Response_Action::CAPTCHA;
  r.Splashscreen = "<html>\xff\xfe</html>";
  r.Splashredirect = std::make_unique<msg::SplashRedirect>();
  r.Splashredirect->Location = "/splash";
  r.Splashredirect->Cookie = "k=v";
  r.RealIp = "10.0.0.1";
  r.Header.push_back({.Name = "Set-Cookie", .Value = "a=b"});
  r.Header.push_back({.Name = std::string("X\0Y", 3), .Value = ""});
  r.Captchapage = "captcha";
  return r;
}

std::vector<uint8_t> Framed(const msg::Response& r) {
  auto [data, err] = r.Marshal();
  EXPECT_FALSE(err);
  std::vector<uint8_t> frame = {static_cast<uint8_t>(data.size() >> 8),
                                static_cast<uint8_t>(data.size() & 0xFF)};
  frame.insert(frame.end(), data.begin(), data.end());
  return frame;
}

TEST(Ask, SendsTheWholeRequestAndGivesTheWholeResponse) {
  const msg::Response want = FullResponse();
  StubScript script;
  script.raw = Framed(want);
  auto stub = StubDaemon::StartInTempDir(script);

  msg::Request req;
  req.Ip = "1.2.3.4";
  req.Ua = "Mozilla/5.0";
  req.Url = "/index.html?q=\x01";
  req.Uid = "u-42";
  req.Header.push_back({.Name = "Host", .Value = "example.org"});
  req.Header.push_back({.Name = std::string("\0", 1), .Value = "\xff"});
  req.Captcha = "c";
  req.Host = "example.org";
  req.Locale = "de_CH";
  Result r = Ask(stub->path(), req, kWait);
  ASSERT_EQ(r.outcome, Outcome::kAnswered) << r.err.Message();
  EXPECT_EQ(r.response, want);
  EXPECT_FALSE(r.err);

  ASSERT_TRUE(stub->WaitServed(1, kWait));
  const std::vector<uint8_t> sent = stub->Requests().at(0);
  ASSERT_GE(sent.size(), 2u);
  msg::Request got;
  ASSERT_FALSE(got.Unmarshal(std::span(sent).subspan(2)));
  EXPECT_EQ(got, req);
}

// The daemon's faults that every layer shares (answer_faults.h): outcomes,
// texts, failure values and the identity of fixed causes.
TEST(Check, OutcomesTextsAndCauses) {
  auto stub = StubDaemon::StartInTempDir({});
  for (const testing_util::AnswerFault& c : testing_util::AnswerFaults(stub->path())) {
    SCOPED_TRACE(c.name);
    stub->SetScript(c.script);
    Result r = Check(stub->path(), testing_util::kFaultAddress, c.timeout);
    switch (c.ending) {
      case testing_util::AnswerFault::Ending::kAnswered:
        ASSERT_EQ(r.outcome, Outcome::kAnswered) << r.err.Message();
        EXPECT_EQ(static_cast<int32_t>(r.response.Action), c.action);
        EXPECT_EQ(r.failure, Failure());
        continue;
      case testing_util::AnswerFault::Ending::kNoAnswer:
        EXPECT_EQ(r.outcome, Outcome::kNoAnswer);
        EXPECT_EQ(r.failure, Failure());
        break;
      case testing_util::AnswerFault::Ending::kFailed:
        EXPECT_EQ(r.outcome, Outcome::kFailed);
        EXPECT_EQ(r.err.Message(), c.text);
        EXPECT_EQ(StepName(r.failure.step), c.step);
        EXPECT_EQ(KindName(r.failure.kind), c.kind);
        EXPECT_EQ(r.failure.errnum, c.errnum);
        if (c.cause) {
          EXPECT_EQ(r.cause, c.cause) << r.cause.Message();
        }
        break;
    }
    EXPECT_EQ(r.response, msg::Response());
  }
}

TEST(Check, FailuresBeforeAnySocketIsMade) {
  EXPECT_EQ(Check("", "1.2.3.4").err.Message(), "Can't dial '': dial unix : missing address");
  const std::string long_path(108, 'x');
  EXPECT_EQ(
      Check(long_path, "1.2.3.4").err.Message(),
      "Can't dial '" + long_path + "': dial unix " + long_path + ": connect: invalid argument");
  auto stub = StubDaemon::StartInTempDir({});
  Result r = Check(stub->path(), std::string(65520, 'a'));
  EXPECT_EQ(r.err.Message(),
            "Can't frame request: request of 65536 bytes exceeds the 65535-byte frame limit");
}

TEST(Check, TimesOutAtItsDeadline) {
  StubScript held;
  held.close_after = 0;
  held.end = StubScript::End::kHold;
  auto stub = StubDaemon::StartInTempDir(held);
  const auto start = Clock::now();
  Result r = Check(stub->path(), "1.2.3.4", milliseconds(200));
  const auto took = Clock::now() - start;
  EXPECT_EQ(r.err.Message(), "Can't read answer: read unix @->" + stub->path() + ": i/o timeout");
  EXPECT_GE(took, milliseconds(200));
}

// Drives one exchange with poll() as an event loop would, checking the
// descriptor's contract on the way.
TEST(Exchange, NonBlockingFormAndReuse) {
  StubScript script;
  script.verdicts.actions = {{"1.1.1.1", 2}, {"2.2.2.2", 7}};
  script.chunk = 3;  // the answer in pieces: several reads
  script.delay = milliseconds(10);
  auto stub = StubDaemon::StartInTempDir(script);
  Exchange x;
  EXPECT_TRUE(x.done());
  EXPECT_EQ(x.fd(), -1);
  for (const auto& [ip, action] : {std::pair{"1.1.1.1", 2}, std::pair{"2.2.2.2", 7}}) {
    SCOPED_TRACE(ip);
    msg::Request req;
    req.Ip = ip;
    x.Start(stub->path(), req, Clock::now() + kWait);
    ASSERT_FALSE(x.done()) << x.err().Message();
    EXPECT_EQ(x.outcome(), Outcome::kPending);
    EXPECT_EQ(x.response(), msg::Response());  // not the last exchange's answer
    const int fd = x.fd();
    EXPECT_GT(fd, 2);
    EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    const OpenFile socket(fd);
    int advances = 0;
    while (!x.done()) {
      pollfd p{x.fd(), static_cast<short>(x.want()), 0};
      ASSERT_EQ(::poll(&p, 1, 5000), 1);
      x.Advance();
      ++advances;
    }
    EXPECT_GT(advances, 1);
    ASSERT_EQ(x.outcome(), Outcome::kAnswered) << x.err().Message();
    EXPECT_EQ(static_cast<int>(x.response().Action), action);
    EXPECT_EQ(x.response().Ip, ip);
    EXPECT_FALSE(socket.StillOpen());
    EXPECT_EQ(x.Advance(), Want::kNothing);  // harmless once done
  }
}

TEST(Exchange, CancelClosesAndSaysSo) {
  StubScript held;
  held.close_after = 0;
  held.end = StubScript::End::kHold;
  auto stub = StubDaemon::StartInTempDir(held);
  Exchange x;
  msg::Request req;
  req.Ip = "1.2.3.4";
  x.Start(stub->path(), req, Clock::now() + kWait);
  const OpenFile socket(x.fd());
  ASSERT_TRUE(socket.StillOpen());
  x.Cancel();
  EXPECT_TRUE(x.done());
  EXPECT_EQ(x.outcome(), Outcome::kFailed);
  EXPECT_EQ(x.err(), ErrCanceled);
  EXPECT_EQ(x.err().Message(), "exchange canceled");
  EXPECT_FALSE(socket.StillOpen());
  x.Cancel();  // nothing in flight: nothing happens
  EXPECT_EQ(x.err(), ErrCanceled);
}

TEST(Exchange, LeaveOpenKeepsTheConnectionForTheProcessEnd) {
  auto stub = StubDaemon::StartInTempDir({});
  Exchange x({.leave_open = true});
  msg::Request req;
  req.Ip = "1.2.3.4";
  x.Start(stub->path(), req, Clock::now() + kWait);
  const OpenFile socket(x.fd());
  ASSERT_EQ(x.Wait(), Outcome::kAnswered) << x.err().Message();
  EXPECT_EQ(x.fd(), -1);
  EXPECT_TRUE(socket.StillOpen());
  ::close(socket.fd);
}

// The clock's extremes as deadlines, with no arithmetic that overflows: min()
// fails at once on the step that has to wait, max() waits as long as it takes.
TEST(Exchange, DeadlinesAtTheClocksExtremes) {
  StubScript late;  // answers after 30 seconds, or never once stopped
  late.delay = std::chrono::seconds(30);
  auto stub = StubDaemon::StartInTempDir(late);
  msg::Request req;
  req.Ip = "1.2.3.4";
  Exchange x;
  const auto start = Clock::now();
  x.Start(stub->path(), req, Clock::time_point::min());
  EXPECT_EQ(x.Wait(), Outcome::kFailed);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(x.err().Message(), "Can't read answer: read unix @->" + stub->path() + ": i/o timeout");

  auto answering = StubDaemon::StartInTempDir({});
  x.Start(answering->path(), req, Clock::time_point::max());
  EXPECT_EQ(x.Wait(), Outcome::kAnswered) << x.err().Message();
}

// The OS would cut a filesystem path at a zero byte and reach the daemon there;
// such a path fails as any impossible path does.
TEST(Check, AZeroByteInAFilesystemPathIsRefused) {
  auto stub = StubDaemon::StartInTempDir({});
  const std::string path = stub->path() + std::string("\0evil", 5);
  EXPECT_EQ(Check(path, "1.2.3.4").err.Message(),
            "Can't dial '" + path + "': dial unix " + path + ": connect: invalid argument");
}

}  // namespace
}  // namespace client
