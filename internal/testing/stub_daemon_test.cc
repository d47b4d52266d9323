#include "internal/testing/stub_daemon.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/testing/hex.h"

namespace testing_util {
namespace {

using std::chrono::milliseconds;

constexpr char kRequest1234[] =
    "00 15 0a 07 31 2e 32 2e 33 2e 34 12 00 1a 00 22 00 32 00 3a 00 42 00";

int Connect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  if (path[0] == '@') {
    addr.sun_path[0] = '\0';
    --len;
  }
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), len), 0) << std::strerror(errno);
  return fd;
}

// Reads until the daemon closes, or for at most `limit`; "reset" on a reset.
std::string ReadAll(int fd, milliseconds limit = milliseconds(5000)) {
  std::string got;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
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
                     milliseconds limit = milliseconds(5000)) {
  int fd = Connect(path);
  std::vector<uint8_t> req = FromHex(request);
  EXPECT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::string got = ReadAll(fd, limit);
  ::close(fd);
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
  EXPECT_EQ(ParseAction("4294967296"), std::nullopt);
}

TEST(ParseVerdicts, Table) {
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
  msg::Response ok = Answer(t, std::span(req).subspan(2));
  EXPECT_EQ(ok.Ip, "1.2.3.4");
  EXPECT_EQ(ok.Status, msg::Response_Status::OK);
  EXPECT_EQ(ok.Action, msg::Response_Action::DENY);
  msg::Response bad = Answer(t, FromHex("0a 05 31"));
  EXPECT_EQ(bad.Ip, "");
  EXPECT_EQ(bad.Status, msg::Response_Status::FAIL);
  EXPECT_EQ(bad.Action, msg::Response_Action::BADREQ);
}

class Stub : public ::testing::Test {
 protected:
  void SetUp() override {
    StubScript s;
    s.verdicts.actions["1.2.3.4"] = 2;
    base_ = s;
    stub_ = StubDaemon::StartInTempDir(s);
  }
  StubScript base_;
  std::unique_ptr<StubDaemon> stub_;
};

TEST_F(Stub, Scripts) {
  const std::string deny = "00 13 0a 07 31 2e 32 2e 33 2e 34 10 00 18 02 22 00 32 00 42 00";
  struct Case {
    const char* name;
    void (*edit)(StubScript&);
    std::string request;
    std::string want;
  };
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
    ASSERT_TRUE(stub_->WaitServed(++served, milliseconds(5000)));
    EXPECT_EQ(ToHex(stub_->Requests().back()), c.request);
  }
}

TEST_F(Stub, ManyClientsAtOnceWhileOneIsHeld) {
  StubScript hold = base_;
  hold.close_after = 0;
  hold.end = StubScript::End::kHold;
  stub_->SetScript(hold);
  int held = Connect(stub_->path());
  std::vector<uint8_t> req = FromHex(kRequest1234);
  ASSERT_EQ(::write(held, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  ASSERT_TRUE(stub_->WaitAccepted(1, milliseconds(5000)));
  stub_->SetScript(base_);

  std::vector<std::string> got(16);
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < got.size(); ++i) {
    clients.emplace_back([&, i] { got[i] = Exchange(stub_->path(), kRequest1234); });
  }
  for (auto& t : clients) t.join();
  for (const std::string& g : got) {
    EXPECT_EQ(g, "00 13 0a 07 31 2e 32 2e 33 2e 34 10 00 18 02 22 00 32 00 42 00");
  }
  // The held connection is still open and silent.
  EXPECT_EQ(ReadAll(held, milliseconds(50)), "<open>");
  ::close(held);
  EXPECT_TRUE(stub_->WaitServed(17, milliseconds(5000)));
}

StubDaemon::Options At(const std::string& path, const std::string& record = {}) {
  StubDaemon::Options o;
  o.path = path;
  o.record_path = record;
  return o;
}

TEST(StubDaemonFiles, ReplacesAStaleSocketRemovesItOnStopAndRecords) {
  char tmpl[] = "/tmp/chk-stubd-test.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string path = dir + "/d.sock";
  const std::string record = dir + "/record";
  struct stat st {};
  {
    // A socket file left behind, as by a daemon that crashed.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
  }
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  {
    base::Error err;
    auto d = StubDaemon::Listen(At(path, record), &err);
    ASSERT_TRUE(d) << err.Message();
    d->Serve();
    EXPECT_EQ(Exchange(path, kRequest1234).substr(0, 5), "00 13");
    ASSERT_TRUE(d->WaitServed(1, milliseconds(5000)));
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
  ::unlink(path.c_str());
  ::unlink(record.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace testing_util
