#include "internal/unixsock/unixsock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

#include "internal/testing/listen.h"
#include "internal/testing/temp_dir.h"

namespace unixsock {
namespace {

using namespace std::string_literals;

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
  // A connection to `path` that must succeed.
  int MustConnect(const std::string& path) {
    auto [fd, err, errnum] = Connect(path);
    EXPECT_FALSE(err) << err.Message();
    return fd;
  }

  testing_util::TempDir tmp_;
  std::string dir_ = tmp_.path();
  std::string path_ = tmp_.File("s.sock");
  int fd_ = -1;
};

TEST(MakeAddress, Lengths) {
  constexpr std::size_t kBase = offsetof(sockaddr_un, sun_path);
  struct Case {
    const char* name;
    std::string path;
    unsigned want;  // 0: refused
  };
  const Case cases[] = {
      {"filesystem path: its bytes and a terminating zero", "/a", kBase + 3},
      {"abstract: no terminating zero", "@a", kBase + 2},
      {"abstract written with its zero byte", "\0a"s, kBase + 2},
      {"filesystem path of 107 bytes", std::string(107, 'x'), kBase + 108},
      {"filesystem path of 108 bytes", std::string(108, 'x'), 0},
      {"abstract of 108 bytes", "@" + std::string(107, 'x'), kBase + 108},
      {"abstract of 109 bytes", "@" + std::string(108, 'x'), 0},
      {"zero byte inside a filesystem path", "d/a.sock\0evil"s, 0},
      {"zero byte ending a filesystem path", "d/a.sock\0"s, 0},
      {"zero bytes inside an abstract name", "@a\0b\0"s, kBase + 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sockaddr_un addr;
    const unsigned len = MakeAddress(c.path, &addr);
    EXPECT_EQ(len, c.want);
    EXPECT_EQ(addr.sun_family, AF_UNIX);
    if (len == 0) continue;
    const bool abstract = c.path[0] == '@' || c.path[0] == '\0';
    EXPECT_EQ(addr.sun_path[0], abstract ? '\0' : c.path[0]);
    EXPECT_EQ(std::memcmp(addr.sun_path + 1, c.path.data() + 1, c.path.size() - 1), 0);
  }
}

TEST_F(Listener, ConnectErrors) {
  // Something listens at path_, so a path that only begins with it must not
  // reach it.
  Listen(path_);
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
      {"zero byte inside", path_ + "\0evil"s,
       "dial unix " + path_ + "\0evil: connect: invalid argument"s},
      {"zero byte at the end", path_ + '\0',
       "dial unix " + path_ + "\0: connect: invalid argument"s},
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
    auto [fd, err, errnum] = Connect(c.path);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(err.Message(), c.want);
    if (fd >= 0) ::close(fd);
  }
  ::unlink(file.c_str());
}

TEST_F(Listener, AbstractNamesKeepTheirZeroBytes) {
  const std::string name = "@chk-unixsock-test-" + std::to_string(::getpid()) + "\0x"s;
  Listen(name);
  const int fd = MustConnect(name);
  EXPECT_EQ(PeerName(fd, "?"), name);
  ::close(fd);
  // The name without what follows its zero byte is another name.
  const std::string cut = name.substr(0, name.find('\0'));
  auto [other, err, errnum] = Connect(cut);
  EXPECT_EQ(err.Message(), "dial unix " + cut + ": connect: connection refused");
}

TEST_F(Listener, PermissionDenied) {
  if (::geteuid() == 0) GTEST_SKIP() << "root bypasses file permissions";
  Listen(path_);
  ASSERT_EQ(::chmod(path_.c_str(), 0), 0);
  auto [fd, err, errnum] = Connect(path_);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(err.Message(), "dial unix " + path_ + ": connect: permission denied");
}

TEST_F(Listener, FullQueueFailsAtOnce) {
  Listen(path_, /*backlog=*/0);
  const int first = MustConnect(path_);
  // The queue holds one unaccepted connection; a blocking connect would wait here.
  auto [second, err, errnum] = Connect(path_);
  EXPECT_EQ(second, -1);
  EXPECT_EQ(err.Message(), "dial unix " + path_ + ": connect: resource temporarily unavailable");
  ::close(first);
}

// Connect in a child whose descriptors 0 to 2 are closed, with the descriptor
// limit at `limit` when set; what it reports back: the error text, or "ok" for
// a socket above 2 that is non-blocking and close-on-exec.
std::string ConnectWithStandardStreamsClosed(const std::string& path, std::optional<rlim_t> limit) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return "pipe2";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork";
  if (pid == 0) {
    ::close(report[0]);
    ::close(0);
    ::close(1);
    ::close(2);
    if (limit) {
      rlimit rl{};
      if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(2);
      rl.rlim_cur = *limit;
      if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(2);
    }
    auto [fd, err, errnum] = Connect(path);
    std::string got(err.Message());
    if (!err) {
      const bool flags =
          (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0 && (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
      got = fd > 2 && flags ? "ok" : "fd " + std::to_string(fd) + (flags ? "" : " without flags");
    }
    const bool written =
        ::write(report[1], got.data(), got.size()) == static_cast<ssize_t>(got.size());
    _exit(written ? 0 : 3);
  }
  ::close(report[1]);
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = ::read(report[0], buf, sizeof(buf))) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(report[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "child status " + std::to_string(status);
  }
  return got;
}

TEST_F(Listener, SocketNeverTakesAStandardStream) {
  Listen(path_);
  struct Case {
    const char* name;
    std::optional<rlim_t> limit;
    std::string want;
  };
  const Case cases[] = {
      {"moved above 2", std::nullopt, "ok"},
      // No number from 3 up is left: the descriptor limit's text, not fcntl's EINVAL.
      {"descriptor limit of 3", 3, "dial unix " + path_ + ": socket: too many open files"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ConnectWithStandardStreamsClosed(path_, c.limit), c.want);
  }
}

TEST_F(Listener, AbstractPeerIsNamedWithAt) {
  const std::string name = "@chk-unixsock-test-" + std::to_string(::getpid());
  Listen(name);
  const int fd = MustConnect(name);
  EXPECT_EQ(PeerName(fd, "dialled"), name);
  EXPECT_EQ(OpError(fd, "dialled", "read", "i/o timeout").Message(),
            "read unix @->" + name + ": i/o timeout");
  ::close(fd);
}

TEST_F(Listener, PeerIsNamedAsTheDaemonBoundIt) {
  Listen(path_);
  // Dialled through a symbolic link: the error names the daemon's own path,
  // also once the daemon has closed its end.
  const std::string link = dir_ + "/link";
  ASSERT_EQ(::symlink(path_.c_str(), link.c_str()), 0);
  const int fd = MustConnect(link);
  ::close(Accept());
  EXPECT_EQ(OpError(fd, link, "write", "write: broken pipe").Message(),
            "write unix @->" + path_ + ": write: broken pipe");
  ::close(fd);
  ::unlink(link.c_str());
}

TEST(PeerName, WithoutAPeerIsThePathGiven) {
  const int fd = NewSocket();
  ASSERT_GT(fd, 2);
  EXPECT_EQ(PeerName(fd, "/run/given.sock"), "/run/given.sock");
  ::close(fd);
  EXPECT_EQ(PeerName(-1, "/run/given.sock"), "/run/given.sock");
}

}  // namespace
}  // namespace unixsock
