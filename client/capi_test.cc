// The C interface against the stub daemon: the command's fault modes give the
// command's outcomes and texts in both forms; every field goes out and comes
// back; bad arguments give error codes and change nothing.
#include <chk/client.h>  // first: the header stands alone when compiled as C++
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/capi_testing.h"
#include "internal/msg/message.pb.h"
#include "internal/testing/answer_faults.h"
#include "internal/testing/hex.h"
#include "internal/testing/stub_daemon.h"

// Checks the C interface from C++ against a stub daemon. Most tests build a request, run it
// through Ask or capi_testing::Run in the blocking and the non-blocking form, and compare the
// outcome, texts and fields with expected values, or the bytes the stub recorded with the same
// request encoded by the msg types. The stub's script decides how a connection is answered and is
// swapped between runs; its record is read after WaitServed. Other tests cover the size limit,
// refused arguments and the calls that fit each state of an exchange.
static_assert(CHK_WANT_READ == POLLIN && CHK_WANT_WRITE == POLLOUT);
// A remaining time can therefore be narrowed to poll's int without changing its value.
static_assert(CHK_MAX_TIMEOUT_MS == INT_MAX, "poll() takes every timeout accepted");
// The same 0 has two meanings, told apart by the function that returned it: still in flight from
// start or advance, done from a setter or cancel.
static_assert(CHK_PENDING == 0 && CHK_OK == 0);
// noexcept does not evaluate its operand, so these calls with null arguments are not made; the
// declarations alone are tested.
static_assert(noexcept(chk_request_new()) && noexcept(chk_exchange_run(nullptr, nullptr, 0, nullptr,
                                                                       0)),
              "C++ callers see that nothing is thrown");

// capi_c_test.c: the whole header used from C99. Returns 0, or the line of the
// first check that failed.
extern "C" int chk_c_whole_exchange(const char* path, size_t path_len);

namespace {

using capi_testing::AnswerFrame;
using capi_testing::Form;
using capi_testing::FormName;
using capi_testing::Frame;
using capi_testing::IpRequest;
using capi_testing::NewExchange;
using capi_testing::NewRequest;
using capi_testing::Str;
using std::chrono::milliseconds;
using testing_util::FromHex;
using testing_util::StubDaemon;
using testing_util::StubScript;
using testing_util::ToHex;

// Tests loop over both forms, so that one expected value holds for the two ways of running an
// exchange.
constexpr Form kForms[] = {Form::kBlocking, Form::kNonBlocking};
constexpr char kDeny1234[] = "00 13 0a 07 31 2e 32 2e 33 2e 34 10 00 18 02 22 00 32 00 42 00";

StubScript DenyScript() {
  StubScript s;
  s.verdicts.actions["1.2.3.4"] = 2;
  return s;
}

// What an exchange ended with; the failure by its names.
struct Ended {
  // The starting values are ones no finished exchange is expected to have, so a field that was not
  // filled in shows up in the comparison.
  int outcome = -100;
  int32_t action = -1;  // CHK_ANSWERED only
  std::string err;
  std::string step;
  std::string kind;
  int errnum = 0;

