// The command in a hostile process environment: standard descriptors closed,
// standard output that cannot take the verdict, a file-size limit, a TZ that
// names a FIFO or a pipe, an address-space limit. Each ends with the exit status
// and report its table gives, never by a signal, and never waits past the
// watchdog.
//
// The children are forked here (setrlimit and closed descriptors between fork
// and exec), and the peers are forked too; this program runs no thread of its
// own, so forking is safe.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "internal/msg/message.pb.h"
#include "tests/reliability/peer.h"
#include "tests/reliability/proc.h"
#include "tests/reliability/report.h"
namespace reliability {
namespace {

constexpr char kAddress[] = "192.0.2.7";

// One child: its descriptors 0, 1 and 2, its environment and its limits.
struct ChildSetup {
  std::vector<std::string> args;  // after the program name
  // A descriptor of ours (3 or above) for each of 0, 1, 2; -1: closed.
  std::array<int, 3> fds{-1, -1, -1};
  std::vector<std::string> env;  // "NAME=VALUE" replacing or adding
  std::optional<rlim_t> address_space;
  std::optional<rlim_t> file_size;
};

struct Ended {
  bool exited = false;
  int status = -1;
  int signal = 0;
  bool hung = false;

  std::string Describe() const {
    if (hung) return "hung (killed by the watchdog)";
    if (exited) return "exit " + std::to_string(status);
    return "signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
  }
};

// Standard descriptors `in`, `out`, `err` (-1: closed), nothing else set.
ChildSetup With(std::vector<std::string> args, int in, int out, int err) {
  ChildSetup s;
  s.args = std::move(args);
  s.fds = {in, out, err};
  return s;
}

Ended RunChk(const ChildSetup& s) {
  std::vector<std::string> argv_text{ChkBinary()};
  argv_text.insert(argv_text.end(), s.args.begin(), s.args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = testing_util::EnvironmentWith(s.env);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGXFSZ}) sigaction(sig, &dfl, nullptr);
    for (int i = 0; i < 3; ++i) {
      if (s.fds[static_cast<std::size_t>(i)] >= 0) {
        if (::dup2(s.fds[static_cast<std::size_t>(i)], i) < 0) _exit(120);
      } else {
        ::close(i);
      }
    }
    if (s.address_space) {
      const rlimit l{*s.address_space, *s.address_space};
      if (::setrlimit(RLIMIT_AS, &l) != 0) _exit(121);
    }
    if (s.file_size) {
      const rlimit l{*s.file_size, *s.file_size};
      if (::setrlimit(RLIMIT_FSIZE, &l) != 0) _exit(121);
    }
    ::execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  Ended r;
  const auto until = std::chrono::steady_clock::now() + kWatchdog;
  int st = 0;
  for (;;) {
    const pid_t w = ::waitpid(pid, &st, WNOHANG);
    if (w == pid) break;
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      r.hung = true;
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  r.exited = WIFEXITED(st);
  r.status = r.exited ? WEXITSTATUS(st) : -1;
  r.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
  return r;
}

// A descriptor that owns itself.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

Fd Memfd(const char* name) { return Fd(::memfd_create(name, MFD_CLOEXEC)); }

// A pipe for a child's standard error where a file would not do (a file-size
// limit applies to memory files too); read once the child has ended, and small
// enough that the child never waits for room.
class ErrPipe {
 public:
  ErrPipe() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) == 0) {
      read_ = Fd(p[0]);
      write_ = Fd(p[1]);
    }
  }
  int write_end() const { return write_.get(); }
  std::string Take() {
    write_ = Fd();
    std::string s;
    char buf[4096];
    for (ssize_t n; (n = ::read(read_.get(), buf, sizeof buf)) > 0;) {
      s.append(buf, static_cast<std::size_t>(n));
    }
    return s;
  }

 private:
  Fd read_;
  Fd write_;
};
Fd OpenFile(const std::string& path, int flags) {
  return Fd(::open(path.c_str(), flags | O_CLOEXEC, 0600));
}

