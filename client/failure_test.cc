// The failure table (failure.h, chk/client.h) row by row under real
// conditions, through the C++ and the C interface alike: what the dial meets
// on the filesystem and in the kernel, a request too large, the write that
// waits for room (the daemon not reading yet) and what ends it, the read's
// deadline and cancellation; and the deadline of 0 and EINTR inside Wait.
//
// The write-wait cases need a request that fills the socket's send buffer; the
// largest request (64 KiB) fits the default one whole, so this program replaces
// socket() with one that gives the Unix-domain sockets made while
// g_small_send_buffer is set a send buffer of a few KiB. Nothing else changes.
#include "client/failure.h"

#include <chk/client.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "client/capi_testing.h"
#include "client/client.h"
#include "internal/testing/listen.h"
#include "internal/testing/stub_daemon.h"
#include "internal/testing/temp_dir.h"

namespace {
std::atomic<bool> g_small_send_buffer{false};
}  // namespace

extern "C" int socket(int domain, int type, int protocol) noexcept {
  const int fd = static_cast<int>(::syscall(SYS_socket, domain, type, protocol));
  if (fd >= 0 && domain == AF_UNIX && g_small_send_buffer.load()) {
    const int size = 4096;  // the kernel doubles it, and keeps a floor of its own
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  }
  return fd;
}

