/*
 * Tests the stub verdict daemon at three levels: its parsing and answering functions called
 * directly, a StubDaemon running inside the test process, and the chk-stubd program run as a child
 * process. The parameterized tests run once with a thread per connection and once in loop mode.
 * They talk to the socket with Exchange, which gives raw bytes as hex, or with Ask, which gives a
 * decoded message, and then wait on the served count. That count grows over the whole life of a
 * daemon, so a test has to reckon with each connection it opens before it reads the recorded
 * requests.
 */
#include "internal/testing/stub_daemon.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/frame/frame.h"
#include "internal/testing/hex.h"
#include "internal/testing/listen.h"
#include "internal/testing/process.h"
#include "internal/testing/temp_dir.h"
#include "internal/unixsock/unixsock.h"

namespace testing_util {
namespace {

using std::chrono::milliseconds;
using namespace std::string_literals;

// The bound on waits that are meant to end well: it only ever decides a run
// that has gone wrong, however busy the machine.
constexpr milliseconds kHang{60000};

// The length 0x0015 is 21: nine bytes for the address field (two of header, seven of text) and six
// empty fields of two bytes. Tests compare ToHex output and the record file with this very text,
// so it must stay in the form that ToHex gives.
constexpr char kRequest1234[] =
    "00 15 0a 07 31 2e 32 2e 33 2e 34 12 00 1a 00 22 00 32 00 3a 00 42 00";

// The caller closes the descriptor. The length from MakeAddress matters: with an abstract name,
// every byte within the length belongs to the name, so sizeof(addr) could reach for another one.
int Connect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr;
  const unsigned len = unixsock::MakeAddress(path, &addr);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), static_cast<socklen_t>(len)), 0)
      << std::strerror(errno);
  return fd;
}

// Reads until the daemon closes, or for at most `limit`; "reset" on a reset.
std::string ReadAll(int fd, milliseconds limit = kHang) {
  std::string got;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The limit counts anew for each wait. With 0, poll just looks, which lets a test ask whether
    // a connection is open and silent.
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return got + "<open>";
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n == 0) return got;
    if (n < 0) return got + (errno == ECONNRESET ? "<reset>" : "<error>");
    got.append(buf, static_cast<std::size_t>(n));
  }
}

// Sends `request` (hex) and gives what comes back, in hex.
std::string Exchange(const std::string& path, const std::string& request,
                     milliseconds limit = kHang) {
  int fd = Connect(path);
  std::vector<uint8_t> req = FromHex(request);
  EXPECT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::string got = ReadAll(fd, limit);
  ::close(fd);
  // ReadAll's marker is found by its "<", so Exchange is for answers without that byte (3c);
  // replies with such texts go through Ask. A reset without any bytes comes out as " <reset>",
  // with the blank in front.
  std::size_t tail = got.find('<');
  std::string bytes = got.substr(0, tail);
  return ToHex(std::vector<uint8_t>(bytes.begin(), bytes.end())) +
         (tail == std::string::npos ? "" : " " + got.substr(tail));
}

TEST(ParseAction, NamesAndNumbers) {
  EXPECT_EQ(ParseAction("DENY"), 2);
  EXPECT_EQ(ParseAction("COUNTRY_BLACK_DENY"), 9);
  EXPECT_EQ(ParseAction("300"), 300);
  EXPECT_EQ(ParseAction("-1"), -1);
  EXPECT_EQ(ParseAction("deny"), std::nullopt);
  EXPECT_EQ(ParseAction("2x"), std::nullopt);
  EXPECT_EQ(ParseAction(""), std::nullopt);
  // 2 to the power of 32: cut to 32 bits it would be 0, so it has to be refused for its range.
  EXPECT_EQ(ParseAction("4294967296"), std::nullopt);
}

TEST(ParseVerdicts, AddressActionLinesCommentsAndDefault) {
  VerdictTable t;
  ASSERT_FALSE(ParseVerdicts("# comment\n\n1.2.3.4 DENY\n10.0.0.1\t\t7\r\n* NOTFOUND\n", &t));
  EXPECT_EQ(t.Lookup("1.2.3.4"), 2);
  EXPECT_EQ(t.Lookup("10.0.0.1"), 7);
  EXPECT_EQ(t.Lookup("9.9.9.9"), 4);
  EXPECT_EQ(ParseVerdicts("1.2.3.4 DENY\n5.6.7.8\n", &t).Message(),
            "verdict table line 2: want \"ADDRESS ACTION\", got \"5.6.7.8\"");
  EXPECT_EQ(ParseVerdicts("1.2.3.4 deny\n", &t).Message(),
            "verdict table line 1: want \"ADDRESS ACTION\", got \"1.2.3.4 deny\"");
}

