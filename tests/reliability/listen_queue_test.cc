// A daemon that accepts nobody, its queue of pending connections full: the
// clients that no longer fit fail at once with "resource temporarily
// unavailable" (exit 125) instead of waiting, and those already queued get
// their answer once the daemon runs again.
//
// A Unix-domain listening socket queues backlog + 1 connections (the kernel
// refuses a new one only when the queue holds more than the backlog), where
// the backlog is what listen() asked for, cut to net.core.somaxconn.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "internal/unixsock/unixsock.h"
#include "tests/reliability/peer.h"
#include "tests/reliability/proc.h"
#include "tests/reliability/report.h"
#include "tests/reliability/stubd.h"

namespace reliability {
namespace {

constexpr char kAddress[] = "192.0.2.9";

int Somaxconn() {
  std::ifstream f("/proc/sys/net/core/somaxconn");
  int n = 0;
  return f >> n ? n : -1;
}

bool HasSocket(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    char target[64] = {};
    const std::string link = dir + "/" + e->d_name;
    if (::readlink(link.c_str(), target, sizeof(target) - 1) > 0 &&
        std::strncmp(target, "socket:", 7) == 0) {
      found = true;
    }
  }
  ::closedir(d);
  return found;
}

// Waits until the command holds its socket and sleeps: it has connected, written
// and waits for the answer (nothing else in it sleeps).
bool WaitQueued(const Child& chk) {
  const auto until = std::chrono::steady_clock::now() + kWatchdog;
  while (std::chrono::steady_clock::now() < until) {
    if (HasSocket(chk.pid()) && ProcessState(chk.pid()) == 'S') return true;
    ::usleep(1000);
  }
  return false;
}

// A non-blocking connect: 0, or the errno.
int ConnectOnce(const std::string& path, int* fd_out) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  sockaddr_un addr;
  const unsigned len = unixsock::MakeAddress(path, &addr);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), static_cast<socklen_t>(len)) != 0) {
    const int e = errno;
    ::close(fd);
    return e;
  }
  *fd_out = fd;
  return 0;
}

std::string Refused(const std::string& path) {
  return "Can't dial '" + path + "': dial unix " + path +
         ": connect: resource temporarily unavailable";
}

// The extra clients, all at once: each fails at once, never waits for the
// bound. Started together, they keep short the time that the commands already
// queued spend waiting on their own bound.
void ExpectExtraClientsRefused(const std::string& path, int count) {
  std::vector<std::unique_ptr<Child>> extra;
  for (int i = 0; i < count; ++i) {
    extra.push_back(std::make_unique<Child>(Chk({"-s", path, kAddress})));
  }
  long slowest_ms = 0;
  for (const auto& c : extra) {
    const Outcome o = c->Wait();
    ASSERT_FALSE(o.hung);
    ASSERT_TRUE(o.exited) << o.Describe();
    EXPECT_EQ(o.status, 125);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(FailureMessage(o.err), Refused(path)) << o.err;
    slowest_ms = std::max(slowest_ms, static_cast<long>(o.elapsed.count()));
  }
  std::printf("listen queue full: %d extra clients refused, the slowest in %ld ms\n", count,
              slowest_ms);
}

// Plain sockets connected until the queue refuses one: the descriptors, and
// the errno of the refusal.
std::vector<int> FillQueue(const std::string& path, int at_most, int* err) {
  std::vector<int> fds;
  for (;;) {
    int fd = -1;
    *err = ConnectOnce(path, &fd);
    if (*err != 0) break;
    fds.push_back(fd);
    if (static_cast<int>(fds.size()) > at_most) break;  // the queue does not fill
  }
  return fds;
}

void CloseAll(std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
  fds.clear();
}

// Connections that the daemon has logged as ended without a request.
std::size_t EmptyConnectionsLogged(const StubdProcess& stub) {
  const std::string log = stub.Log();
  const std::string line = "chk-stubd: client closed before a whole request\n";
  std::size_t n = 0;
  for (std::size_t at = 0; (at = log.find(line, at)) != std::string::npos; at += line.size()) ++n;
  return n;
}