namespace client {
namespace {

using std::chrono::milliseconds;
using testing_util::StubDaemon;
using testing_util::StubScript;

constexpr milliseconds kLoaded{5000};  // what a busy machine may add to a deadline

// The biggest request a frame takes: 65519 bytes of address encode to 65535.
msg::Request BigRequest() {
  msg::Request r;
  r.Ip = std::string(65519, '1');
  return r;
}

msg::Request SmallRequest() {
  msg::Request r;
  r.Ip = "1.2.3.4";
  return r;
}

// The C interface's view of one exchange's failure, by names.
struct CFailure {
  int outcome = 0;
  std::string step, kind;
  int errnum = 0;
  std::string text;
};

CFailure RunC(const std::string& path, const msg::Request& req, int64_t timeout_ms) {
  auto r = capi_testing::NewRequest();
  chk_request_set_ip(r.get(), req.Ip.data(), req.Ip.size());
  auto x = capi_testing::NewExchange();
  CFailure f;
  f.outcome = chk_exchange_run(x.get(), path.data(), path.size(), r.get(), timeout_ms);
  int step = -1, kind = -1;
  EXPECT_EQ(chk_exchange_failure(x.get(), &step, &kind, &f.errnum), CHK_OK);
  f.step = capi_testing::Str(chk_step_name(step));
  f.kind = capi_testing::Str(chk_kind_name(kind));
  f.text = capi_testing::Str(chk_exchange_error(x.get()));
  return f;
}

// One row, checked through both interfaces.
void ExpectRow(const std::string& path, const msg::Request& req, std::string_view step,
               std::string_view kind, int errnum, const std::string& text) {
  {
    SCOPED_TRACE("C++");
    Result r = Ask(path, req, milliseconds(300));
    EXPECT_EQ(r.outcome, Outcome::kFailed);
    EXPECT_EQ(StepName(r.failure.step), step);
    EXPECT_EQ(KindName(r.failure.kind), kind);
    EXPECT_EQ(r.failure.errnum, errnum);
    EXPECT_EQ(r.err.Message(), text);
  }
  {
    SCOPED_TRACE("C");
    const CFailure f = RunC(path, req, 300);
    EXPECT_EQ(f.outcome, CHK_FAILED);
    EXPECT_EQ(f.step, step);
    EXPECT_EQ(f.kind, kind);
    EXPECT_EQ(f.errnum, errnum);
    EXPECT_EQ(f.text, text);
  }
}

std::string DialText(const std::string& path, const std::string& tail) {
  return "Can't dial '" + path + "': dial unix " + path + ": " + tail;
}

TEST(FailureTable, NamesAreTheCInterfaces) {
  for (int i = -1; i <= 20; ++i) {
    SCOPED_TRACE(i);
    const bool step = i >= 0 && i <= CHK_STEP_CANCEL;
    const bool kind = i >= 0 && i <= CHK_KIND_OTHER;
    EXPECT_EQ(capi_testing::Str(chk_step_name(i)),
              step ? StepName(static_cast<Step>(i)) : std::string_view());
    EXPECT_EQ(capi_testing::Str(chk_kind_name(i)),
              kind ? KindName(static_cast<Kind>(i)) : std::string_view());
    EXPECT_NE(chk_step_name(i).ptr, nullptr);
  }
  EXPECT_EQ(capi_testing::Str(chk_kind_name(CHK_KIND_CLOSED_EARLY)), "closed_early");
  EXPECT_EQ(chk_client_version(), CHK_CLIENT_VERSION);
  int step = 7;
  EXPECT_EQ(chk_exchange_failure(nullptr, &step, nullptr, nullptr), CHK_ENULL);
  auto x = capi_testing::NewExchange();
  EXPECT_EQ(chk_exchange_failure(x.get(), &step, nullptr, nullptr), CHK_ESTATE);
  EXPECT_EQ(step, 7);  // refused: nothing stored
}

// What the dial meets, each condition made for real in a fresh directory.
TEST(FailureTable, DialRows) {
  testing_util::TempDir dir;
  const std::string none = dir.File("none.sock");
  const std::string file = dir.File("file");
  ::close(::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
  const std::string under_file = file + "/x.sock";
  // A socket file that nobody listens on any more.
  const std::string dead = dir.File("dead.sock");
  ::close(testing_util::BindUnix(dead));
  // A datagram socket: a socket, but not a stream.
  const std::string dgram = dir.File("dgram.sock");
  const int dgram_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    dgram.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(dgram_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  }
  // A listener whose queue is full: backlog 0 queues one connection.
  const std::string full = dir.File("full.sock");
  const int listener = testing_util::ListenUnix(full, 0);
  ASSERT_GE(listener, 0);
  std::vector<int> queued;
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    full.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    const int e = errno;
    if (rc != 0) {
      ::close(fd);
      ASSERT_EQ(e, EAGAIN);
      break;
    }
    queued.push_back(fd);
    ASSERT_LT(queued.size(), 100u);
  }
  const std::string long_path = "/tmp/" + std::string(103, 'x');

  struct Case {
    const char* name;
    std::string path;
    std::string_view kind;
    int errnum;
    std::string tail;
  };
  const Case cases[] = {
      {"missing path", none, "no_socket", ENOENT, "connect: no such file or directory"},
      {"a file on the way", under_file, "no_socket", ENOTDIR, "connect: not a directory"},
      {"a socket file with no listener", dead, "refused", ECONNREFUSED,
       "connect: connection refused"},
      {"not a socket", file, "refused", ECONNREFUSED, "connect: connection refused"},
      {"the listen queue full", full, "busy", EAGAIN, "connect: resource temporarily unavailable"},
      {"a datagram socket", dgram, "other", EPROTOTYPE, "connect: protocol wrong type for socket"},
      {"an empty path", "", "invalid_path", 0, ""},
      {"a path of 108 bytes", long_path, "invalid_path", 0, "connect: invalid argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text =
        c.path.empty() ? "Can't dial '': dial unix : missing address" : DialText(c.path, c.tail);
    ExpectRow(c.path, SmallRequest(), "dial", c.kind, c.errnum, text);
  }
  for (int fd : queued) ::close(fd);
  ::close(listener);
  ::close(dgram_fd);
}

// The descriptor limit reached: the socket itself cannot be made.
TEST(FailureTable, DialAtTheDescriptorLimit) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GT(lowest, 2);
  ::close(lowest);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(lowest);  // every number from `lowest` on refused
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  Result r = Check("/nonexistent/chk.sock", "1.2.3.4");
  auto req = capi_testing::IpRequest("1.2.3.4");
  auto x = capi_testing::NewExchange();
  const int rc = chk_exchange_run(x.get(), "/nonexistent/chk.sock", 21, req.get(), 100);
  int step = -1, kind = -1, errnum = -1;
  chk_exchange_failure(x.get(), &step, &kind, &errnum);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);