TEST(Answer, EchoesOrRefuses) {
  VerdictTable t;
  t.actions["1.2.3.4"] = 2;
  std::vector<uint8_t> req = FromHex(kRequest1234);
  // Answer takes the payload, so the two length bytes are left off.
  msg::Response ok = Answer(t, std::span(req).subspan(2));
  EXPECT_EQ(ok.Ip, "1.2.3.4");
  EXPECT_EQ(ok.Status, msg::Response_Status::OK);
  EXPECT_EQ(ok.Action, msg::Response_Action::DENY);
  msg::Response bad = Answer(t, FromHex("0a 05 31"));
  EXPECT_EQ(bad.Ip, "");
  EXPECT_EQ(bad.Status, msg::Response_Status::FAIL);
  EXPECT_EQ(bad.Action, msg::Response_Action::BADREQ);
}

// Every behaviour holds with a thread per connection and in the loop mode.
class Stub : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // Each test gets its own daemon, so the counts for WaitServed and WaitAccepted start at zero.
    StubScript s;
    s.verdicts.actions["1.2.3.4"] = 2;
    base_ = s;
    stub_ = StubDaemon::StartInTempDir(s, GetParam());
  }
  // Tests copy this and edit the copy, so a case starts from the one DENY verdict and not from the
  // case before.
  StubScript base_;
  std::unique_ptr<StubDaemon> stub_;
};

TEST_P(Stub, Scripts) {
  // 0x13 is 19: nine bytes of address field, 10 00 for the status, 18 02 for the action DENY and
  // three empty fields of two bytes.
  const std::string deny = "00 13 0a 07 31 2e 32 2e 33 2e 34 10 00 18 02 22 00 32 00 42 00";
  struct Case {
    const char* name;
    void (*edit)(StubScript&);
    std::string request;
    std::string want;
  };
  // length_field replaces the announced length: 23 is four more than the 19 bytes of payload,
  // hence four zero bytes at the end, and 2 cuts the payload to 0a 07. close_after counts the
  // length bytes too, so 3 lets through 00 13 0a.
  const Case cases[] = {
      {"answer", [](StubScript&) {}, kRequest1234, deny},
      {"bad request", [](StubScript&) {}, "00 02 0a 05",
       "00 0c 0a 00 10 01 18 05 22 00 32 00 42 00"},
      {"two frames", [](StubScript& s) { s.frames = 2; }, kRequest1234, deny + " " + deny},
      {"length field, padded", [](StubScript& s) { s.length_field = 23; }, kRequest1234,
       "00 17" + deny.substr(5) + " 00 00 00 00"},
      {"length field, cut", [](StubScript& s) { s.length_field = 2; }, kRequest1234, "00 02 0a 07"},
      {"raw", [](StubScript& s) { s.raw = FromHex("00 00 ff"); }, kRequest1234, "00 00 ff"},
      {"close after 3", [](StubScript& s) { s.close_after = 3; }, kRequest1234, "00 13 0a"},
      {"chunks",
       [](StubScript& s) {
         // 21 bytes in pieces of four take six writes; the client must still read the same answer.
         s.chunk = 4;
         s.delay = milliseconds(1);
       },
       kRequest1234, deny},
      {"reset", [](StubScript& s) { s.end = StubScript::End::kReset; }, kRequest1234, " <reset>"},
  };
  std::size_t served = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StubScript s = base_;
    c.edit(s);
    stub_->SetScript(s);
    EXPECT_EQ(Exchange(stub_->path(), c.request), c.want);
    // served runs across the cases because the daemon counts over its whole life. Without the
    // wait, Requests().back() could still be the request of the case before.
    ASSERT_TRUE(stub_->WaitServed(++served, kHang));
    EXPECT_EQ(ToHex(stub_->Requests().back()), c.request);
  }
}

