#include "internal/unixsock/unixsock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "internal/testing/listen.h"
#include "internal/testing/temp_dir.h"

namespace unixsock {
namespace {

using std::chrono::milliseconds;

Clock::time_point Soon(milliseconds ms = milliseconds(5000)) { return Clock::now() + ms; }

// A listening socket in a fresh temporary directory, accepted by hand.
class Listener : public ::testing::Test {
 protected:
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
  }
  // Binds `name` ("@..." abstract) and listens with `backlog`.
  void Listen(const std::string& name, int backlog = 16) {
    fd_ = testing_util::ListenUnix(name, backlog);
    ASSERT_GE(fd_, 0) << std::strerror(errno);
  }
  int Accept() {
    int c = ::accept(fd_, nullptr, nullptr);
    EXPECT_GE(c, 0);
    return c;
  }

  testing_util::TempDir tmp_;
  std::string dir_ = tmp_.path();
  std::string path_ = tmp_.File("s.sock");
  int fd_ = -1;
};

TEST(ErrnoText, TableAndFallback) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(ECONNREFUSED), "connection refused");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(ErrnoText(EINVAL), "invalid argument");
  EXPECT_EQ(ErrnoText(EAGAIN), "resource temporarily unavailable");
  EXPECT_EQ(ErrnoText(EPIPE), "broken pipe");
  EXPECT_EQ(ErrnoText(ECONNRESET), "connection reset by peer");
  EXPECT_EQ(ErrnoText(4000), "errno 4000");
  EXPECT_EQ(ErrnoText(-1), "errno -1");
}

TEST_F(Listener, DialErrors) {
  // A regular file where the socket should be.
  const std::string file = dir_ + "/plain";
  ::close(::open(file.c_str(), O_CREAT | O_WRONLY, 0600));
  const std::string long_dir = dir_ + "/" + std::string(100, 'd');  // never created
  const std::string at107 = long_dir.substr(0, 107);
  const std::string at108 = long_dir.substr(0, 108);
  ASSERT_GE(long_dir.size(), 108u);
  const std::string abstract108 = "@chk-test-" + std::to_string(::getpid()) + "-";
  struct Case {
    std::string name;
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", "dial unix : missing address"},
      {"missing", dir_ + "/nope",
       "dial unix " + dir_ + "/nope: connect: no such file or directory"},
      {"not a socket", file, "dial unix " + file + ": connect: connection refused"},
      {"107 bytes is allowed", at107,
       "dial unix " + at107 + ": connect: no such file or directory"},
      {"108 bytes is too long", at108, "dial unix " + at108 + ": connect: invalid argument"},
      {"abstract, nobody listening", abstract108,
       "dial unix " + abstract108 + ": connect: connection refused"},
      {"abstract of 108 bytes", abstract108 + std::string(108 - abstract108.size(), 'a'),
       "dial unix " + abstract108 + std::string(108 - abstract108.size(), 'a') +
           ": connect: connection refused"},
      {"abstract of 109 bytes", abstract108 + std::string(109 - abstract108.size(), 'a'),
       "dial unix " + abstract108 + std::string(109 - abstract108.size(), 'a') +
           ": connect: invalid argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [conn, err] = Dial(c.path, Soon());
    EXPECT_FALSE(conn.ok());
    EXPECT_EQ(err.Message(), c.want);
  }
  ::unlink(file.c_str());
}

TEST_F(Listener, PermissionDenied) {
  if (::geteuid() == 0) GTEST_SKIP() << "root bypasses file permissions";
  Listen(path_);
  ASSERT_EQ(::chmod(path_.c_str(), 0), 0);
  auto [conn, err] = Dial(path_, Soon());
  EXPECT_EQ(err.Message(), "dial unix " + path_ + ": connect: permission denied");
}

TEST_F(Listener, FullQueueFailsAtOnce) {
  Listen(path_, /*backlog=*/0);
  auto first = Dial(path_, Soon());
  ASSERT_FALSE(first.err) << first.err.Message();
  // The queue holds one unaccepted connection; a blocking connect would wait here.
  auto second = Dial(path_, Soon());
  EXPECT_EQ(second.err.Message(),
            "dial unix " + path_ + ": connect: resource temporarily unavailable");
}

TEST_F(Listener, WriteAfterThePeerClosedIsBrokenPipe) {
  Listen(path_);
  auto [conn, err] = Dial(path_, Soon());
  ASSERT_FALSE(err);
  ::close(Accept());
  const uint8_t data[] = {1, 2, 3};
  // Without MSG_NOSIGNAL this would kill the test with SIGPIPE.
  auto w = conn.Write(data);
  EXPECT_EQ(w.err.Message(), "write unix @->" + path_ + ": write: broken pipe");
}

TEST_F(Listener, ReadAfterThePeerClosedWithUnreadDataIsReset) {
  Listen(path_);
  auto [conn, err] = Dial(path_, Soon());
  ASSERT_FALSE(err);
  int peer = Accept();
  const uint8_t data[] = {1, 2, 3};
  ASSERT_FALSE(conn.Write(data).err);
  ::close(peer);  // the request still unread
  uint8_t buf[16];
  auto r = conn.Read(buf);
  EXPECT_EQ(r.err.Message(), "read unix @->" + path_ + ": read: connection reset by peer");
}

TEST_F(Listener, WriteAndReadAndEndOfInput) {
  Listen(path_);
  auto [conn, err] = Dial(path_, Soon());
  ASSERT_FALSE(err);
  int peer = Accept();
  const uint8_t data[] = {'p', 'i', 'n', 'g'};
  auto w = conn.Write(data);
  EXPECT_FALSE(w.err);
  EXPECT_EQ(w.n, 4u);
  char got[8] = {};
  ASSERT_EQ(::read(peer, got, sizeof(got)), 4);
  EXPECT_STREQ(got, "ping");
  ASSERT_EQ(::write(peer, "pong", 4), 4);
  ::close(peer);
  uint8_t buf[16];
  auto r = conn.Read(buf);  // waits with poll: the socket is non-blocking
  EXPECT_FALSE(r.err);
  EXPECT_EQ(std::string(buf, buf + r.n), "pong");
  r = conn.Read(buf);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.n, 0u);  // end of input
}