  EXPECT_EQ(r.failure, (Failure{Step::kDial, Kind::kResources, EMFILE}));
  EXPECT_EQ(r.err.Message(), DialText("/nonexistent/chk.sock", "socket: too many open files"));
  EXPECT_EQ(rc, CHK_FAILED);
  EXPECT_EQ(step, CHK_STEP_DIAL);
  EXPECT_EQ(kind, CHK_KIND_RESOURCES);
  EXPECT_EQ(errnum, EMFILE);
}

// A directory that the caller may not search. Root may search any, so as root
// the dial runs in a child that has given up root first.
TEST(FailureTable, DialWithoutPermission) {
  testing_util::TempDir dir;
  const std::string sub = dir.File("closed");
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  const std::string path = sub + "/d.sock";
  const int listener = testing_util::ListenUnix(path, 8);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::chmod(sub.c_str(), 0), 0);
  const std::string text = DialText(path, "connect: permission denied");
  if (::geteuid() != 0) {
    ExpectRow(path, SmallRequest(), "dial", "permission", EACCES, text);
  } else {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(p[0]);
      int got[6] = {-1, -1, -1, -1, -1, -1};
      if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
        Result r = Check(path, "1.2.3.4", milliseconds(300));
        got[0] = static_cast<int>(r.failure.step);
        got[1] = static_cast<int>(r.failure.kind);
        got[2] = r.failure.errnum;
        auto req = capi_testing::IpRequest("1.2.3.4");
        auto x = capi_testing::NewExchange();
        chk_exchange_run(x.get(), path.data(), path.size(), req.get(), 300);
        chk_exchange_failure(x.get(), &got[3], &got[4], &got[5]);
        if (r.err.Message() != text) got[0] = -2;
      }
      (void)!::write(p[1], got, sizeof(got));
      ::_exit(0);
    }
    ::close(p[1]);
    int got[6] = {};
    ASSERT_EQ(::read(p[0], got, sizeof(got)), static_cast<ssize_t>(sizeof(got)));
    ::close(p[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(got[0], CHK_STEP_DIAL) << "-1: could not give up root; -2: another text";
    EXPECT_EQ(got[1], CHK_KIND_PERMISSION);
    EXPECT_EQ(got[2], EACCES);
    EXPECT_EQ(got[3], CHK_STEP_DIAL);
    EXPECT_EQ(got[4], CHK_KIND_PERMISSION);
    EXPECT_EQ(got[5], EACCES);
  }
  ::chmod(sub.c_str(), 0700);
  ::close(listener);
}

TEST(FailureTable, FrameTooLarge) {
  auto stub = StubDaemon::StartInTempDir({});
  msg::Request req;
  req.Ip = std::string(65520, 'a');
  Result r = Ask(stub->path(), req, milliseconds(300));
  EXPECT_EQ(r.failure, (Failure{Step::kFrame, Kind::kTooLarge, 0}));
  EXPECT_EQ(r.err.Message(),
            "Can't frame request: request of 65536 bytes exceeds the 65535-byte frame limit");
}

TEST(FailureTable, Canceled) {
  StubScript held;
  held.close_after = 0;
  held.end = StubScript::End::kHold;
  auto stub = StubDaemon::StartInTempDir(held);
  Exchange x;
  x.Start(stub->path(), SmallRequest(), Clock::now() + kLoaded);
  ASSERT_FALSE(x.done());
  EXPECT_EQ(x.failure(), Failure());  // in flight: not failed
  x.Cancel();
  EXPECT_EQ(x.failure(), (Failure{Step::kCancel, Kind::kCanceled, 0}));
  // Started again: the last failure is gone.
  x.Start(stub->path(), SmallRequest(), Clock::now() + kLoaded);
  EXPECT_EQ(x.failure(), Failure());
}

// ---- The write that waits ----------------------------------------------------

// A listener that accepts only when told: the daemon that does not read yet.
class WriteWait : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("slow.sock");
    listener_ = testing_util::ListenUnix(path_, 8);
    ASSERT_GE(listener_, 0);
    g_small_send_buffer = true;
  }
  void TearDown() override {
    g_small_send_buffer = false;
    if (peer_ >= 0) ::close(peer_);
    ::close(listener_);
  }
  // Accepts the exchange's connection.
  int Accept() {
    peer_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(peer_, 0);
    return peer_;
  }
  // Reads what is there (blocking until something is).
  std::size_t ReadSome() {
    char buf[16384];
    const ssize_t n = ::read(peer_, buf, sizeof(buf));
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }

  testing_util::TempDir dir_;
  std::string path_;
  int listener_ = -1;
  int peer_ = -1;
};