TEST_P(Stub, ManyClientsAtOnceWhileOneIsHeld) {
  StubScript hold = base_;
  hold.close_after = 0;
  hold.end = StubScript::End::kHold;
  stub_->SetScript(hold);
  int held = Connect(stub_->path());
  std::vector<uint8_t> req = FromHex(kRequest1234);
  ASSERT_EQ(::write(held, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  // The script is replaced just after this, so the held connection must have been accepted under
  // the first one.
  ASSERT_TRUE(stub_->WaitAccepted(1, kHang));
  stub_->SetScript(base_);

  // Sized before the threads start: each writes its own element, so no lock is needed and nothing
  // may resize the vector meanwhile.
  std::vector<std::string> got(16);
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < got.size(); ++i) {
    clients.emplace_back([&, i] { got[i] = Exchange(stub_->path(), kRequest1234); });
  }
  for (auto& t : clients) t.join();
  for (const std::string& g : got) {
    EXPECT_EQ(g, "00 13 0a 07 31 2e 32 2e 33 2e 34 10 00 18 02 22 00 32 00 42 00");
  }
  // The held connection is still open and has had nothing; once we end our
  // side the stub closes it, and what it ever sent has come before that end.
  EXPECT_EQ(ReadAll(held, milliseconds(0)), "<open>");
  // Half-closing ends our sending side and leaves the descriptor readable, so the daemon's close
  // can still be observed.
  ASSERT_EQ(::shutdown(held, SHUT_WR), 0);
  EXPECT_EQ(ReadAll(held), "");
  ::close(held);
  EXPECT_TRUE(stub_->WaitServed(17, kHang));
}

// Sends one request frame and decodes the one answer frame that comes back;
// none when the daemon sends none.
std::optional<msg::Response> Ask(const std::string& path, const msg::Request& req) {
  const int fd = Connect(path);
  const auto deadline = frame::Clock::now() + kHang;
  auto [payload, err] = req.Marshal();
  EXPECT_FALSE(err);
  EXPECT_FALSE(frame::WriteFrame(fd, payload, deadline));
  frame::ReadFrameResult r = frame::ReadFrame(fd, deadline);
  ::close(fd);
  // Both an error and a plain end count as no answer; an answer that does not decode is a test
  // failure instead.
  if (r.err || r.eof) return std::nullopt;
  msg::Response resp;
  EXPECT_FALSE(resp.Unmarshal(r.payload)) << ToHex(r.payload);
  return resp;
}

msg::Request Request(const std::string& ip) {
  msg::Request r;
  r.Ip = ip;
  return r;
}

// Every field set, with bytes that a text-only path would lose.
msg::Request WholeRequest() {
  msg::Request r;
  r.Ip = "1.2.3.4";
  // The s suffix keeps the bytes behind \0; a plain literal would end there when made into a
  // string.
  r.Ua = "agent/1.0 \0\xff"s;
  r.Url = "https://example.test/p?q=1";
  r.Uid = "u-42";
  r.Header = {{"Host", "example.test"}, {"X-Bin", "\0\x01\xfe"s}, {"", ""}};
  r.Captcha = "c4pt";
  r.Host = "example.test";
  r.Locale = "de_CH";
  return r;
}

msg::SplashRedirect Redirect(const std::string& location, const std::string& cookie) {
  msg::SplashRedirect r;
  r.Location = location;
  r.Cookie = cookie;
  return r;
}

// The reply of a script with every answer field set.
msg::Response FullReply() {
  // Ip and Action stay unset, since the daemon fills them in from the request and the verdict
  // table; the expected messages in WholeAnswers add them.
  msg::Response r;
  r.Status = msg::Response_Status::FAIL;
  r.Splashscreen = "<h1>wait</h1>\0!"s;
  r.Splashredirect = std::make_unique<msg::SplashRedirect>(Redirect("/splash", "k=\0v"s));
  r.RealIp = "198.51.100.7";
  r.Header = {{"Set-Cookie", "a=b"}, {"X-\xff", "\0"s}, {"Empty", ""}};
  r.Captchapage = "<form/>";
  return r;
}

TEST_P(Stub, WholeAnswers) {
  msg::Response full = FullReply();
  full.Ip = "1.2.3.4";
  full.Action = msg::Response_Action::DENY;
  msg::Response other_ip = FullReply();
  other_ip.Ip = "203.0.113.9";
  other_ip.Splashredirect.reset();
  other_ip.Action = msg::Response_Action::DENY;
  msg::Response bad;
  bad.Status = msg::Response_Status::FAIL;
  bad.Action = msg::Response_Action::BADREQ;
  msg::Response number_status;
  number_status.Ip = "9.9.9.9";
  number_status.Status = static_cast<msg::Response_Status>(7);
  number_status.Splashredirect = std::make_unique<msg::SplashRedirect>();

  struct Case {
    const char* name;
    void (*edit)(StubScript&);
    msg::Request request;
    const char* raw_request;  // sent instead of `request` when set
    msg::Response want;
  };
  const Case cases[] = {
      {"every field", [](StubScript& s) { s.reply = FullReply(); }, Request("1.2.3.4"), nullptr,
       full},
      {"no redirect, ip of the script",
       [](StubScript& s) {
         s.reply = FullReply();
         s.reply.Splashredirect.reset();
         s.reply.Ip = "203.0.113.9";
         s.echo_ip = false;
       },
       Request("1.2.3.4"), nullptr, other_ip},
      {"an empty redirect is sent, and a status without a name",
       [](StubScript& s) {
         s.reply.Status = static_cast<msg::Response_Status>(7);
         s.reply.Splashredirect = std::make_unique<msg::SplashRedirect>();
       },
       Request("9.9.9.9"), nullptr, number_status},
      // A request that does not decode (a text cut short) gets nothing of the reply.
      {"bad request", [](StubScript& s) { s.reply = FullReply(); }, {}, "00 02 0a 05", bad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StubScript s = base_;
    c.edit(s);
    stub_->SetScript(s);
    std::optional<msg::Response> got;
    if (c.raw_request != nullptr) {
      // Ask can send just what Marshal makes, so a broken request goes through Exchange, and the
      // two length bytes are dropped here before decoding.
      std::vector<uint8_t> bytes = FromHex(Exchange(stub_->path(), c.raw_request));
      ASSERT_GE(bytes.size(), 2u);
      got.emplace();
      ASSERT_FALSE(got->Unmarshal(std::span(bytes).subspan(2)));
    } else {
      got = Ask(stub_->path(), c.request);
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want) << got->String() << "\n" << c.want.String();
    // An empty redirect and none at all are different answers, so presence is compared in its own
    // right.
    EXPECT_EQ(got->Splashredirect == nullptr, c.want.Splashredirect == nullptr);
  }
}

TEST_P(Stub, RecordsWholeRequests) {
  // A connection is counted served just after it is closed: wait for each, to
  // keep their order.
  const msg::Request whole = WholeRequest();
  ASSERT_TRUE(Ask(stub_->path(), whole));
  ASSERT_TRUE(stub_->WaitServed(1, kHang));
  EXPECT_EQ(Exchange(stub_->path(), "00 02 0a 05").substr(0, 5), "00 0c");  // does not decode
  ASSERT_TRUE(stub_->WaitServed(2, kHang));
  // A client that sends part of a frame and goes.
  {
    const int fd = Connect(stub_->path());
    // Three bytes of a frame that announces 21; the explicit count is needed because the literal
    // begins with a zero byte.
    ASSERT_EQ(::write(fd, "\x00\x15\x0a", 3), 3);
    ::close(fd);
  }
  ASSERT_TRUE(stub_->WaitServed(3, kHang));
  const auto raw = stub_->Requests();
  const auto decoded = stub_->DecodedRequests();
  // A connection leaves an entry in both lists even when its request is incomplete (empty) or does
  // not decode (nullopt), so the indexes match the order of the connections.
  ASSERT_EQ(raw.size(), 3u);
  ASSERT_EQ(decoded.size(), 3u);
  auto [payload, err] = whole.Marshal();
  ASSERT_FALSE(err);
  EXPECT_EQ(ToHex(std::span(raw[0]).subspan(2)), ToHex(payload));
  ASSERT_TRUE(decoded[0]);
  EXPECT_EQ(*decoded[0], whole) << decoded[0]->String();
  EXPECT_EQ(ToHex(raw[1]), "00 02 0a 05");
  EXPECT_FALSE(decoded[1]);
  EXPECT_EQ(raw[2].size(), 0u);
  EXPECT_FALSE(decoded[2]);
}

// A client that sends its request slowly holds up nobody else, and Stop ends it.
TEST_P(Stub, SlowClientsWaitAlone) {
  const int slow = Connect(stub_->path());
  ASSERT_EQ(::write(slow, "\x00", 1), 1);
  // The slow client must be in place before the others start; in loop mode it shares one thread
  // with them.
  ASSERT_TRUE(stub_->WaitAccepted(1, kHang));
  std::vector<std::optional<msg::Response>> got(16);
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < got.size(); ++i) {
    clients.emplace_back([&, i] { got[i] = Ask(stub_->path(), Request("1.2.3.4")); });
  }
  for (auto& t : clients) t.join();
  for (const auto& g : got) {
    ASSERT_TRUE(g);
    EXPECT_EQ(g->Action, msg::Response_Action::DENY);
  }
  // The rest of the frame: the slow one is answered too.
  std::vector<uint8_t> rest = FromHex(kRequest1234);
  ASSERT_EQ(::write(slow, rest.data() + 1, rest.size() - 1), static_cast<ssize_t>(rest.size() - 1));
  // Two length bytes and the 19 bytes of the DENY answer.
  EXPECT_EQ(ReadAll(slow).size(), 21u);
  ::close(slow);
  ASSERT_TRUE(stub_->WaitServed(17, kHang));

  // One that never completes its request is ended by Stop.
  const int stuck = Connect(stub_->path());
  ASSERT_EQ(::write(stuck, "\x00\x15", 2), 2);
  // The eighteenth connection: the slow one, sixteen clients and this one. It has to be accepted
  // first, so that Stop has it to end.
  ASSERT_TRUE(stub_->WaitAccepted(18, kHang));
  stub_->Stop();
  EXPECT_EQ(ReadAll(stuck, kHang), "");
  ::close(stuck);
  // Stop has waited for every connection to end.
  EXPECT_TRUE(stub_->WaitServed(18, milliseconds(0)));
  EXPECT_EQ(stub_->Requests().back().size(), 0u);
}

// false runs the tests with a thread per connection, true in the loop mode; the lambda gives the
// readable suffix of the test names.
INSTANTIATE_TEST_SUITE_P(Modes, Stub, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "Loop" : "Threads";
                         });