  // The defaulted form compares all members, so a field added later takes part without a change
  // here.
  friend bool operator==(const Ended&, const Ended&) = default;
  // Lets the test framework print both sides when a comparison fails.
  friend std::ostream& operator<<(std::ostream& os, const Ended& e) {
    return os << "{outcome " << e.outcome << ", action " << e.action << ", err \"" << e.err
              << "\", " << e.step << "/" << e.kind << "/" << e.errnum << "}";
  }
};

// Runs one exchange with a fresh request and a fresh exchange object, so nothing carries over
// between calls, and turns its end into an Ended. It also checks what holds for every end: the
// returned code equals the stored outcome, a step and kind are present exactly when it failed, and
// the descriptor is gone. The timeout should be long enough for the case unless the timeout itself
// is tested.
Ended Ask(Form form, const std::string& path, const std::string& ip, int64_t timeout_ms = 5000) {
  auto req = IpRequest(ip);
  auto x = NewExchange();
  Ended e;
  e.outcome = capi_testing::Run(form, x.get(), path, req.get(), timeout_ms);
  EXPECT_EQ(e.outcome, chk_exchange_outcome(x.get()));
  if (e.outcome == CHK_ANSWERED) e.action = chk_response_action(chk_exchange_response(x.get()));
  e.err = Str(chk_exchange_error(x.get()));
  int step = -1, kind = -1;
  // Returns CHK_OK for an answer as well; step and kind are then the NONE values, whose names are
  // empty.
  EXPECT_EQ(chk_exchange_failure(x.get(), &step, &kind, &e.errnum), CHK_OK);
  e.step = Str(chk_step_name(step));
  e.kind = Str(chk_kind_name(kind));
  // A failure has a step and a kind; nothing else has either.
  EXPECT_EQ(step != CHK_STEP_NONE && kind != CHK_KIND_NONE, e.outcome == CHK_FAILED);
  EXPECT_EQ(chk_exchange_fd(x.get()), -1);  // ended: no descriptor
  return e;
}

// The action is the one thing that varies here: an answered exchange has no text, step, kind or
// error number.
Ended Answered(int32_t action) { return {CHK_ANSWERED, action, "", "", "", 0}; }
Ended NoAnswer() { return {CHK_NO_ANSWER, -1, "", "", "", 0}; }
// errnum stays 0 for failures that carry no system error, such as a path refused as invalid.
Ended Failed(std::string err, std::string_view step, std::string_view kind, int errnum = 0) {
  return {CHK_FAILED, -1, std::move(err), std::string(step), std::string(kind), errnum};
}

// ---- The command's fault modes ----------------------------------------------------

// The daemon's faults that every layer shares (answer_faults.h): the command's
// outcomes and texts, and the failure as numbers, in both forms.
TEST(CApiFaults, SameOutcomesAndTextsAsTheCommand) {
  auto stub = StubDaemon::StartInTempDir(DenyScript());
  const std::string peer = stub->path();
  for (const testing_util::AnswerFault& c : testing_util::AnswerFaults(peer)) {
    Ended want;
    // Translates the shared description of a fault into this file's Ended. The texts, steps and
    // kinds come from the shared table, so a change there changes what is expected here.
    switch (c.ending) {
      case testing_util::AnswerFault::Ending::kAnswered:
        want = Answered(c.action);
        break;
      case testing_util::AnswerFault::Ending::kNoAnswer:
        want = NoAnswer();
        break;
      case testing_util::AnswerFault::Ending::kFailed:
        want = Failed(c.text, c.step, c.kind, c.errnum);
        break;
    }
    for (Form form : kForms) {
      SCOPED_TRACE(std::string(c.name) + ", " + FormName(form));
      // Swapping the script keeps the same daemon and path, which matters because the expected
      // error texts contain that path.
      stub->SetScript(c.script);
      EXPECT_EQ(Ask(form, peer, std::string(testing_util::kFaultAddress), c.timeout.count()), want);
    }
  }
}

TEST(CApiFaults, DialFailures) {
  // 5 + 103 characters fill the 108 bytes of a Unix socket address's path and leave no room for
  // the closing NUL, so this is the shortest path file that is too long.
  const std::string long_path = "/tmp/" + std::string(103, 'x');  // 108 bytes
  // The message repeats the path twice, so this case also shows that a very long text comes back
  // uncut.
  const std::string huge_path = "/tmp/" + std::string(100000, 'x');
  struct Case {
    const char* name;
    std::string path;
    Ended want;
  };
  // Rows that reach the system's connect carry its errno. The invalid_path rows expect errnum 0,
  // although the text for the long paths ends in "invalid argument".
  const Case cases[] = {
      {"no socket there", "/nope",
       Failed("Can't dial '/nope': dial unix /nope: connect: no such file or directory", "dial",
              "no_socket", ENOENT)},
      {"empty path", "",
       Failed("Can't dial '': dial unix : missing address", "dial", "invalid_path")},
      {"path of 108 bytes", long_path,
       Failed(
           "Can't dial '" + long_path + "': dial unix " + long_path + ": connect: invalid argument",
           "dial", "invalid_path")},
      {"path of 100005 bytes", huge_path,
       Failed(
           "Can't dial '" + huge_path + "': dial unix " + huge_path + ": connect: invalid argument",
           "dial", "invalid_path")},
      {"nobody listening in the abstract namespace", "@chk-nobody-here",
       Failed("Can't dial '@chk-nobody-here': dial unix @chk-nobody-here: connect: connection "
              "refused",
              "dial", "refused", ECONNREFUSED)},
  };
  for (const Case& c : cases) {
    for (Form form : kForms) {
      SCOPED_TRACE(std::string(c.name) + ", " + FormName(form));
      EXPECT_EQ(Ask(form, c.path, "1.2.3.4"), c.want);
    }
  }
  // A dial failure needs no waiting: the non-blocking form ends in start.
  auto req = IpRequest("1.2.3.4");
  auto x = NewExchange();
  // A caller must look at what start returns before it polls: here there is no descriptor to wait
  // on.
  EXPECT_EQ(chk_exchange_start(x.get(), "/nope", 5, req.get(), 5000), CHK_FAILED);
}

TEST(CApiFaults, AbstractSocketAnswersAndIsNamedInErrors) {
  // The leading @ stands for the NUL byte of an abstract address, which leaves no file behind. The
  // process id keeps test runs at the same time from taking each other's name.
  const std::string name = "@chk-capi-test-" + std::to_string(::getpid());
  StubScript s;
  // The verdict applies to addresses without an entry of their own, so no address needs to be
  // listed.
  s.verdicts.default_action = 4;
  base::Error err;
  auto stub =
      StubDaemon::Listen({.path = name, .script = s, .log_fd = -1, .record_path = {}}, &err);
  ASSERT_TRUE(stub) << err.Message();
  // The socket is already listening before serving begins, so a client cannot arrive too early.
  stub->Serve();
  for (Form form : kForms) {
    SCOPED_TRACE(FormName(form));
    // Set again in each round, because the round before left the script on kReset.
    s.end = StubScript::End::kClose;
    stub->SetScript(s);
    EXPECT_EQ(Ask(form, name, "1.2.3.4"), Answered(4));
    s.end = StubScript::End::kReset;
    stub->SetScript(s);
    // The client's own socket has no name and shows as a bare @ before the arrow; the daemon's
    // name follows it.
    EXPECT_EQ(Ask(form, name, "1.2.3.4"),
              Failed("Can't read answer: read unix @->" + name + ": read: connection reset by peer",
                     "read", "reset", ECONNRESET));
  }
}

// ---- Every field, both ways ---------------------------------------------------

using namespace std::string_literals;  // NOLINT(google-build-using-namespace): "\0" in texts

TEST(CApiFields, EveryRequestFieldReachesTheDaemon) {
  msg::Request want;
  // The s suffix keeps the bytes after an embedded NUL; a plain literal turned into a string would
  // end there. NUL, 0xff and broken UTF-8 in these fields show that texts travel as raw bytes.
  want.Ip = "2001:db8::1\0\xff"s;
  want.Ua = "Mozilla/5.0 \xc3\xa9\0tail"s;
  want.Url = "https://example.test/a?b=c\x80"s;
  want.Uid = "\0uid\0"s;
  // The last entry has an empty name and value and must still arrive as an entry of its own, in
  // its place.
  want.Header = {{"Host", "example.test"}, {"X-\0\xfe"s, "\x01\x02\0"s}, {"", ""}};
  want.Captcha = std::string(300, '\xaa');  // a two-byte length
  want.Host = "example.test";
  want.Locale = "fr_FR\0"s;

  auto req = NewRequest();
  // The setters share one signature, so a single helper passes pointer and length for each of
  // them.
  auto set = [&](auto setter, const std::string& v) {
    EXPECT_EQ(setter(req.get(), v.data(), v.size()), CHK_OK);
  };
  set(chk_request_set_ip, want.Ip);
  set(chk_request_set_ua, want.Ua);
  set(chk_request_set_url, want.Url);
  set(chk_request_set_uid, want.Uid);
  set(chk_request_set_captcha, want.Captcha);
  set(chk_request_set_host, want.Host);
  set(chk_request_set_locale, want.Locale);
  for (const msg::Header& h : want.Header) {
    EXPECT_EQ(chk_request_add_header(req.get(), h.Name.data(), h.Name.size(), h.Value.data(),
                                     h.Value.size()),
              CHK_OK);
  }
  EXPECT_EQ(chk_request_header_count(req.get()), 3u);
  // Compares the size that the setters keep with the encoder's, before anything is sent.
  ASSERT_EQ(chk_request_size(req.get()), static_cast<size_t>(want.Size()));

  auto stub = StubDaemon::StartInTempDir(DenyScript());
  for (Form form : kForms) {
    SCOPED_TRACE(FormName(form));
    auto x = NewExchange();
    EXPECT_EQ(capi_testing::Run(form, x.get(), stub->path(), req.get(), 5000), CHK_ANSWERED);
  }
  // One connection for each form; both recorded requests are compared below.
  ASSERT_TRUE(stub->WaitServed(2, milliseconds(60000)));
  for (const std::vector<uint8_t>& got : stub->Requests()) {
    auto [payload, err] = want.Marshal();
    ASSERT_FALSE(err);
    // Compares the whole frame byte for byte, so a field left out, doubled or put in another order
    // would show, even where decoding gives the same request.
    EXPECT_EQ(ToHex(got), ToHex(Frame(payload)));
    msg::Request decoded;
    // Skips the two-byte length in front of the payload.
    ASSERT_FALSE(decoded.Unmarshal(std::span(got).subspan(2)));
    EXPECT_EQ(decoded, want);
  }
}

TEST(CApiFields, EveryResponseFieldComesBack) {
  msg::Response whole;
  whole.Ip = "1.2.3.4\0\xff"s;
  whole.Status = msg::Response_Status::FAIL;
  // A value outside the named actions must come through as the same signed number, not be refused
  // or replaced.
  whole.Action = static_cast<msg::Response_Action>(-7);  // a number without a name
  whole.Splashscreen = "<html>\0\x80</html>"s;
  whole.Splashredirect = std::make_unique<msg::SplashRedirect>();
  whole.Splashredirect->Location = "https://example.test/\xfe"s;
  whole.Splashredirect->Cookie = "c=1\0; Path=/"s;
  whole.RealIp = "5.6.7.8";
  whole.Header = {{"Set-Cookie", "a=b"}, {"X-\0"s, "\xff\xfe"s}, {"", ""}};
  whole.Captchapage = std::string(70, 'c') + "\0page"s;

  // With no redirect in the answer, the flag must be 0 and both redirect texts empty.
  msg::Response no_redirect;  // every optional field missing
  no_redirect.Ip = "9.9.9.9";
  no_redirect.Action = msg::Response_Action::SPLASH;

  auto stub = StubDaemon::StartInTempDir(DenyScript());
  for (const msg::Response* want : {&whole, &no_redirect}) {
    for (Form form : kForms) {
      SCOPED_TRACE(std::string(want == &whole ? "whole" : "no redirect") + ", " + FormName(form));
      StubScript s;
      s.raw = AnswerFrame(*want);
      stub->SetScript(s);
      auto req = IpRequest("1.2.3.4");
      auto x = NewExchange();
      ASSERT_EQ(capi_testing::Run(form, x.get(), stub->path(), req.get(), 5000), CHK_ANSWERED);
      const chk_response* r = chk_exchange_response(x.get());
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(Str(chk_response_ip(r)), want->Ip);
      EXPECT_EQ(chk_response_status(r), static_cast<int32_t>(want->Status));
      EXPECT_EQ(chk_response_action(r), static_cast<int32_t>(want->Action));
      EXPECT_EQ(Str(chk_response_splashscreen(r)), want->Splashscreen);
      EXPECT_EQ(chk_response_has_splashredirect(r), want->Splashredirect ? 1 : 0);
      // The getters may be called without looking at the flag first; they give an empty text when
      // there is no redirect.
      EXPECT_EQ(Str(chk_response_splashredirect_location(r)),
                want->Splashredirect ? want->Splashredirect->Location : "");
      EXPECT_EQ(Str(chk_response_splashredirect_cookie(r)),
                want->Splashredirect ? want->Splashredirect->Cookie : "");
      EXPECT_EQ(Str(chk_response_real_ip(r)), want->RealIp);
      ASSERT_EQ(chk_response_header_count(r), want->Header.size());
      for (size_t i = 0; i < want->Header.size(); ++i) {
        EXPECT_EQ(Str(chk_response_header_name(r, i)), want->Header[i].Name);
        EXPECT_EQ(Str(chk_response_header_value(r, i)), want->Header[i].Value);
      }
      // The count itself is the first index out of range, and SIZE_MAX would expose an index
      // calculation that wraps round.
      EXPECT_EQ(Str(chk_response_header_name(r, want->Header.size())), "");
      EXPECT_EQ(Str(chk_response_header_value(r, SIZE_MAX)), "");
      EXPECT_EQ(Str(chk_response_captchapage(r)), want->Captchapage);
      EXPECT_EQ(Str(chk_exchange_error(x.get())), "");
      // Empty texts still point somewhere.
      EXPECT_NE(chk_response_splashredirect_cookie(r).ptr, nullptr);
      // Lets C callers hand the pointer to functions that do not take NULL, even with a length of
      // 0.
      EXPECT_NE(chk_response_header_name(r, 99).ptr, nullptr);
    }
  }
}

TEST(CApiFields, WholeExchangeFromC) {
  // These values are written out a second time in whole_answer, so the two must be changed
  // together.
  msg::Response resp;  // what capi_c_test.c expects
  resp.Ip = "1.2.3.4\0\xff"s;
  resp.Status = msg::Response_Status::OK;
  resp.Action = msg::Response_Action::CAPTCHA;
  resp.Splashscreen = "splash\0"s;
  resp.Splashredirect = std::make_unique<msg::SplashRedirect>();
  resp.Splashredirect->Location = "/loc";
  resp.Splashredirect->Cookie = "k=v";
  resp.RealIp = "10.0.0.1";
  resp.Header = {{"A", "1"}, {"B\0"s, "\xfe"s}};
  resp.Captchapage = "page";
  StubScript s;
  s.raw = AnswerFrame(resp);
  auto stub = StubDaemon::StartInTempDir(s);
  // The C function makes several exchanges against this one stub, and each connection gets the
  // same raw frame.
  EXPECT_EQ(chk_c_whole_exchange(stub->path().data(), stub->path().size()), 0)
      << "the line in capi_c_test.c of the check that failed";

  // The C code's request, as the daemon got it (the first of its exchanges).
  ASSERT_TRUE(stub->WaitServed(1, milliseconds(60000)));
  msg::Request want;
  want.Ip = "1.2.3.4";
  want.Ua = "ua\0x"s;
  want.Url = "/u";
  want.Uid = "id";
  // The header "X: gone", added first in the C code, must be missing, since the list was cleared
  // before these two were added. The NULL value with length 0 arrives as an empty one.
  want.Header = {{"Cookie", "a=b"}, {"N\0"s, ""}};
  want.Captcha = "cap";
  want.Host = "h";
  want.Locale = "\xe9"s;
  msg::Request got;
  ASSERT_FALSE(got.Unmarshal(std::span(stub->Requests()[0]).subspan(2)));
  EXPECT_EQ(got, want);
}

TEST(CApiFields, ActionAndStatusNames) {
  // The position in this list is the action's number: entry 2 is DENY and entry 7 is CAPTCHA, so
  // the order must not change.
  const char* actions[] = {"PASS",
                           "SPLASH",
                           "DENY",
                           "SPLASH_PASS",
                           "NOTFOUND",
                           "BADREQ",
                           "CAPTCHA_BADATYPES",
                           "CAPTCHA",
                           "CAPTCHA_PASS",
                           "COUNTRY_BLACK_DENY"};
  for (int32_t i = 0; i < 10; ++i) EXPECT_EQ(Str(chk_action_name(i)), actions[i]);
  EXPECT_EQ(Str(chk_status_name(0)), "OK");
  EXPECT_EQ(Str(chk_status_name(1)), "FAIL");
  // 10 is the first number past the named ones; the others try a negative number and both ends of
  // the type. An unknown number gives an empty text with a usable pointer.
  for (int32_t n : {10, -1, INT32_MIN, INT32_MAX}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(chk_action_name(n).len, 0u);
    EXPECT_NE(chk_action_name(n).ptr, nullptr);
  }
  EXPECT_EQ(chk_status_name(2).len, 0u);
  EXPECT_EQ(Str(chk_default_socket_path()), "/var/run/corvane/vantor-daemon.sock");
}

// ---- Request size and the frame limit -------------------------------------------

// The size kept by the setters is the size that the request encodes to.
TEST(CApiRequest, SizeIsTheEncodedSize) {
  struct Case {
    const char* name;
    // The first four are lengths in bytes; headers is how many equal entries are added.
    size_t ip, ua, header_name, header_value, headers;
  };
  // Lengths up to 127 take one byte in the encoding, 128 to 16383 take two, and 16384 takes three.
  // For the header rows, 60 + 63 characters plus a tag and a length byte for each text make 127
  // inside the entry; with 61 it is 128, and the entry's own length grows to two bytes.
  const Case cases[] = {
      {"empty", 0, 0, 0, 0, 0},
      {"varint edges: 127", 127, 127, 127, 127, 1},
      {"varint edges: 128", 128, 128, 128, 128, 1},
      {"header entry of 127 and 128 bytes inside", 0, 0, 60, 63, 3},
      {"header entry of 128 bytes inside", 0, 0, 61, 63, 3},
      {"two-byte lengths", 16383, 16384, 200, 300, 20},
      {"many small headers", 1, 1, 1, 1, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    msg::Request want;
    want.Ip = std::string(c.ip, 'i');
    want.Ua = std::string(c.ua, 'u');
    auto req = NewRequest();
    ASSERT_EQ(chk_request_set_ip(req.get(), want.Ip.data(), want.Ip.size()), CHK_OK);
    ASSERT_EQ(chk_request_set_ua(req.get(), want.Ua.data(), want.Ua.size()), CHK_OK);
    for (size_t i = 0; i < c.headers; ++i) {
      msg::Header h{std::string(c.header_name, 'n'), std::string(c.header_value, 'v')};
      ASSERT_EQ(chk_request_add_header(req.get(), h.Name.data(), h.Name.size(), h.Value.data(),
                                       h.Value.size()),
                CHK_OK);
      want.Header.push_back(h);
    }
    EXPECT_EQ(chk_request_size(req.get()), static_cast<size_t>(want.Size()));
    // Replacing a field and clearing the list keep it exact too.
    ASSERT_EQ(chk_request_set_ip(req.get(), "x", 1), CHK_OK);
    // The old address may have needed a longer length prefix than the new one, so a kept size has
    // to give back those bytes as well as the text's.
    want.Ip = "x";
    EXPECT_EQ(chk_request_size(req.get()), static_cast<size_t>(want.Size()));
    ASSERT_EQ(chk_request_clear_headers(req.get()), CHK_OK);
    want.Header.clear();
    EXPECT_EQ(chk_request_size(req.get()), static_cast<size_t>(want.Size()));
    EXPECT_EQ(chk_request_header_count(req.get()), 0u);
    // At this point the user agent is still set, so the reset has something to remove; the size
    // must then match a new, empty request.
    ASSERT_EQ(chk_request_reset(req.get()), CHK_OK);
    EXPECT_EQ(chk_request_size(req.get()), static_cast<size_t>(msg::Request().Size()));
  }
}

TEST(CApiRequest, FrameLimitIsExactAndARefusalChangesNothing) {
  // An empty request takes 14 bytes. The address adds 65519, and its length prefix grows from one
  // byte to three: 14 + 65519 + 2 = 65535.
  const std::string fits(65519, '1');  // the request encodes to 65535 bytes
  const std::string over(65520, '1');  // 65536
  auto req = NewRequest();
  ASSERT_EQ(chk_request_set_ip(req.get(), over.data(), over.size()), CHK_ERANGE);
  // The seven text fields are written even when empty, with a tag byte and a zero length for each:
  // 14 bytes, so the refused address left nothing behind.
  EXPECT_EQ(chk_request_size(req.get()), 14u);
  ASSERT_EQ(chk_request_set_ip(req.get(), fits.data(), fits.size()), CHK_OK);
  EXPECT_EQ(chk_request_size(req.get()), 65535u);
  // Full: one byte more anywhere is refused, and the request stays as it was.
  EXPECT_EQ(chk_request_set_ua(req.get(), "x", 1), CHK_ERANGE);
  EXPECT_EQ(chk_request_set_locale(req.get(), "x", 1), CHK_ERANGE);
  // Even an entry with an empty name and value costs bytes, so a full request has no room for it.
  EXPECT_EQ(chk_request_add_header(req.get(), nullptr, 0, nullptr, 0), CHK_ERANGE);
  EXPECT_EQ(chk_request_size(req.get()), 65535u);
  EXPECT_EQ(chk_request_header_count(req.get()), 0u);

  auto stub = StubDaemon::StartInTempDir(StubScript{});
  auto x = NewExchange();
  const std::string& p = stub->path();
  EXPECT_EQ(chk_exchange_run(x.get(), p.data(), p.size(), req.get(), 5000), CHK_ANSWERED);
  ASSERT_TRUE(stub->WaitServed(1, milliseconds(60000)));
  // Two bytes of length come before the payload.
  ASSERT_EQ(stub->Requests()[0].size(), 2u + 65535u);
  // 65535 is the largest number that two bytes hold, which is where the limit on the request comes
  // from.
  EXPECT_EQ(ToHex(std::span(stub->Requests()[0]).first(2)), "ff ff");

  // Replacing the big field frees its room.
  ASSERT_EQ(chk_request_set_ip(req.get(), nullptr, 0), CHK_OK);
  EXPECT_EQ(chk_request_size(req.get()), 14u);
  // The same long text fits in another field, since the cost of a text depends on its length and
  // both fields have a one-byte tag.
  EXPECT_EQ(chk_request_set_ua(req.get(), fits.data(), fits.size()), CHK_OK);
}

TEST(CApiRequest, HeaderListOf100000EntriesStopsAtTheFrame) {
  auto req = NewRequest();
  size_t added = 0;
  int rc = CHK_OK;
  for (int i = 0; i < 100000; ++i) {
    rc = chk_request_add_header(req.get(), "k", 1, "v", 1);
    // Stops at the first refusal, so that added counts exactly the entries the request took.
    if (rc != CHK_OK) break;
    ++added;
  }
  EXPECT_EQ(rc, CHK_ERANGE);
  // An entry "k"/"v" is 8 bytes: (65535 - 14) / 8 of them fit.
  EXPECT_EQ(added, 8190u);
  EXPECT_EQ(chk_request_header_count(req.get()), added);
  // 14 + 8 * 8190 = 65534: one byte is left over, too little for another entry.
  EXPECT_EQ(chk_request_size(req.get()), 14u + 8u * added);
  // Refusals go on without growing anything.
  for (int i = 0; i < 90000; ++i) ASSERT_EQ(chk_request_add_header(req.get(), "k", 1, "v", 1), rc);
  // The repeated refusals must leave no partly added entry in the list.
  EXPECT_EQ(chk_request_header_count(req.get()), added);

  auto stub = StubDaemon::StartInTempDir(StubScript{});
  auto x = NewExchange();
  const std::string& p = stub->path();
  EXPECT_EQ(chk_exchange_run(x.get(), p.data(), p.size(), req.get(), 5000), CHK_ANSWERED);
  ASSERT_TRUE(stub->WaitServed(1, milliseconds(60000)));
  msg::Request got;
  ASSERT_FALSE(got.Unmarshal(std::span(stub->Requests()[0]).subspan(2)));
  // The daemon decodes the same number of entries, so the count kept on the client's side matches
  // what was sent.
  EXPECT_EQ(got.Header.size(), added);
}

// ---- Bad input at the boundary --------------------------------------------------

TEST(CApiBadInput, NullsAndOutOfRangeValues) {
  auto req = IpRequest("1.2.3.4");
  auto x = NewExchange();
  // A single character paired with huge lengths: a setter that read before checking the length
  // would run past it.
  const char one = 'x';
  using Setter = int (*)(chk_request*, const char*, size_t);
  // The seven text setters have one signature and are held to the same rules, so they go through
  // one loop.
  const Setter setters[] = {chk_request_set_ip,     chk_request_set_ua,   chk_request_set_url,
                            chk_request_set_uid,    chk_request_set_host, chk_request_set_locale,
                            chk_request_set_captcha};
  for (Setter set : setters) {
    EXPECT_EQ(set(nullptr, "x", 1), CHK_ENULL);
    EXPECT_EQ(set(req.get(), nullptr, 1), CHK_ENULL);
    // A length that no request holds is refused before a byte is read.
    EXPECT_EQ(set(req.get(), &one, SIZE_MAX), CHK_ERANGE);
    // One more than the largest frame, so no text of this length can fit, whatever else the
    // request holds.
    EXPECT_EQ(set(req.get(), &one, 65536), CHK_ERANGE);
  }
  EXPECT_EQ(chk_request_size(req.get()), 21u);  // still just the address
  // A null pointer is refused because of the length that goes with it; with a length of 0 it is
  // simply the empty text.
  EXPECT_EQ(chk_request_set_ua(req.get(), nullptr, 0), CHK_OK);
  EXPECT_EQ(chk_request_add_header(nullptr, "n", 1, "v", 1), CHK_ENULL);
  EXPECT_EQ(chk_request_add_header(req.get(), nullptr, 1, "v", 1), CHK_ENULL);
  EXPECT_EQ(chk_request_add_header(req.get(), "n", 1, nullptr, 1), CHK_ENULL);
  EXPECT_EQ(chk_request_add_header(req.get(), &one, SIZE_MAX, &one, 1), CHK_ERANGE);
  EXPECT_EQ(chk_request_add_header(req.get(), &one, 1, &one, SIZE_MAX), CHK_ERANGE);
  // Each length is below SIZE_MAX and their sum is SIZE_MAX - 1, so adding the few bytes of
  // encoding would wrap round to a small number. The lengths have to be checked before they are
  // added up.
  EXPECT_EQ(chk_request_add_header(req.get(), &one, SIZE_MAX / 2, &one, SIZE_MAX / 2), CHK_ERANGE);
  EXPECT_EQ(chk_request_header_count(req.get()), 0u);
  EXPECT_EQ(chk_request_reset(nullptr), CHK_ENULL);
  EXPECT_EQ(chk_request_clear_headers(nullptr), CHK_ENULL);
  EXPECT_EQ(chk_request_header_count(nullptr), 0u);
  // A missing request has size 0, unlike an empty one, which has 14.
  EXPECT_EQ(chk_request_size(nullptr), 0u);
  // Freeing NULL does nothing, so cleanup code needs no check of its own.
  chk_request_free(nullptr);
  chk_exchange_free(nullptr);

  // Response getters take NULL.
  EXPECT_EQ(Str(chk_response_ip(nullptr)), "");
  EXPECT_EQ(chk_response_status(nullptr), 0);
  EXPECT_EQ(chk_response_action(nullptr), 0);
  EXPECT_EQ(Str(chk_response_splashscreen(nullptr)), "");
  EXPECT_EQ(chk_response_has_splashredirect(nullptr), 0);
  EXPECT_EQ(Str(chk_response_splashredirect_location(nullptr)), "");
  EXPECT_EQ(Str(chk_response_splashredirect_cookie(nullptr)), "");
  EXPECT_EQ(Str(chk_response_real_ip(nullptr)), "");
  EXPECT_EQ(chk_response_header_count(nullptr), 0u);
  EXPECT_EQ(Str(chk_response_header_name(nullptr, 0)), "");
  EXPECT_EQ(Str(chk_response_header_value(nullptr, 0)), "");
  EXPECT_EQ(Str(chk_response_captchapage(nullptr)), "");
  EXPECT_NE(chk_response_ip(nullptr).ptr, nullptr);

  // Exchange functions.
  const char path[] = "/nope";
  // One row is a full argument list with one bad value; the pointers are borrowed from the objects
  // above.
  struct Case {
    const char* name;
    chk_exchange* x;
    const char* path;
    size_t path_len;
    const chk_request* req;
    int64_t timeout_ms;
    int want;
  };
  // The 64-bit extremes catch a timeout that is narrowed to int before its range is checked.
  const Case cases[] = {
      {"no exchange", nullptr, path, 5, req.get(), 100, CHK_ENULL},
      {"no path", x.get(), nullptr, 5, req.get(), 100, CHK_ENULL},
      {"no request", x.get(), path, 5, nullptr, 100, CHK_ENULL},
      {"negative timeout", x.get(), path, 5, req.get(), -1, CHK_ERANGE},
      {"most negative timeout", x.get(), path, 5, req.get(), INT64_MIN, CHK_ERANGE},
      {"timeout over the limit", x.get(), path, 5, req.get(), int64_t{CHK_MAX_TIMEOUT_MS} + 1,
       CHK_ERANGE},
      {"largest timeout", x.get(), path, 5, req.get(), INT64_MAX, CHK_ERANGE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chk_exchange_run(c.x, c.path, c.path_len, c.req, c.timeout_ms), c.want);
    EXPECT_EQ(chk_exchange_start(c.x, c.path, c.path_len, c.req, c.timeout_ms), c.want);
    // Looks at the real exchange even for the row that passes none, so that every refusal is seen
    // to leave it unstarted.
    EXPECT_EQ(chk_exchange_outcome(x.get()), CHK_ESTATE);  // nothing attempted
  }
  EXPECT_EQ(chk_exchange_advance(nullptr), CHK_ENULL);
  EXPECT_EQ(chk_exchange_cancel(nullptr), CHK_ENULL);
  EXPECT_EQ(chk_exchange_outcome(nullptr), CHK_ENULL);
  EXPECT_EQ(chk_exchange_fd(nullptr), -1);
  EXPECT_EQ(chk_exchange_events(nullptr), 0);
  // -1 stands for no deadline to wait for, the same value as for an exchange that is not in
  // flight.
  EXPECT_EQ(chk_exchange_timeout_ms(nullptr), -1);
  EXPECT_EQ(Str(chk_exchange_error(nullptr)), "");
  EXPECT_EQ(chk_exchange_response(nullptr), nullptr);

  // The limits of the timeout themselves are taken: NULL with 0 bytes is the empty path.
  EXPECT_EQ(chk_exchange_run(x.get(), nullptr, 0, req.get(), 0), CHK_FAILED);
  EXPECT_EQ(Str(chk_exchange_error(x.get())), "Can't dial '': dial unix : missing address");
  // The largest timeout is accepted: the call fails because of the missing socket and not with
  // CHK_ERANGE.
  EXPECT_EQ(chk_exchange_start(x.get(), path, 5, req.get(), CHK_MAX_TIMEOUT_MS), CHK_FAILED);
}

// An exchange's calls in each state: before the first start, in flight, ended,
// canceled; a refused start changes nothing.
TEST(CApiBadInput, CallsThatDoNotFitTheState) {
  StubScript hold;
  // The connection is accepted and held open without an answer, so an exchange with this stub
  // stays in flight until its deadline or a cancel.
  hold.close_after = 0;
  hold.end = StubScript::End::kHold;
  auto stub = StubDaemon::StartInTempDir(DenyScript());
  auto silent = StubDaemon::StartInTempDir(hold);
  auto req = IpRequest("1.2.3.4");
  const std::string& p = stub->path();
  const std::string& q = silent->path();

  auto x = NewExchange();
  // Before the first start there is no outcome, and asking for one gives an error code instead of
  // CHK_PENDING.
  EXPECT_EQ(chk_exchange_outcome(x.get()), CHK_ESTATE);
  EXPECT_EQ(chk_exchange_advance(x.get()), CHK_ESTATE);  // before it started
  EXPECT_EQ(chk_exchange_cancel(x.get()), CHK_ESTATE);
  EXPECT_EQ(chk_exchange_fd(x.get()), -1);
  EXPECT_EQ(chk_exchange_events(x.get()), 0);
  EXPECT_EQ(chk_exchange_timeout_ms(x.get()), -1);
  EXPECT_EQ(Str(chk_exchange_error(x.get())), "");
  EXPECT_EQ(chk_exchange_response(x.get()), nullptr);

  ASSERT_EQ(chk_exchange_run(x.get(), p.data(), p.size(), req.get(), 5000), CHK_ANSWERED);
  // The answer belongs to the exchange. The pointer is kept to show that refused calls leave the
  // answer alone, and is not used once the next accepted start has dropped it.
  const chk_response* answer = chk_exchange_response(x.get());
  // Ended: advance and cancel are refused and change nothing.
  EXPECT_EQ(chk_exchange_advance(x.get()), CHK_ESTATE);
  EXPECT_EQ(chk_exchange_cancel(x.get()), CHK_ESTATE);
  // The bad timeout is found before the old answer is thrown away, so a refused start costs the
  // caller nothing.
  EXPECT_EQ(chk_exchange_start(x.get(), p.data(), p.size(), req.get(), -5), CHK_ERANGE);
  EXPECT_EQ(chk_exchange_outcome(x.get()), CHK_ANSWERED);
  EXPECT_EQ(chk_exchange_response(x.get()), answer);
  EXPECT_EQ(chk_response_action(answer), 2);

  // In flight.
  ASSERT_EQ(chk_exchange_start(x.get(), q.data(), q.size(), req.get(), 60000), CHK_PENDING);
  // The answer of the run before must not be visible while a new exchange is in flight.
  EXPECT_EQ(chk_exchange_response(x.get()), nullptr);
  const int fd = chk_exchange_fd(x.get());
  // Above 2, so it does not take the place of standard input, output or error.
  EXPECT_GT(fd, 2);
  // A program started by the caller while the exchange is in flight must not inherit its socket.
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  // The short request was already written in full during start, so what remains is to wait for the
  // answer.
  EXPECT_EQ(chk_exchange_events(x.get()), CHK_WANT_READ);
  // The lower bound leaves ten seconds for a slow machine; the upper one shows that the time left
  // does not exceed what was asked for.
  EXPECT_GT(chk_exchange_timeout_ms(x.get()), 50000);
  EXPECT_LE(chk_exchange_timeout_ms(x.get()), 60000);
  // No data has arrived here, so a caller may advance after a wakeup that brought nothing and goes
  // on waiting.
  EXPECT_EQ(chk_exchange_advance(x.get()), CHK_PENDING);  // spurious: harmless
  EXPECT_EQ(chk_exchange_advance(x.get()), CHK_PENDING);
  EXPECT_EQ(chk_exchange_start(x.get(), nullptr, 1, req.get(), 100), CHK_ENULL);
  EXPECT_EQ(chk_exchange_outcome(x.get()), CHK_PENDING);  // the refused start changed nothing
  // The same descriptor means that the caller's poll or epoll registration is still right after a
  // refused start.
  EXPECT_EQ(chk_exchange_fd(x.get()), fd);

  // Canceled twice.
  EXPECT_EQ(chk_exchange_cancel(x.get()), CHK_OK);
  // The first cancel ended the exchange, so the second finds nothing in flight.
  EXPECT_EQ(chk_exchange_cancel(x.get()), CHK_ESTATE);
  EXPECT_EQ(chk_exchange_advance(x.get()), CHK_ESTATE);
  EXPECT_EQ(chk_exchange_outcome(x.get()), CHK_FAILED);
  EXPECT_EQ(Str(chk_exchange_error(x.get())), "exchange canceled");
  EXPECT_EQ(chk_exchange_fd(x.get()), -1);
  EXPECT_EQ(chk_exchange_timeout_ms(x.get()), -1);

  // Started again once ended; a start in flight cancels the one before it.
  ASSERT_EQ(chk_exchange_start(x.get(), q.data(), q.size(), req.get(), 60000), CHK_PENDING);
  ASSERT_EQ(chk_exchange_start(x.get(), p.data(), p.size(), req.get(), 5000), CHK_PENDING);
  // The descriptor is read after the second start, because the first start's socket was given up
  // with its exchange. It is not read again in the loop, where the exchange just waits for its
  // answer.
  pollfd pfd{chk_exchange_fd(x.get()), POLLIN, 0};
  int rc = CHK_PENDING;
  while (rc == CHK_PENDING) {
    ::poll(&pfd, 1, 5000);
    // Called whether poll found data or gave up after 5 seconds; the return code decides if the
    // loop goes on.
    rc = chk_exchange_advance(x.get());
  }
  EXPECT_EQ(rc, CHK_ANSWERED);
  // Action 2 comes from the answering stub, which shows that the later start won and the silent
  // one left no trace.
  EXPECT_EQ(chk_response_action(chk_exchange_response(x.get())), 2);

  // Freed in flight: the descriptor goes with it (the count is checked at scale
  // in capi_loop_test.cc; here, under ASan, nothing is used after it is freed).
  ASSERT_EQ(chk_exchange_start(x.get(), q.data(), q.size(), req.get(), 60000), CHK_PENDING);
  x.reset();
  // A deadline of 0 has passed when the first wait would begin.
  auto y = NewExchange();
  // A timeout of 0 is valid and does not mean waiting without end. The text below names the read
  // step, so connecting and sending came first and the deadline struck at the wait for the answer.
  EXPECT_EQ(capi_testing::RunNonBlocking(y.get(), q, req.get(), 0), CHK_FAILED);
  EXPECT_EQ(Str(chk_exchange_error(y.get())),
            "Can't read answer: read unix @->" + q + ": i/o timeout");
}

}  // namespace