// The whole request goes out as the daemon makes room; then the answer.
TEST_F(WriteWait, CppWaitsForRoomThenReads) {
  Exchange x;
  x.Start(path_, BigRequest(), Clock::now() + kLoaded);
  ASSERT_EQ(x.want(), Want::kWrite) << x.err().Message();
  Accept();
  std::thread daemon([&] {
    std::size_t got = 0;
    while (got < 2 + 65535) got += ReadSome();
    const uint8_t answer[] = {0x00, 0x07, 0x0a, 0x01, 'a', 0x10, 0x00, 0x18, 0x02};
    (void)!::write(peer_, answer, sizeof(answer));
  });
  int writes = 0;
  while (!x.done()) {
    if (x.want() == Want::kWrite) ++writes;
    pollfd p{x.fd(), static_cast<short>(x.want()), 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    x.Advance();
  }
  daemon.join();
  EXPECT_GT(writes, 0);
  ASSERT_EQ(x.outcome(), Outcome::kAnswered) << x.err().Message();
  EXPECT_EQ(x.response().Action, msg::Response_Action::DENY);
}

TEST_F(WriteWait, CWantsWriteThenReads) {
  auto req = capi_testing::IpRequest(std::string(65519, '1'));
  auto x = capi_testing::NewExchange();
  int rc = chk_exchange_start(x.get(), path_.data(), path_.size(), req.get(), 10000);
  ASSERT_EQ(rc, CHK_PENDING);
  ASSERT_EQ(chk_exchange_events(x.get()), CHK_WANT_WRITE);
  Accept();
  std::thread daemon([&] {
    std::size_t got = 0;
    while (got < 2 + 65535) got += ReadSome();
    const uint8_t answer[] = {0x00, 0x07, 0x0a, 0x01, 'a', 0x10, 0x00, 0x18, 0x07};
    (void)!::write(peer_, answer, sizeof(answer));
  });
  bool saw_read = false;
  while (rc == CHK_PENDING) {
    saw_read = saw_read || chk_exchange_events(x.get()) == CHK_WANT_READ;
    pollfd p{chk_exchange_fd(x.get()), static_cast<short>(chk_exchange_events(x.get())), 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    rc = chk_exchange_advance(x.get());
  }
  daemon.join();
  EXPECT_TRUE(saw_read);
  ASSERT_EQ(rc, CHK_ANSWERED) << capi_testing::Str(chk_exchange_error(x.get()));
  EXPECT_EQ(chk_response_action(chk_exchange_response(x.get())), 7);
}

// The daemon never reads: the deadline passes while writing, never early.
TEST_F(WriteWait, TimesOutWhileWriting) {
  const std::string text = "Can't write to socket: write unix @->" + path_ + ": i/o timeout";
  const auto start = Clock::now();
  Result r = Ask(path_, BigRequest(), milliseconds(300));
  const auto took = Clock::now() - start;
  EXPECT_EQ(r.failure, (Failure{Step::kWrite, Kind::kTimeout, 0}));
  EXPECT_EQ(r.err.Message(), text);
  EXPECT_GE(took, milliseconds(300));
  EXPECT_LT(took, milliseconds(300) + kLoaded);
  const CFailure f = RunC(path_, BigRequest(), 300);
  EXPECT_EQ(f.step, "write");
  EXPECT_EQ(f.kind, "timeout");
  EXPECT_EQ(f.text, text);
}

// The daemon stops reading (shuts its receiving end) with the request half
// sent: the rest cannot be written.
TEST_F(WriteWait, DaemonStopsReading) {
  Exchange x;
  x.Start(path_, BigRequest(), Clock::now() + kLoaded);
  ASSERT_EQ(x.want(), Want::kWrite);
  Accept();
  ASSERT_EQ(::shutdown(peer_, SHUT_RD), 0);
  ReadSome();  // room again: the exchange is woken to write
  EXPECT_EQ(x.Wait(), Outcome::kFailed);
  EXPECT_EQ(x.failure(), (Failure{Step::kWrite, Kind::kClosedEarly, EPIPE}));
  EXPECT_EQ(x.err().Message(),
            "Can't write to socket: write unix @->" + path_ + ": write: broken pipe");
}

// The daemon closes with the request half read: a Unix-domain socket then
// refuses the rest as a broken pipe (and keeps the reset for a read).
TEST_F(WriteWait, DaemonClosesUnread) {
  Exchange x;
  x.Start(path_, BigRequest(), Clock::now() + kLoaded);
  ASSERT_EQ(x.want(), Want::kWrite);
  Accept();
  ::close(peer_);
  peer_ = -1;
  EXPECT_EQ(x.Wait(), Outcome::kFailed);
  EXPECT_EQ(x.failure().step, Step::kWrite) << x.err().Message();
  EXPECT_EQ(x.failure(), (Failure{Step::kWrite, Kind::kClosedEarly, EPIPE}));
}

// ---- Deadlines ---------------------------------------------------------------

// A deadline of 0 ms (or one already passed) never waits: the read that finds
// nothing fails at once, in both interfaces.
TEST(Deadline, ZeroFailsTheFirstWait) {
  StubScript held;
  held.close_after = 0;
  held.end = StubScript::End::kHold;
  auto stub = StubDaemon::StartInTempDir(held);
  const std::string text = "Can't read answer: read unix @->" + stub->path() + ": i/o timeout";
  Result r = Check(stub->path(), "1.2.3.4", std::chrono::nanoseconds(0));
  EXPECT_EQ(r.failure, (Failure{Step::kRead, Kind::kTimeout, 0}));
  EXPECT_EQ(r.err.Message(), text);
  const CFailure f = RunC(stub->path(), SmallRequest(), 0);
  EXPECT_EQ(f.kind, "timeout");
  EXPECT_EQ(f.text, text);
  Exchange x;
  x.Start(stub->path(), SmallRequest(), Clock::now() - std::chrono::hours(1));
  EXPECT_EQ(x.Wait(), Outcome::kFailed);
  EXPECT_EQ(x.failure(), (Failure{Step::kRead, Kind::kTimeout, 0}));
}

std::atomic<int> g_signals{0};
void CountSignal(int) { ++g_signals; }

// Signals that interrupt Wait's poll (a handler without SA_RESTART), sent to
// the waiting thread over and over: the exchange still ends as it would
// without them, and a timeout still comes no earlier than the deadline.
TEST(Deadline, EintrInsideWait) {
  struct sigaction sa {};
  sa.sa_handler = CountSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: poll fails with EINTR
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);

  StubScript held;
  held.close_after = 0;
  held.end = StubScript::End::kHold;
  StubScript slow;  // the answer a byte every 20 ms
  slow.chunk = 1;
  slow.delay = milliseconds(20);
  struct Case {
    const char* name;
    StubScript script;
    milliseconds timeout;
    Outcome outcome;
  };
  const Case cases[] = {
      {"answered slowly", slow, milliseconds(20000), Outcome::kAnswered},
      {"never answered", held, milliseconds(400), Outcome::kFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stub = StubDaemon::StartInTempDir(c.script);
    std::atomic<bool> waiting{false};
    std::atomic<bool> done{false};
    Outcome outcome = Outcome::kPending;
    Failure failure;
    Clock::time_point started, ended;
    const int signals_before = g_signals.load();
    std::thread waiter([&] {
      Exchange x;
      started = Clock::now();
      x.Start(stub->path(), SmallRequest(), started + c.timeout);
      waiting = true;
      outcome = x.Wait();
      ended = Clock::now();
      failure = x.failure();
      done = true;
    });
    while (!waiting) std::this_thread::yield();
    const pthread_t target = waiter.native_handle();
    while (!done) {
      ::pthread_kill(target, SIGUSR1);
      std::this_thread::sleep_for(milliseconds(1));
    }
    waiter.join();
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_GT(g_signals.load(), signals_before + 5);
    if (c.outcome == Outcome::kFailed) {
      EXPECT_EQ(failure, (Failure{Step::kRead, Kind::kTimeout, 0}));
      EXPECT_GE(ended - started, c.timeout);
      EXPECT_LT(ended - started, c.timeout + kLoaded);
    }
  }
  ASSERT_EQ(::sigaction(SIGUSR1, &old, nullptr), 0);
}

}  // namespace
}  // namespace client