std::vector<uint8_t> RequestFrame(const std::string& ip) {
  msg::Request r;
  r.Ip = ip;
  auto [payload, err] = r.Marshal();
  std::vector<uint8_t> frame{static_cast<uint8_t>(payload.size() >> 8),
                             static_cast<uint8_t>(payload.size() & 0xFF)};
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

// A daemon for one connection that takes exactly the request frame for
// kAddress, sends `answer`, and then must see nothing but the client's close:
// its exit status is 10 for another request, 11 for bytes after it.
std::function<void(PeerCtl&)> OneExchange(std::vector<uint8_t> answer) {
  const std::vector<uint8_t> want = RequestFrame(kAddress);
  return [want, answer](PeerCtl& c) {
    const int fd = c.Accept();
    if (c.ReadFrame(fd) != want) _exit(10);
    c.Send(fd, answer);
    if (!c.ReadN(fd, 1).empty()) _exit(11);
    ::close(fd);
  };
}

// The message of the one failure report in `err`, or why there is none.
std::string MessageOf(const std::string& err) {
  const auto msg = FailureMessage(err);
  return msg ? *msg : "not one failure report: " + err;
}

// ---- Standard descriptors closed ---------------------------------------------------

// With a standard descriptor closed, the socket would take its number, and what
// the command writes there (the verdict line, the failure report) would reach
// the daemon after the request. The daemon sees one request frame and nothing
// else in every case; a closed standard output is then a failed verdict write.
TEST(EnvironmentTest, StandardDescriptorsClosed) {
  const std::vector<uint8_t> deny = AnswerFrame(kAddress, 2);
  const std::vector<uint8_t> malformed = {0x00, 0x02, 0x0a, 0x05};
  const std::string lost = "Can't write verdict: write: bad file descriptor";
  const std::string undecodable = "Can't unmarshal answer: unexpected EOF";
  struct Case {
    const char* name;
    bool in, out, err;  // open
    std::vector<uint8_t> answer;
    int want_status;
    const char* want_out;
    std::string want_msg;  // empty: nothing on standard error
  };
  const Case cases[] = {
      {">&-", true, false, true, deny, 125, "", lost},
      {"2>&-", true, true, false, deny, 2, "DENY\n", ""},
      {"<&-", false, true, true, deny, 2, "DENY\n", ""},
      {"<&- >&-", false, false, true, deny, 125, "", lost},
      {"<&- 2>&-", false, true, false, deny, 2, "DENY\n", ""},
      {">&- 2>&-", true, false, false, deny, 125, "", ""},
      {"<&- >&- 2>&-", false, false, false, deny, 125, "", ""},
      {"2>&-, failure report", true, true, false, malformed, 125, "", ""},
      {"<&- 2>&-, failure report", false, true, false, malformed, 125, "", ""},
      {"<&-, failure report", false, true, true, malformed, 125, "", undecodable},
  };
  TempDir dir;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string path = dir.File("peer.sock");
    Peer peer(path, OneExchange(tc.answer));
    Fd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    Fd out = Memfd("out");
    Fd err = Memfd("err");
    const Ended e = RunChk(With({"-s", path, kAddress}, tc.in ? in.get() : -1,
                                tc.out ? out.get() : -1, tc.err ? err.get() : -1));
    ASSERT_TRUE(e.exited) << e.Describe();
    EXPECT_EQ(e.status, tc.want_status);
    EXPECT_EQ(ReadAll(out.get()), tc.want_out);
    if (tc.err) {
      if (tc.want_msg.empty()) {
        EXPECT_EQ(ReadAll(err.get()), "");
      } else {
        EXPECT_EQ(MessageOf(ReadAll(err.get())), tc.want_msg);
      }
    }
    EXPECT_EQ(peer.Wait(), 0) << "10: not the one request frame; 11: bytes after it";
  }
}

// ---- Standard output that cannot take the verdict ---------------------------------------

