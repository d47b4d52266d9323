// The command against a daemon that misbehaves, and with standard streams that
// fail: each ends with the exit status and texts its table gives, never by a
// signal, and never waits past the watchdog.
//
// The peers are forked processes (tests/reliability/peer.h); this program runs
// no thread of its own, so forking is safe.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/reliability/peer.h"
#include "tests/reliability/proc.h"
#include "tests/reliability/report.h"

namespace reliability {
namespace {

constexpr char kAddress[] = "192.0.2.7";
constexpr int32_t kDeny = 2;

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Checks one run against an exit status, a standard output and either an empty
// standard error (want_msg empty) or one failure report with that message.
void ExpectOutcome(const Outcome& o, int want_status, const std::string& want_out,
                   const std::string& want_msg) {
  ASSERT_FALSE(o.hung) << "the command hung";
  ASSERT_TRUE(o.exited) << o.Describe();
  EXPECT_EQ(o.status, want_status);
  EXPECT_EQ(o.out, want_out);
  if (want_msg.empty()) {
    EXPECT_EQ(o.err, "");
  } else {
    const auto msg = FailureMessage(o.err);
    ASSERT_TRUE(msg) << "not one failure report: " << o.err;
    EXPECT_EQ(*msg, want_msg);
  }
}

void Close(int fd) { ::close(fd); }

// ---- Daemons that misbehave on the connection ----------------------------------

struct PeerCase {
  const char* name;
  std::function<void(PeerCtl&)> script;
  int want_status;
  std::string want_out;
  std::string want_msg;  // "{path}" stands for the socket path; empty: no report
};

const std::string kReset = "Can't read answer: read unix @->{path}: read: connection reset by peer";

TEST(FaultTest, DaemonThatMisbehavesOnTheConnection) {
  const std::vector<uint8_t> answer = AnswerFrame(kAddress, kDeny);
  const PeerCase cases[] = {
      {"closes after reading the request, without a word",
       [](PeerCtl& c) {
         const int fd = c.Accept();
         c.ReadFrame(fd);
         Close(fd);
       },
       4, "", ""},
      // A Unix-domain socket closed with unread data resets its peer.
      {"resets after reading the length field only",
       [](PeerCtl& c) {
         const int fd = c.Accept();
         c.ReadN(fd, 2);
         Close(fd);
       },
       125, "", kReset},
      {"resets without reading the request",
       [](PeerCtl& c) {
         const int fd = c.Accept();
         c.WaitReadable(fd);
         Close(fd);
       },
       125, "", kReset},
      // The answer sits in the command's receive queue before the reset, and
      // the frame is whole: it is taken.
      {"answers in full, then resets",
       [&](PeerCtl& c) {
         const int fd = c.Accept();
         c.WaitReadable(fd);
         c.Send(fd, answer);
         Close(fd);
       },
       kDeny, "DENY\n", ""},
      {"answers in part, then resets",
       [&](PeerCtl& c) {
         const int fd = c.Accept();
         c.WaitReadable(fd);
         c.Send(fd, std::vector<uint8_t>(answer.begin(), answer.begin() + 5));
         Close(fd);
       },
       125, "", kReset},
      {"half a length field, then closes",
       [](PeerCtl& c) {
         const int fd = c.Accept();
         c.ReadFrame(fd);
         c.Send(fd, {0x00});
         Close(fd);
       },
       4, "", ""},
      {"half a length field, then resets",
       [](PeerCtl& c) {
         const int fd = c.Accept();
         c.WaitReadable(fd);
         c.Send(fd, {0x00});
         Close(fd);
       },
       125, "", kReset},
      {"answers in one-byte writes and keeps the connection open",
       [&](PeerCtl& c) {
         const int fd = c.Accept();
         c.ReadFrame(fd);
         for (uint8_t b : answer) {
           c.Send(fd, {b});
           std::this_thread::sleep_for(std::chrono::milliseconds(1));
         }
         c.WaitClientClosed(fd);
       },
       kDeny, "DENY\n", ""},
  };
  TempDir dir;
  for (const PeerCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string path = dir.File("peer.sock");
    Peer peer(path, tc.script);
    const Outcome o = RunChild(Chk({"-s", path, kAddress}));
    ExpectOutcome(o, tc.want_status, tc.want_out, Replace(tc.want_msg, "{path}", path));
    EXPECT_EQ(peer.Wait(), 0) << "the peer's script did not run through";
  }
}

// A daemon that takes the request and then neither answers nor closes: the
// command gives up at its bound of 10 seconds on the whole exchange, well
// before the watchdog, with the read step's report.
TEST(FaultTest, DaemonThatNeverAnswersMeetsTheBound) {
  TempDir dir;
  const std::string path = dir.File("peer.sock");
  Peer peer(path, [](PeerCtl& c) {
    const int fd = c.Accept();
    c.ReadFrame(fd);
    c.WaitClientClosed(fd);
  });
  const Outcome o = RunChild(Chk({"-s", path, kAddress}));
  ExpectOutcome(o, 125, "", "Can't read answer: read unix @->" + path + ": i/o timeout");
  // Never early: the time counted here starts before the command's own clock.
  EXPECT_GE(o.elapsed, std::chrono::seconds(10));
  std::printf("never answered: the command gave up after %lld ms\n",
              static_cast<long long>(o.elapsed.count()));
  EXPECT_EQ(peer.Wait(), 0);
}

// ---- Stopped and continued --------------------------------------------------------

TEST(FaultTest, DaemonStoppedMidAnswerAndContinued) {
  const std::vector<uint8_t> answer = AnswerFrame(kAddress, kDeny);
  TempDir dir;
  const std::string path = dir.File("peer.sock");
  Peer peer(path, [&](PeerCtl& c) {
    const int fd = c.Accept();
    c.ReadFrame(fd);
    c.Send(fd, std::vector<uint8_t>(answer.begin(), answer.begin() + 7));
    c.WaitAllTaken(fd);
    c.Mark('h');
    c.WaitGo();
    c.Send(fd, std::vector<uint8_t>(answer.begin() + 7, answer.end()));
    c.WaitClientClosed(fd);
  });
  Child chk(Chk({"-s", path, kAddress}));
  ASSERT_TRUE(peer.WaitMark('h'));
  ASSERT_EQ(::kill(peer.pid(), SIGSTOP), 0);
  ASSERT_TRUE(WaitState(peer.pid(), 'T'));
  peer.Go();  // taken only once the daemon runs again
  // Half an answer taken and a stopped daemon: the command waits. Once it has
  // read the half answer, the only sleep left to it is the wait for the rest; a
  // command that gave up on half an answer would end instead.
  ASSERT_TRUE(WaitState(chk.pid(), 'S'));
  EXPECT_FALSE(chk.WaitEnded(std::chrono::milliseconds(0)));
  ASSERT_EQ(::kill(peer.pid(), SIGCONT), 0);
  ExpectOutcome(chk.Wait(), kDeny, "DENY\n", "");
  EXPECT_EQ(peer.Wait(), 0);
}

// The command stopped and continued while it waits for the answer; the answer
// arrives while it is stopped, or after several stops.
TEST(FaultTest, CommandStoppedAndContinuedWhileItWaits) {
  const std::vector<uint8_t> answer = AnswerFrame(kAddress, kDeny);
  for (const int stops : {1, 5}) {
    SCOPED_TRACE("stops: " + std::to_string(stops));
    TempDir dir;
    const std::string path = dir.File("peer.sock");
    Peer peer(path, [&](PeerCtl& c) {
      const int fd = c.Accept();
      c.ReadFrame(fd);
      c.Mark('r');
      c.WaitGo();
      c.Send(fd, answer);
      c.Mark('s');
      c.WaitClientClosed(fd);
    });
    Child chk(Chk({"-s", path, kAddress}));
    ASSERT_TRUE(peer.WaitMark('r'));
    for (int i = 0; i < stops; ++i) {
      ASSERT_EQ(::kill(chk.pid(), SIGSTOP), 0);
      ASSERT_TRUE(WaitState(chk.pid(), 'T'));
      if (i + 1 == stops) {
        peer.Go();
        // The answer is in its receive queue now, and it stays stopped.
        ASSERT_TRUE(peer.WaitMark('s'));
        EXPECT_EQ(ProcessState(chk.pid()), 'T');
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ASSERT_EQ(::kill(chk.pid(), SIGCONT), 0);
    }
    ExpectOutcome(chk.Wait(), kDeny, "DENY\n", "");
    EXPECT_EQ(peer.Wait(), 0);
  }
}

// ---- The daemon closes before the request is written -------------------------------

#if defined(__x86_64__)
// Runs the command under ptrace up to the return from its connect call, lets
// `at_connected` act, then lets the command go on untraced. False (with a note
// in *why) when tracing is not possible here.
bool RunStoppedAfterConnect(Child& chk, const std::function<void()>& at_connected,
                            std::string* why) {
  const pid_t pid = chk.pid();
  int st = 0;
  if (::waitpid(pid, &st, 0) != pid || !WIFSTOPPED(st)) {
    *why = "the traced child did not stop at exec";
    return false;
  }
  if (::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0) {
    *why = "PTRACE_SETOPTIONS failed";
    return false;
  }
  bool in_call = false;
  int deliver = 0;
  for (;;) {
    if (::ptrace(PTRACE_SYSCALL, pid, nullptr,
                 reinterpret_cast<void*>(static_cast<long>(deliver))) != 0) {
      *why = "PTRACE_SYSCALL failed";
      return false;
    }
    deliver = 0;
    if (::waitpid(pid, &st, 0) != pid || !WIFSTOPPED(st)) {
      *why = "the command ended before it connected";
      return false;
    }
    if (WSTOPSIG(st) != (SIGTRAP | 0x80)) {
      deliver = WSTOPSIG(st);  // a signal for the command: hand it on
      continue;
    }
    in_call = !in_call;
    if (in_call) continue;
    user_regs_struct regs{};
    if (::ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0) {
      *why = "PTRACE_GETREGS failed";
      return false;
    }
    if (regs.orig_rax == SYS_connect) {
      if (static_cast<long long>(regs.rax) != 0) {
        *why = "connect failed: " + std::to_string(static_cast<long long>(regs.rax));
        return false;
      }
      break;
    }
  }
  at_connected();
  return ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr) == 0;
}
#endif

// Made deterministic by holding the command between its connect and its write
// while the daemon accepts and closes.
TEST(FaultTest, DaemonClosesBeforeTheRequestIsWritten) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the syscall stop is written for x86-64";
#else
  TempDir dir;
  const std::string path = dir.File("peer.sock");
  const int listen_fd = ListenUnix(path, 4);
  ASSERT_GE(listen_fd, 0);
  SpawnOptions o = Chk({"-s", path, kAddress});
  o.traced = true;
  Child chk(o);
  std::string why;
  const bool traced = RunStoppedAfterConnect(
      chk,
      [&] {
        const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(fd, 0);
        ::close(fd);
      },
      &why);
  ::close(listen_fd);
  if (!traced) GTEST_SKIP() << "cannot trace the command here: " << why;
  ExpectOutcome(chk.Wait(), 125, "",
                "Can't write to socket: write unix @->" + path + ": write: broken pipe");
#endif
}

// The same without holding the command: the close races the write. Every
// outcome must be one of the two that the order of events allows; the counts
// are printed.
TEST(FaultTest, DaemonClosesRightAfterAccepting) {
  constexpr int kRounds = 30;
  std::map<std::string, int> seen;
  TempDir dir;
  for (int i = 0; i < kRounds; ++i) {
    const std::string path = dir.File("peer.sock");
    Peer peer(path, [](PeerCtl& c) { Close(c.Accept()); });
    const Outcome o = RunChild(Chk({"-s", path, kAddress}));
    ASSERT_FALSE(o.hung);
    ASSERT_TRUE(o.exited) << o.Describe();
    EXPECT_EQ(o.out, "");
    const auto msg = FailureMessage(o.err);
    const std::string closed_first =
        "Can't write to socket: write unix @->" + path + ": write: broken pipe";
    const std::string written_first = Replace(kReset, "{path}", path);
    if (o.status == 125 && msg && *msg == closed_first) {
      ++seen["closed before the write: broken pipe"];
    } else if (o.status == 125 && msg && *msg == written_first) {
      ++seen["written before the close: reset"];
    } else {
      ADD_FAILURE() << "unexpected: " << o.Describe() << " stderr: " << o.err;
    }
    EXPECT_EQ(peer.Wait(), 0);
  }
  for (const auto& [what, n] : seen)
    std::printf("close races the write: %s: %d\n", what.c_str(), n);
}

// ---- Standard streams that fail ---------------------------------------------------------

struct StreamCase {
  const char* name;
  Stream out;
  Stream err;
  int32_t action;  // the daemon's verdict; -1000: no daemon (a failure report)
  int want_status;
  const char* want_msg = "";  // a captured standard error: its one report; "": nothing
};

TEST(FaultTest, StandardStreamsClosedOrFull) {
  constexpr int32_t kNoDaemon = -1000;
  // A verdict that cannot be written is a failure; a reader that has gone is not.
  const char* closed = "Can't write verdict: write: bad file descriptor";
  const char* full = "Can't write verdict: write: no space left on device";
  const StreamCase cases[] = {
      {"stdout closed, DENY", Stream::kClosed, Stream::kCapture, kDeny, 125, closed},
      {"stdout full, DENY", Stream::kDevFull, Stream::kCapture, kDeny, 125, full},
      {"stdout closed, unnamed 300", Stream::kClosed, Stream::kCapture, 300, 125, closed},
      {"stdout full, unnamed -1", Stream::kDevFull, Stream::kCapture, -1, 125, full},
      {"stdout and stderr closed, CAPTCHA", Stream::kClosed, Stream::kClosed, 7, 125},
      // A caller that stopped reading: no death by SIGPIPE.
      {"stdout a pipe without reader, DENY", Stream::kBrokenPipe, Stream::kCapture, kDeny, 2},
      {"both pipes without reader, DENY", Stream::kBrokenPipe, Stream::kBrokenPipe, kDeny, 2},
      {"stderr a pipe without reader, failure report", Stream::kCapture, Stream::kBrokenPipe,
       kNoDaemon, 125},
      {"stderr closed, failure report", Stream::kCapture, Stream::kClosed, kNoDaemon, 125},
      {"stderr full, failure report", Stream::kCapture, Stream::kDevFull, kNoDaemon, 125},
      {"both closed, failure report", Stream::kClosed, Stream::kClosed, kNoDaemon, 125},
  };
  TempDir dir;
  for (const StreamCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string path = dir.File("peer.sock");
    std::unique_ptr<Peer> peer;
    if (tc.action != kNoDaemon) {
      const std::vector<uint8_t> answer = AnswerFrame(kAddress, tc.action);
      peer = std::make_unique<Peer>(path, [answer](PeerCtl& c) {
        const int fd = c.Accept();
        c.ReadFrame(fd);
        c.Send(fd, answer);
        c.WaitClientClosed(fd);
      });
    }
    SpawnOptions o = Chk({"-s", path, kAddress});
    o.out = tc.out;
    o.err = tc.err;
    const Outcome r = RunChild(o);
    ASSERT_FALSE(r.hung);
    ASSERT_TRUE(r.exited) << r.Describe();
    EXPECT_EQ(r.status, tc.want_status);
    if (tc.err == Stream::kCapture && *tc.want_msg == '\0') {
      EXPECT_EQ(r.err, "");
    } else if (tc.err == Stream::kCapture) {
      const auto msg = FailureMessage(r.err);
      ASSERT_TRUE(msg) << "not one failure report: " << r.err;
      EXPECT_EQ(*msg, tc.want_msg);
    }
    if (tc.out == Stream::kCapture) {
      EXPECT_EQ(r.out, "");
    }
    if (peer) {
      EXPECT_EQ(peer->Wait(), 0);
    }
  }
}

}  // namespace
}  // namespace reliability