TEST_F(Listener, ReadTimesOut) {
  Listen(path_);
  auto [conn, err] = Dial(path_, Soon(milliseconds(50)));
  ASSERT_FALSE(err);
  int peer = Accept();
  uint8_t buf[16];
  auto r = conn.Read(buf);
  EXPECT_EQ(r.err.Message(), "read unix @->" + path_ + ": i/o timeout");
  ::close(peer);
}

TEST_F(Listener, PastDeadlineStillTakesWhatIsThere) {
  Listen(path_);
  auto [conn, err] = Dial(path_, Clock::now() - milliseconds(1));
  ASSERT_FALSE(err);  // connecting never waits
  int peer = Accept();
  const uint8_t data[] = {'q'};
  EXPECT_FALSE(conn.Write(data).err);  // room at once: no wait needed
  char got = 0;
  ASSERT_EQ(::read(peer, &got, 1), 1);
  ASSERT_EQ(::write(peer, "xy", 2), 2);
  uint8_t buf[1];
  // The first read after a write waits first; the bytes are there, so no timeout.
  auto r = conn.Read(buf);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.n, 1u);
  r = conn.Read(buf);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.n, 1u);
  r = conn.Read(buf);
  EXPECT_EQ(r.err.Message(), "read unix @->" + path_ + ": i/o timeout");
  ::close(peer);
}

TEST_F(Listener, WriteTimesOutWhenTheDaemonDoesNotRead) {
  Listen(path_);
  auto [conn, err] = Dial(path_, Soon(milliseconds(50)));
  ASSERT_FALSE(err);
  int peer = Accept();
  // Far more than the socket buffers hold.
  std::vector<uint8_t> data(16 << 20, 0x5A);
  auto w = conn.Write(data);
  EXPECT_EQ(w.err.Message(), "write unix @->" + path_ + ": i/o timeout");
  EXPECT_GT(w.n, 0u);
  EXPECT_LT(w.n, data.size());
  ::close(peer);
}

void OnAlarm(int) {}

TEST_F(Listener, InterruptedWaitsAreResumed) {
  // A signal without SA_RESTART interrupts poll() over and over while the
  // answer is on its way; the read must still return it.
  struct sigaction sa {};
  sa.sa_handler = OnAlarm;
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGALRM, &sa, &old), 0);
  itimerval every_5ms{{0, 5000}, {0, 5000}};
  itimerval off{};

  Listen(path_);
  auto [conn, err] = Dial(path_, Soon());
  ASSERT_FALSE(err);
  int peer = Accept();
  const uint8_t ping[] = {'?'};
  ASSERT_FALSE(conn.Write(ping).err);
  std::thread answer([peer] {
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(::write(peer, "late", 4), 4);
  });
  ASSERT_EQ(::setitimer(ITIMER_REAL, &every_5ms, nullptr), 0);
  uint8_t buf[8];
  auto r = conn.Read(buf);
  ::setitimer(ITIMER_REAL, &off, nullptr);
  answer.join();
  ::sigaction(SIGALRM, &old, nullptr);
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(std::string(buf, buf + r.n), "late");
  ::close(peer);
}

TEST_F(Listener, AbstractPeerIsNamedWithAt) {
  const std::string name = "@chk-unixsock-test-" + std::to_string(::getpid());
  Listen(name);
  auto [conn, err] = Dial(name, Soon(milliseconds(20)));
  ASSERT_FALSE(err) << err.Message();
  int peer = Accept();
  EXPECT_EQ(conn.PeerName(), name);
  uint8_t buf[4];
  EXPECT_EQ(conn.Read(buf).err.Message(), "read unix @->" + name + ": i/o timeout");
  ::close(peer);
}

TEST_F(Listener, PeerIsNamedAsTheDaemonBoundIt) {
  Listen(path_);
  // Dialled through a symbolic link: the error names the daemon's own path.
  const std::string link = dir_ + "/link";
  ASSERT_EQ(::symlink(path_.c_str(), link.c_str()), 0);
  auto [conn, err] = Dial(link, Soon());
  ASSERT_FALSE(err);
  ::close(Accept());
  const uint8_t data[] = {1};
  EXPECT_EQ(conn.Write(data).err.Message(), "write unix @->" + path_ + ": write: broken pipe");
  ::unlink(link.c_str());
}

}  // namespace
}  // namespace unixsock