StubDaemon::Options At(const std::string& path, const std::string& record = {}) {
  StubDaemon::Options o;
  o.path = path;
  o.record_path = record;
  return o;
}

TEST(StubDaemonFiles, ReplacesAStaleSocketRemovesItOnStopAndRecords) {
  TempDir dir;
  const std::string path = dir.File("d.sock");
  const std::string record = dir.File("record");
  struct stat st {};
  {
    // A socket file left behind, as by a daemon that crashed.
    int fd = BindUnix(path);
    // The socket is bound and closed again: the file stays behind and connections to it are
    // refused, which is what marks it as stale.
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ::close(fd);
  }
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  {
    base::Error err;
    auto d = StubDaemon::Listen(At(path, record), &err);
    ASSERT_TRUE(d) << err.Message();
    d->Serve();
    EXPECT_EQ(Exchange(path, kRequest1234).substr(0, 5), "00 13");
    ASSERT_TRUE(d->WaitServed(1, kHang));
    d->Stop();
    EXPECT_NE(::lstat(path.c_str(), &st), 0);
  }
  std::ifstream in(record);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), std::string(kRequest1234) + "\n");

  // Anything but a socket at the path is left alone.
  { std::ofstream(path) << "data"; }
  base::Error err;
  EXPECT_FALSE(StubDaemon::Listen(At(path), &err));
  EXPECT_EQ(err.Message(), path + " exists and is not a socket");
}