// The verdict reaches standard output or the command fails with a report that
// names the write: a caller that tells the answers apart by that line would
// otherwise read a DENY as an option error. A reader that has gone is the one
// exception: the status still carries the verdict.
TEST(EnvironmentTest, VerdictThatCannotBeWritten) {
  TempDir dir;
  const std::string file = dir.File("verdict");
  struct Case {
    const char* name;
    std::function<Fd()> out;
    std::optional<rlim_t> file_size;
    int want_status;
    std::string want_msg;   // empty: no report
    std::string want_file;  // what the file holds afterwards, when out is `file`
  };
  const std::string almost(1022, 'x');
  const Case cases[] = {
      {"/dev/full", [] { return OpenFile("/dev/full", O_WRONLY); }, std::nullopt, 125,
       "Can't write verdict: write: no space left on device", ""},
      {"a descriptor open for reading only",
       [&] {
         const Fd created = OpenFile(file, O_WRONLY | O_CREAT | O_TRUNC);
         return OpenFile(file, O_RDONLY);
       },
       std::nullopt, 125, "Can't write verdict: write: bad file descriptor", ""},
      {"a file under a file-size limit of 0",
       [&] { return OpenFile(file, O_WRONLY | O_CREAT | O_TRUNC); }, rlim_t{0}, 125,
       "Can't write verdict: write: file too large", ""},
      // The line is cut by the limit: two bytes go, the rest fails.
      {"a file with room for two bytes under its limit",
       [&] {
         Fd f = OpenFile(file, O_RDWR | O_CREAT | O_TRUNC);
         if (::write(f.get(), almost.data(), almost.size()) != 1022) return Fd();
         return f;
       },
       rlim_t{1024}, 125, "Can't write verdict: write: file too large", almost + "DE"},
      {"a file with room", [&] { return OpenFile(file, O_RDWR | O_CREAT | O_TRUNC); }, rlim_t{1024},
       2, "", "DENY\n"},
      {"a pipe without reader",
       [] {
         int p[2];
         if (::pipe2(p, O_CLOEXEC) != 0) return Fd();
         ::close(p[0]);
         return Fd(p[1]);
       },
       std::nullopt, 2, "", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string path = dir.File("peer.sock");
    Peer peer(path, OneExchange(AnswerFrame(kAddress, 2)));
    Fd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    Fd out = tc.out();
    ASSERT_GE(out.get(), 0);
    ErrPipe err;
    ChildSetup s = With({"-s", path, kAddress}, in.get(), out.get(), err.write_end());
    s.file_size = tc.file_size;
    const Ended e = RunChk(s);
    ASSERT_TRUE(e.exited) << e.Describe();
    EXPECT_EQ(e.status, tc.want_status);
    const std::string report = err.Take();
    if (tc.want_msg.empty()) {
      EXPECT_EQ(report, "");
    } else {
      EXPECT_EQ(MessageOf(report), tc.want_msg);
    }
    if (!tc.want_file.empty()) {
      EXPECT_EQ(ReadAll(out.get()), tc.want_file);
    }
    EXPECT_EQ(peer.Wait(), 0);
  }
}

// ---- A zone file that would block ---------------------------------------------------------

// The failure report's time must not wait on the zone file: a FIFO without a
// writer blocks an open, a pipe with a writer that never writes blocks a read.
// Such a file is not read and the time is in UTC; a regular zone file is read.
TEST(EnvironmentTest, ZoneFileThatWouldBlock) {
  TempDir dir;
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string zones = dir.File("zones");
  ASSERT_EQ(::mkdir(zones.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((zones + "/Far").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo((zones + "/Far/Away").c_str(), 0600), 0);
  // A regular zone file with an offset, when the system has one.
  std::string kolkata;
  {
    Fd src(::open("/usr/share/zoneinfo/Asia/Kolkata", O_RDONLY | O_CLOEXEC));
    if (src.get() >= 0) {
      kolkata = dir.File("kolkata");
      Fd dst = OpenFile(kolkata, O_WRONLY | O_CREAT | O_TRUNC);
      const std::string bytes = ReadAll(src.get());
      ASSERT_EQ(::write(dst.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
  }
  struct Case {
    std::string name;
    std::vector<std::string> env;
    bool stdin_pipe;        // standard input: a pipe whose writer stays open and silent
    const char* want_zone;  // a regular expression
  };
  std::vector<Case> cases = {
      {"a FIFO", {"TZ=" + fifo}, false, "Z"},
      {"a FIFO after ':'", {"TZ=:" + fifo}, false, "Z"},
      {"/dev/stdin on a silent pipe", {"TZ=/dev/stdin"}, true, "Z"},
      {"a FIFO under TZDIR", {"TZ=Far/Away", "TZDIR=" + zones}, false, "Z"},
      {"a directory", {"TZ=" + dir.path()}, false, "Z"},
      {"a character device", {"TZ=/dev/null"}, false, "Z"},
      {"a rule without a file", {"TZ=XST-5:30"}, false, "\\+05:30"},
  };
  if (!kolkata.empty()) {
    cases.push_back({"a regular zone file", {"TZ=" + kolkata}, false, "\\+05:30"});
  }
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    Fd read_end(p[0]);
    Fd write_end(p[1]);  // held open while the command runs: a read would wait
    Fd in(tc.stdin_pipe ? ::fcntl(read_end.get(), F_DUPFD_CLOEXEC, 3)
                        : ::open("/dev/null", O_RDONLY | O_CLOEXEC));
    Fd out = Memfd("out");
    Fd err = Memfd("err");
    ChildSetup s = With({"-s", dir.File("nobody.sock"), kAddress}, in.get(), out.get(), err.get());
    s.env = tc.env;
    const Ended e = RunChk(s);
    ASSERT_TRUE(e.exited) << e.Describe();
    EXPECT_EQ(e.status, 125);
    const std::string report = ReadAll(err.get());
    const std::regex want(std::string(R"(time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)") + tc.want_zone +
                          R"(" level=error msg="Can't dial [^\n]*: connect: no such file or )"
                          R"(directory"\nERROR\n)");
    EXPECT_TRUE(std::regex_match(report, want)) << report;
  }
}

// ---- Out of memory ---------------------------------------------------------------------------

#if defined(__SANITIZE_ADDRESS__)
#define CHK_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CHK_UNDER_SANITIZER 1
#endif
#endif

#if !defined(CHK_UNDER_SANITIZER)
// One query of kAddress to the daemon at `path` under an address-space limit.
Ended AskUnderLimit(const std::string& path, rlim_t limit, std::string* out, std::string* err) {
  Fd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  Fd o = Memfd("out");
  Fd e = Memfd("err");
  ChildSetup s = With({"-s", path, kAddress}, in.get(), o.get(), e.get());
  s.address_space = limit;
  const Ended r = RunChk(s);
  *out = ReadAll(o.get());
  *err = ReadAll(e.get());
  return r;
}

// A daemon that answers every connection with `answer`.
std::function<void(PeerCtl&)> AnswerEveryone(std::vector<uint8_t> answer) {
  return [answer](PeerCtl& c) {
    for (;;) {
      const int fd = c.Accept();
      c.ReadFrame(fd);
      // A client that died before reading makes the send fail: not the peer's end.
      (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(fd);
    }
  };
}

// The lowest limit, in steps of `step`, under which a query gives `want_status`.
rlim_t LowestWorkingLimit(const std::string& path, int want_status, rlim_t step) {
  rlim_t low = step;               // assumed not to work
  rlim_t high = rlim_t{64} << 20;  // must work
  std::string out, err;
  if (AskUnderLimit(path, high, &out, &err).status != want_status) return 0;
  while (high - low > step) {
    const rlim_t mid = (low + high) / 2 / step * step;
    const Ended e = AskUnderLimit(path, mid, &out, &err);
    if (e.exited && e.status == want_status) {
      high = mid;
    } else {
      low = mid;
    }
  }
  return high;
}
#endif

// Under an address-space limit that lets the command run but not hold the
// largest answer, an allocation fails after main has started: a failure report
// that says "out of memory", status 125, never a signal. Every limit between
// what a small answer needs and what the largest needs is tried.
TEST(EnvironmentTest, OutOfMemoryIsAFailureReport) {
#if defined(CHK_UNDER_SANITIZER)
  GTEST_SKIP() << "the sanitizer runtime reserves far more address space than any limit here";
#else
  constexpr rlim_t kStep = 4096;
  TempDir dir;
  msg::Response biggest;  // a 65534-byte payload: a 65536-byte frame
  biggest.Ip = std::string(65520, 'a');
  biggest.Action = msg::Response_Action::CAPTCHA;
  auto [payload, merr] = biggest.Marshal();
  ASSERT_FALSE(merr);
  ASSERT_EQ(payload.size(), 65534u);
  std::vector<uint8_t> large_answer = {0xFF, 0xFE};
  large_answer.insert(large_answer.end(), payload.begin(), payload.end());

  const std::string small_path = dir.File("small.sock");
  const std::string large_path = dir.File("large.sock");
  Peer small(small_path, AnswerEveryone(AnswerFrame(kAddress, 2)));
  Peer large(large_path, AnswerEveryone(large_answer));
  const rlim_t small_needs = LowestWorkingLimit(small_path, 2, kStep);
  const rlim_t large_needs = LowestWorkingLimit(large_path, 7, kStep);
  ASSERT_GT(small_needs, 0u);
  ASSERT_GT(large_needs, 0u);
  std::printf(
      "environment: chk needs an address space of %lu KiB for a 19-byte answer, %lu KiB "
      "for the largest\n",
      static_cast<unsigned long>(small_needs / 1024),
      static_cast<unsigned long>(large_needs / 1024));
  ASSERT_LT(small_needs, large_needs);
  std::map<std::string, int> reports;  // message (or the whole text) and count
  for (rlim_t limit = small_needs; limit < large_needs; limit += kStep) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    std::string out, err;
    const Ended e = AskUnderLimit(large_path, limit, &out, &err);
    ASSERT_TRUE(e.exited) << e.Describe() << " stderr: " << err;
    EXPECT_EQ(e.status, 125) << err;
    EXPECT_EQ(out, "");
    EXPECT_NE(err.find("out of memory"), std::string::npos) << err;
    const auto msg = FailureMessage(err);
    ++reports[msg ? *msg : err];
  }
  for (const auto& [text, n] : reports) {
    std::printf("environment: %d limits give: %s\n", n, text.c_str());
  }
#endif
}

}  // namespace
}  // namespace reliability