// The stub daemon, stopped, with its queue (listen(SOMAXCONN)) full. The
// queued commands' bound of 10 seconds runs from their start, so they are
// started last, after every slow step: the extra clients are refused first
// with the queue full of plain sockets; the daemon then drains them and is
// stopped again, a few commands queue at the head and plain sockets fill the
// rest, and the daemon is continued at once.
TEST(ListenQueueTest, StoppedStubDaemonRefusesWhatNoLongerFits) {
  const int backlog = std::min(SOMAXCONN, Somaxconn());
  ASSERT_GT(backlog, 0);
  rlimit nofile{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &nofile), 0);
  const rlim_t need = static_cast<rlim_t>(backlog) + 256;
  if (nofile.rlim_cur < need) {
    if (nofile.rlim_max < need) {
      GTEST_SKIP() << "needs " << need << " descriptors to fill a backlog of " << backlog
                   << "; the limit is " << nofile.rlim_max;
    }
    nofile.rlim_cur = need;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &nofile), 0);
  }

  TempDir dir;
  const std::string path = dir.File("stub.sock");
  StubdProcess stub(path, {"-v", std::string(kAddress) + "=DENY"});
  ASSERT_EQ(::kill(stub.pid(), SIGSTOP), 0);
  ASSERT_TRUE(WaitState(stub.pid(), 'T'));

  int err = 0;
  std::vector<int> fillers = FillQueue(path, backlog + 1, &err);
  EXPECT_EQ(err, EAGAIN) << std::strerror(err);
  ASSERT_EQ(static_cast<int>(fillers.size()), backlog + 1)
      << "a backlog of " << backlog << " queues backlog + 1 connections";
  ExpectExtraClientsRefused(path, 8);

  // The daemon takes the plain sockets (each ends without a request and is
  // logged), then stops again with its queue empty.
  CloseAll(fillers);
  ASSERT_EQ(::kill(stub.pid(), SIGCONT), 0);
  const auto until = std::chrono::steady_clock::now() + kWatchdog;
  while (EmptyConnectionsLogged(stub) < static_cast<std::size_t>(backlog) + 1) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the daemon did not drain its queue";
    ::usleep(2000);
  }
  ASSERT_EQ(::kill(stub.pid(), SIGSTOP), 0);
  ASSERT_TRUE(WaitState(stub.pid(), 'T'));

  constexpr int kQueuedCommands = 4;
  const auto commands_started = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<Child>> queued;
  for (int i = 0; i < kQueuedCommands; ++i) {
    queued.push_back(std::make_unique<Child>(Chk({"-s", path, kAddress})));
  }
  for (const auto& c : queued) ASSERT_TRUE(WaitQueued(*c));
  fillers = FillQueue(path, backlog + 1, &err);
  EXPECT_EQ(err, EAGAIN) << std::strerror(err);
  EXPECT_EQ(static_cast<int>(fillers.size()) + kQueuedCommands, backlog + 1)
      << "a backlog of " << backlog << " queues backlog + 1 connections";
  std::printf("listen queue: backlog %d, %d connections queued\n", backlog,
              static_cast<int>(fillers.size()) + kQueuedCommands);
  for (const auto& c : queued) EXPECT_TRUE(c->Running());

  // The plain sockets go; the daemon runs again and answers the queued
  // commands, which are at the head of its queue.
  CloseAll(fillers);
  ASSERT_EQ(::kill(stub.pid(), SIGCONT), 0);
  for (const auto& c : queued) {
    const Outcome o = c->Wait();
    ASSERT_TRUE(o.exited) << o.Describe();
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "DENY\n");
    EXPECT_EQ(o.err, "");
  }
  std::printf("listen queue: the queued commands answered %lld ms after the first started\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - commands_started)
                                         .count()));
  const Outcome end = stub.Stop();
  EXPECT_TRUE(end.exited && end.status == 0) << "daemon: " << end.Describe();
  EXPECT_EQ(end.err.find("Sanitizer"), std::string::npos) << end.err;
}

// The same with a listening socket of our own whose backlog is 1: two commands
// fit, the rest are refused; no plain sockets involved.
TEST(ListenQueueTest, SmallBacklogQueuesBacklogPlusOne) {
  TempDir dir;
  const std::string path = dir.File("small.sock");
  const int listen_fd = ListenUnix(path, 1);
  ASSERT_GE(listen_fd, 0);
  std::vector<std::unique_ptr<Child>> queued;
  for (int i = 0; i < 2; ++i) {
    queued.push_back(std::make_unique<Child>(Chk({"-s", path, kAddress})));
  }
  for (const auto& c : queued) ASSERT_TRUE(WaitQueued(*c));
  ExpectExtraClientsRefused(path, 4);

  // Answer the queued ones: accept, read the request frame, send a verdict.
  PeerCtl ctl(listen_fd, -1, -1);
  const std::vector<uint8_t> answer = AnswerFrame(kAddress, 7);
  for (std::size_t i = 0; i < queued.size(); ++i) {
    const int fd = ctl.Accept();
    EXPECT_EQ(ctl.ReadFrame(fd).size(), 2u + 23u);  // ip of 9 bytes, six empty texts
    ctl.Send(fd, answer);
    ::close(fd);
  }
  for (const auto& c : queued) {
    const Outcome o = c->Wait();
    ASSERT_TRUE(o.exited) << o.Describe();
    EXPECT_EQ(o.status, 7);
    EXPECT_EQ(o.out, "CAPTCHA\n");
    EXPECT_EQ(o.err, "");
  }
  ::close(listen_fd);
}

}  // namespace
}  // namespace reliability
