// The packed exchanges of the C interface (the bindings' one call per
// exchange): a packed request reaches the daemon as the same request built with
// the setters; the packed result holds every field of the answer and the
// failure text; malformed packed requests are refused and change nothing; a
// result that does not fit is sized, not cut; a signal ends the wait with the
// exchange still in flight.
#include <chk/client.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "client/capi_testing.h"
#include "internal/msg/message.pb.h"
#include "internal/testing/stub_daemon.h"

namespace {

using capi_testing::NewExchange;
using capi_testing::Str;
using testing_util::StubDaemon;
using testing_util::StubScript;

// Appends v as four bytes, lowest first. The shifts make the result independent of the machine's
// byte order: 5000, which is 0x1388, becomes 88 13 00 00.
void PutWord(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Reads back what PutWord writes. The argument at is a byte offset, not a word index, and four
// bytes must exist from there on. The cast to unsigned char keeps a byte such as 0xff from being
// sign-extended over the higher bits.
uint32_t Word(const std::vector<char>& b, std::size_t at) {
  uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i)
    v |= uint32_t(static_cast<unsigned char>(b[at + i])) << (8 * i);
  return v;
}

// A packed request, written as the header describes it.
std::string Pack(const msg::Request& r) {
  // This one order serves both the length words and the text bytes below, so the two cannot drift
  // apart. It puts the ip's length in word 0 and the header count in word 7, that is at byte 28;
  // the malformed cases further down patch those places.
  const std::string* texts[] = {&r.Ip, &r.Ua, &r.Url, &r.Uid, &r.Captcha, &r.Host, &r.Locale};
  std::string out;
  for (const std::string* t : texts) PutWord(&out, static_cast<uint32_t>(t->size()));
  PutWord(&out, static_cast<uint32_t>(r.Header.size()));
  for (const msg::Header& h : r.Header) {
    PutWord(&out, static_cast<uint32_t>(h.Name.size()));
    PutWord(&out, static_cast<uint32_t>(h.Value.size()));
  }
  for (const std::string* t : texts) out += *t;
  for (const msg::Header& h : r.Header) out += h.Name + h.Value;
  return out;
}

// A packed result read back, by the header's layout.
struct Unpacked {
  uint32_t size = 0;
  int outcome = -1;
  int32_t status = 0, action = 0;
  // Kept apart from the two texts, because a redirect with an empty location and cookie must still
  // differ from no redirect.
  bool has_redirect = false;
  msg::Response resp;  // the answer's fields
  std::string err;
};

// Decodes a packed result and checks its size twice: the first word must equal the buffer's
// length, and the texts must end exactly at the buffer's end. The buffer must hold a whole result,
// since Word does no bounds check; an empty vector from a refused call must not be passed in.
Unpacked Read(const std::vector<char>& b) {
  Unpacked u;
  u.size = Word(b, 0);
  EXPECT_EQ(u.size, b.size());
  u.outcome = static_cast<int>(Word(b, 4));
  u.status = static_cast<int32_t>(Word(b, 8));
  u.action = static_cast<int32_t>(Word(b, 12));
  u.has_redirect = Word(b, 16) != 0;
  const std::size_t headers = Word(b, 20);
  // The texts begin after the fixed words and two length words for each header, so the header
  // count has to be read first.
  std::size_t at = 4 * (CHK_PACKED_WORDS + 2 * headers);
  // Takes the index of a length word, cuts that many bytes at the running offset and moves the
  // offset on. The calls must therefore follow the order of the texts in the buffer.
  auto take = [&](std::size_t word) {
    const std::size_t n = Word(b, 4 * word);
    std::string t(b.data() + at, n);
    at += n;
    return t;
  };
  u.resp.Ip = take(6);
  u.resp.Splashscreen = take(7);
  // Both texts are taken even when there is no redirect, so that the offset stays right for the
  // ones after them. Location is initialized before cookie, as the layout needs.
  std::string location = take(8), cookie = take(9);
  if (u.has_redirect) {
    u.resp.Splashredirect = std::make_unique<msg::SplashRedirect>();
    u.resp.Splashredirect->Location = location;
    u.resp.Splashredirect->Cookie = cookie;
  }
  u.resp.RealIp = take(10);
  u.resp.Captchapage = take(11);
  u.err = take(12);
  for (std::size_t i = 0; i < headers; ++i) {
    msg::Header h;
    h.Name = take(CHK_PACKED_WORDS + 2 * i);
    h.Value = take(CHK_PACKED_WORDS + 2 * i + 1);
    u.resp.Header.push_back(h);
  }
  // Catches bytes left over after the last text, as well as lengths that add up to too little.
  EXPECT_EQ(at, b.size());
  u.resp.Status = static_cast<msg::Response_Status>(u.status);
  u.resp.Action = static_cast<msg::Response_Action>(u.action);
  return u;
}

// Runs the packed request and gives the packed result, in a buffer of its size.
std::vector<char> RunPacked(chk_exchange* x, const std::string& path, const std::string& req,
                            int* rc, int64_t timeout_ms = 5000) {
  // Starts with a small buffer on purpose: a larger result reports its size in n and writes
  // nothing, and chk_exchange_pack then gives it without a second exchange. After a refused call n
  // is 0 and the returned vector is empty.
  std::vector<char> out(64);
  std::size_t n = 0;
  *rc = chk_exchange_run_packed(x, path.data(), path.size(), req.data(), req.size(), timeout_ms,
                                out.data(), out.size(), &n);
  if (n > out.size()) {
    out.resize(n);
    EXPECT_EQ(chk_exchange_pack(x, out.data(), out.size()), n);
  }
  out.resize(n);
  return out;
}

TEST(PackedExchange, RequestAndAnswerWhole) {
  StubScript script;
  script.verdicts.actions["192.0.2.1"] = 7;
  script.reply.Status = msg::Response_Status::FAIL;
  // The explicit length of 8 (6 + NUL + 0xff) is needed, because building a string from the
  // pointer alone would stop at the NUL.
  script.reply.Splashscreen = std::string("<html>\0\xff", 8);
  script.reply.Splashredirect = std::make_unique<msg::SplashRedirect>();
  script.reply.Splashredirect->Location = "https://example.test/";
  // An empty cookie in a redirect that is present: has_redirect must be true all the same.
  script.reply.Splashredirect->Cookie = "";
  script.reply.RealIp = "203.0.113.5";
  script.reply.Header = {{.Name = "Set-Cookie", .Value = "a=1"}, {.Name = "", .Value = ""}};
  script.reply.Captchapage = "<form>";
  auto stub = StubDaemon::StartInTempDir(std::move(script));

  msg::Request req;
  req.Ip = "192.0.2.1";
  req.Ua = std::string("Mozilla\0\x80", 9);
  req.Url = "/login";
  req.Uid = "u";
  req.Captcha = "c";
  req.Host = "example.test";
  req.Locale = "de";
  req.Header = {{.Name = "Accept", .Value = "*/*"}, {.Name = "X", .Value = ""}};
  auto x = NewExchange();
  int rc = 0;
  const Unpacked got = Read(RunPacked(x.get(), stub->path(), Pack(req), &rc));
  EXPECT_EQ(rc, CHK_ANSWERED);
  EXPECT_EQ(got.outcome, CHK_ANSWERED);
  EXPECT_EQ(got.err, "");

  msg::Response want;
  // The script's reply sets no ip; the stub fills in the address that was asked about, and with it
  // the action 7 chosen for that address.
  want.Ip = "192.0.2.1";
  want.Status = msg::Response_Status::FAIL;
  want.Action = msg::Response_Action::CAPTCHA;
  want.Splashscreen = std::string("<html>\0\xff", 8);
  want.Splashredirect = std::make_unique<msg::SplashRedirect>();
  want.Splashredirect->Location = "https://example.test/";
  want.RealIp = "203.0.113.5";
  want.Header = {{.Name = "Set-Cookie", .Value = "a=1"}, {.Name = "", .Value = ""}};
  want.Captchapage = "<form>";
  EXPECT_EQ(got.resp.String(), want.String());
  EXPECT_TRUE(got.has_redirect);

  // Waits for the stub to be done with the connection before its record of requests is read.
  ASSERT_TRUE(stub->WaitServed(1, std::chrono::seconds(10)));
  const auto decoded = stub->DecodedRequests();
  ASSERT_EQ(decoded.size(), 1u);
  ASSERT_TRUE(decoded[0].has_value());
  EXPECT_EQ(*decoded[0], req);
}

TEST(PackedExchange, FailuresAndNoAnswer) {
  StubScript closed;
  // The connection is closed without an answer byte, which counts as CHK_NO_ANSWER with an empty
  // text and not as a failure.
  closed.close_after = 0;
  auto stub = StubDaemon::StartInTempDir(std::move(closed));
  msg::Request req;
  req.Ip = "1.2.3.4";
  struct Case {
    const char* name;
    std::string path;
    int want;
    std::string err;
  } cases[] = {
      {"no answer", stub->path(), CHK_NO_ANSWER, ""},
      {"no daemon", "/nonexistent/chk.sock", CHK_FAILED,
       "Can't dial '/nonexistent/chk.sock': dial unix /nonexistent/chk.sock: connect: no such "
       "file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto x = NewExchange();
    int rc = 0;
    const Unpacked got = Read(RunPacked(x.get(), c.path, Pack(req), &rc));
    EXPECT_EQ(rc, c.want);
    EXPECT_EQ(got.outcome, c.want);
    EXPECT_EQ(got.err, c.err);
    // The packed text and the one from the exchange object must agree, for the failure and for the
    // missing answer.
    EXPECT_EQ(got.err, Str(chk_exchange_error(x.get())));
    EXPECT_EQ(got.resp.Ip, "");
  }
}

TEST(PackedExchange, MalformedRequestsChangeNothing) {
  msg::Request one;
  one.Ip = "1.2.3.4";
  one.Header = {{.Name = "a", .Value = "b"}};
  const std::string good = Pack(one);
  std::string huge_count = good;
  // The count is stored lowest byte first, so this turns 1 header into 255. Their length words
  // alone would take 2040 bytes, in a buffer of 49.
  huge_count[28] = '\xff';  // the header count
  std::string long_text = good;
  long_text[0] = 100;  // the ip's length beyond the buffer
  msg::Request big;
  // The address alone is as long as the largest frame, so the lengths and the other fields push
  // the request over it. The packing itself is well formed here.
  big.Ip = std::string(65535, 'x');
  struct Case {
    const char* name;
    std::string req;
  } cases[] = {
      {"empty", ""},
      {"words cut short", good.substr(0, 20)},
      {"one byte short", good.substr(0, good.size() - 1)},
      {"a byte more", good + "x"},
      {"header count beyond the buffer", huge_count},
      {"a length beyond the buffer", long_text},
      {"over the frame", Pack(big)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto x = NewExchange();
    // Starts at 99 so that the check for 0 below proves that a refused call writes the size.
    std::size_t n = 99;
    EXPECT_EQ(chk_exchange_start_packed(x.get(), "@x", 2, c.req.data(), c.req.size(), 1000),
              CHK_ERANGE);
    EXPECT_EQ(
        chk_exchange_run_packed(x.get(), "@x", 2, c.req.data(), c.req.size(), 1000, nullptr, 0, &n),
        CHK_ERANGE);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(chk_exchange_outcome(x.get()), CHK_ESTATE);  // never started
  }
  auto x = NewExchange();
  std::size_t n = 0;
  EXPECT_EQ(chk_exchange_start_packed(nullptr, "@x", 2, good.data(), good.size(), 0), CHK_ENULL);
  EXPECT_EQ(chk_exchange_start_packed(x.get(), "@x", 2, nullptr, 3, 0), CHK_ENULL);
  EXPECT_EQ(chk_exchange_start_packed(x.get(), "@x", 2, good.data(), good.size(), -1), CHK_ERANGE);
  // The place for the result's size is required, even where no output buffer is given.
  EXPECT_EQ(
      chk_exchange_run_packed(x.get(), "@x", 2, good.data(), good.size(), 0, nullptr, 0, nullptr),
      CHK_ENULL);
  EXPECT_EQ(chk_exchange_wait_packed(x.get(), nullptr, 0, &n), CHK_ESTATE);
  EXPECT_EQ(chk_exchange_pack(x.get(), nullptr, 0), 0u);
  EXPECT_EQ(chk_exchange_outcome(x.get()), CHK_ESTATE);
}

TEST(PackedExchange, ResultTooLargeForTheBufferIsSizedNotCut) {
  StubScript script;
  script.reply.Captchapage = std::string(5000, 'c');
  auto stub = StubDaemon::StartInTempDir(std::move(script));
  msg::Request req;
  req.Ip = "1.2.3.4";
  const std::string packed = Pack(req);
  auto x = NewExchange();
  std::vector<char> small(100, '#');
  std::size_t n = 0;
  EXPECT_EQ(
      chk_exchange_run_packed(x.get(), stub->path().data(), stub->path().size(), packed.data(),
                              packed.size(), 5000, small.data(), small.size(), &n),
      CHK_ANSWERED);
  // The fixed words, the 7 bytes of the echoed address and the 5000 of the page; this answer has
  // no headers, and its other texts are empty.
  const std::size_t want = 4 * CHK_PACKED_WORDS + 7 + 5000;
  EXPECT_EQ(n, want);
  EXPECT_EQ(small, std::vector<char>(100, '#'));  // nothing written
  // One byte short is the closest miss: the full size comes back and the filler stays untouched.
  std::vector<char> exact(want - 1, '#');
  EXPECT_EQ(chk_exchange_pack(x.get(), exact.data(), exact.size()), want);
  EXPECT_EQ(exact, std::vector<char>(want - 1, '#'));
  exact.resize(want);
  EXPECT_EQ(chk_exchange_pack(x.get(), exact.data(), exact.size()), want);
  EXPECT_EQ(Read(exact).resp.Captchapage, std::string(5000, 'c'));
  // Waiting on an exchange that has ended gives the same again.
  std::vector<char> again(want);
  EXPECT_EQ(chk_exchange_wait_packed(x.get(), again.data(), again.size(), &n), CHK_ANSWERED);
  EXPECT_EQ(again, exact);
}

std::atomic<int> signals_seen{0};
void CountSignal(int) { signals_seen.fetch_add(1); }

TEST(PackedExchange, SignalEndsTheWaitNotTheExchange) {
  // A handler without SA_RESTART, as Python installs its own.
  struct sigaction sa {};
  struct sigaction old {};
  // Some handler must be installed, since the default action of SIGUSR1 ends the process.
  sa.sa_handler = CountSignal;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

  StubScript silent;
  silent.close_after = 0;
  silent.end = StubScript::End::kHold;
  auto stub = StubDaemon::StartInTempDir(std::move(silent));
  msg::Request req;
  req.Ip = "1.2.3.4";
  const std::string packed = Pack(req);
  auto x = NewExchange();
  std::atomic<int> rc{-100};
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    std::size_t n = 99;
    rc = chk_exchange_run_packed(x.get(), stub->path().data(), stub->path().size(), packed.data(),
                                 packed.size(), 60000, nullptr, 0, &n);
    EXPECT_EQ(n, 0u);
    done = true;
  });
  // Once the stub has accepted, the exchange is known to have started, so the signals meet a call
  // that is under way.
  ASSERT_TRUE(stub->WaitAccepted(1, std::chrono::seconds(30)));
  // Until the call returns: a signal may land before the wait begins.
  while (!done) {
    // The thread may have returned already, but its handle stays valid until it is joined, which
    // is why the join comes after this loop.
    pthread_kill(waiter.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // From here on the exchange is used by this thread alone.
  waiter.join();
  EXPECT_EQ(rc.load(), CHK_PENDING);
  EXPECT_GE(chk_exchange_fd(x.get()), 0);  // still in flight
  EXPECT_EQ(chk_exchange_outcome(x.get()), CHK_PENDING);
  EXPECT_EQ(chk_exchange_cancel(x.get()), CHK_OK);
  std::vector<char> out(256);
  std::size_t n = 0;
  // A canceled exchange still has a packed result, with the cancel as its failure text.
  EXPECT_EQ(chk_exchange_wait_packed(x.get(), out.data(), out.size(), &n), CHK_FAILED);
  out.resize(n);
  EXPECT_EQ(Read(out).err, "exchange canceled");
  // Puts the former handler back for the tests that run later in this process.
  ASSERT_EQ(sigaction(SIGUSR1, &old, nullptr), 0);
}

}  // namespace