struct RunResult {
  int status = -1;
  std::string err;
};

// Runs chk-stubd with these arguments to its end: its exit status (128 + the
// signal on a signal death) and what it wrote on standard error.
RunResult RunStubd(const std::vector<std::string>& args) {
  SpawnOptions o;
  o.argv = {CHK_STUBD_BINARY};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.out = Stream::kDevNull;
  const Outcome done = RunChild(o);
  EXPECT_FALSE(done.hung) << "chk-stubd hung";
  return {.status = done.exited ? done.status : 128 + done.signal, .err = done.err};
}

bool Exists(const std::string& path) {
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link counts even when its target is gone.
  return ::lstat(path.c_str(), &st) == 0;
}

// chk-stubd in the background on `path`, stopped with SIGTERM at the end.
class StubdBackground {
 public:
  StubdBackground(const std::string& path, std::vector<std::string> args) : path_(path) {
    const std::string pid_file = path + ".pid";
    std::vector<std::string> all = {"-s", path, "--background", "--pid-file", pid_file};
    all.insert(all.end(), args.begin(), args.end());
    // The command returns once the daemon listens and the pid file is written, so no waiting is
    // needed before the file is read or a client connects.
    const RunResult run = RunStubd(all);
    EXPECT_EQ(run.status, 0) << run.err;
    std::ifstream(pid_file) >> pid_;
    ::unlink(pid_file.c_str());
  }
  ~StubdBackground() {
    // pid_ is still -1 when no pid file could be read. kill with -1 would signal every process
    // that we may signal, and with 0 our own process group.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // It is not our child: its end shows as its socket file going.
    const auto until = std::chrono::steady_clock::now() + kHang;
    while (Exists(path_) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_FALSE(Exists(path_)) << "chk-stubd " << pid_ << " did not stop";
  }
  StubdBackground(const StubdBackground&) = delete;
  StubdBackground& operator=(const StubdBackground&) = delete;

 private:
  std::string path_;
  pid_t pid_ = -1;
};

TEST(StubDaemonFiles, ALiveSocketIsNeverTakenOver) {
  TempDir dir;
  const std::string path = dir.File("d.sock");
  const std::string in_use =
      "bind " + path + ": address already in use (a daemon accepts connections there)";
  auto answers = [&] {
    std::optional<msg::Response> r = Ask(path, Request("1.2.3.4"));
    return r && r->Ip == "1.2.3.4";
  };

  // In-process first: neither a second one nor the binary takes it over.
  {
    base::Error err;
    auto first = StubDaemon::Listen(At(path), &err);
    ASSERT_TRUE(first) << err.Message();
    first->Serve();
    EXPECT_FALSE(StubDaemon::Listen(At(path), &err));
    EXPECT_EQ(err.Message(), in_use);
    const RunResult run = RunStubd({"-s", path, "-v", "1.2.3.4=DENY"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "chk-stubd: " + in_use + "\n");
    EXPECT_TRUE(answers());
    first->Stop();
    EXPECT_FALSE(Exists(path));
  }
  // The binary first.
  {
    StubdBackground first(path, {});
    ASSERT_TRUE(Exists(path));
    base::Error err;
    EXPECT_FALSE(StubDaemon::Listen(At(path), &err));
    EXPECT_EQ(err.Message(), in_use);
    const RunResult run = RunStubd({"-s", path});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "chk-stubd: " + in_use + "\n");
    EXPECT_TRUE(answers());
  }
  // A daemon whose listen queue is full is live too.
  {
    // A listener that never accepts, with the smallest backlog, so that a few connections fill its
    // queue.
    const int fd = ListenUnix(path, 0);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    sockaddr_un addr;
    const auto len = static_cast<socklen_t>(unixsock::MakeAddress(path, &addr));
    std::vector<int> queued;
    for (int i = 0; i < 8; ++i) {
      // Non-blocking, because a blocking connect would wait for room in the queue instead of
      // failing with EAGAIN.
      const int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      queued.push_back(c);
      if (::connect(c, reinterpret_cast<sockaddr*>(&addr), len) != 0) break;
    }
    // Reads the errno of the failed connect, so nothing that may change it can come between the
    // loop and this line.
    ASSERT_EQ(errno, EAGAIN);
    base::Error err;
    EXPECT_FALSE(StubDaemon::Listen(At(path), &err));
    EXPECT_EQ(err.Message(), in_use);
    for (int c : queued) ::close(c);
    ::close(fd);
    ::unlink(path.c_str());
  }
  // The abstract namespace has no file: the name is taken or not.
  {
    // The process id keeps test runs at the same time from meeting under one name.
    const std::string name = "@chk-stubd-test-" + std::to_string(::getpid());
    base::Error err;
    auto first = StubDaemon::Listen(At(name), &err);
    ASSERT_TRUE(first) << err.Message();
    EXPECT_FALSE(StubDaemon::Listen(At(name), &err));
    EXPECT_EQ(err.Message(), "bind " + name + ": address already in use");
  }
}

TEST(StubDaemonFiles, StopLeavesAFileThatItDidNotMake) {
  TempDir dir;
  const std::string path = dir.File("d.sock");
  base::Error err;
  auto first = StubDaemon::Listen(At(path), &err);
  ASSERT_TRUE(first) << err.Message();
  first->Serve();
  // Someone removes its file and another daemon starts on the path.
  ::unlink(path.c_str());
  // The path is free again, so this works while the first daemon still runs. Stop of the first
  // must then tell its own file from the one now at the path.
  auto second = StubDaemon::Listen(At(path), &err);
  ASSERT_TRUE(second) << err.Message();
  second->Serve();
  first->Stop();
  ASSERT_TRUE(Exists(path));
  EXPECT_TRUE(Ask(path, Request("1.2.3.4")));
  second->Stop();
  EXPECT_FALSE(Exists(path));
}

TEST(StubdCommand, WholeAnswers) {
  TempDir dir;
  const std::string path = dir.File("d.sock");
  msg::Response all;
  all.Ip = "1.2.3.4";
  all.Status = msg::Response_Status::FAIL;
  all.Action = msg::Response_Action::DENY;
  all.Splashscreen = "<h1>wait</h1>";
  all.Splashredirect = std::make_unique<msg::SplashRedirect>(Redirect("/splash", "k=v"));
  all.RealIp = "198.51.100.7";
  // The name ends at the first "=", so "Set-Cookie=a=b=c" leaves "a=b=c" as the value, and
  // "X-Empty=" gives an empty one.
  all.Header = {{"Set-Cookie", "a=b=c"}, {"X-Empty", ""}};
  all.Captchapage = "<form/>";
  msg::Response hex;
  hex.Ip = "\0ip"s;
  hex.Status = static_cast<msg::Response_Status>(-3);
  hex.Splashscreen = "\0\xff"s;
  hex.Splashredirect = std::make_unique<msg::SplashRedirect>(Redirect("", "\0"s));
  hex.Header = {{"=", "\0="s}};
  msg::Response plain;
  // With no options the status is OK, the action PASS and the texts empty, all of them the
  // defaults of the message; just the address is filled in.
  plain.Ip = "1.2.3.4";

  struct Case {
    const char* name;
    std::vector<std::string> args;
    msg::Response want;
  };
  const Case cases[] = {
      {"every field",
       {"-v", "1.2.3.4=DENY", "--status", "FAIL", "--splashscreen", "<h1>wait</h1>",
        "--redirect-location", "/splash", "--redirect-cookie", "k=v", "--real-ip", "198.51.100.7",
        "--header", "Set-Cookie=a=b=c", "--header", "X-Empty=", "--captchapage", "<form/>"},
       all},
      {"in hex, with NUL bytes",
       {"--hex-texts", "--ip", "00 69 70", "--status", "-3", "--splashscreen", "00ff",
        "--redirect-cookie", "00", "--header", "3d=003d"},
       hex},
      {"nothing but the defaults", {}, plain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts its own daemon on the same path; the destructor waits for the socket file
    // to go, so the next one finds the path free.
    StubdBackground stubd(path, c.args);
    std::optional<msg::Response> got = Ask(path, Request("1.2.3.4"));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want) << got->String() << "\n" << c.want.String();
    EXPECT_EQ(got->Splashredirect == nullptr, c.want.Splashredirect == nullptr);
  }
}

TEST(StubdCommand, BadAnswerOptions) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"--header", "X-A"}, "chk-stubd: --header: want NAME=VALUE\n"},
      {{"--status", "BAD"}, "chk-stubd: unknown status \"BAD\"\n"},
      {{"--hex-texts", "--splashscreen", "0g"},
       "chk-stubd: --splashscreen: want hexadecimal byte pairs\n"},
      {{"--hex-texts", "--header", "41=4"}, "chk-stubd: --header: want hexadecimal byte pairs\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    // Never bound: these errors come up while the command line is read, before Listen.
    std::vector<std::string> args = {"-s", "@chk-stubd-test-unused"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult run = RunStubd(args);
    EXPECT_EQ(run.status, 2);
    // The whole of standard error is compared, so the usage text must not follow a message from
    // Die.
    EXPECT_EQ(run.err, c.err);
  }
}

}  // namespace
}  // namespace testing_util
