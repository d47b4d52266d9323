#include "internal/logging/logging.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <string>
#include <string_view>

#include "internal/testing/temp_dir.h"

namespace logging {
namespace {

constexpr std::time_t kDec18 = 1797588000;  // 2026-12-18T10:00:00Z
constexpr std::time_t kJul01 = 1782900000;  // 2026-07-01T10:00:00Z
constexpr std::time_t kJan01 = 1798779600;  // 2027-01-01T05:00:00Z

// Sets TZ for one test and puts the old value back.
class ZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("TZ")) old_ = old;
  }
  void TearDown() override {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

using FormatText = ZoneTest;

TEST_F(FormatText, Messages) {
  SetZone("UTC");
  struct Case {
    const char* name;
    std::string_view msg;
    std::string_view want_msg;
  };
  const Case cases[] = {
      {"dial failure",
       "Can't dial '/var/run/corvane/vantor-daemon.sock': dial unix "
       "/var/run/corvane/vantor-daemon.sock: connect: no such file or directory",
       R"("Can't dial '/var/run/corvane/vantor-daemon.sock': dial unix /var/run/corvane/vantor-daemon.sock: connect: no such file or directory")"},
      {"every bare character", "azAZ09-./@^_+", "azAZ09-./@^_+"},
      {"blank quotes", "a b", R"("a b")"},
      {"= quotes", "a=b", R"("a=b")"},
      {"colon quotes", "a:b", R"("a:b")"},
      {"empty is quoted", "", R"("")"},
      {"quote and backslash", R"(say "x\y")", R"("say \"x\\y\"")"},
      {"line feed kept and escaped", "boom\n", R"("boom\n")"},
      {"tab", "a\tb", R"("a\tb")"},
      {"non-ascii printable kept", "h\xc3\xa9", "\"h\xc3\xa9\""},
      {"invalid byte", "a\xff", R"("a\xff")"},
      {"escape character", "\x1b[31m", R"("\x1b[31m")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Logger::FormatText(c.msg, kDec18),
              "time=\"2026-12-18T10:00:00Z\" level=error msg=" + std::string(c.want_msg) + "\n");
  }
}

TEST_F(FormatText, TimeZones) {
  struct Case {
    const char* tz;
    std::time_t now;
    std::string_view want_time;
  };
  const Case cases[] = {
      {"UTC", kDec18, "2026-12-18T10:00:00Z"},
      {"UTC0", kDec18, "2026-12-18T10:00:00Z"},
      {"IST-05:30", kDec18, "2026-12-18T15:30:00+05:30"},
      {"NST3:30", kDec18, "2026-12-18T06:30:00-03:30"},
      {"EST5EDT,M3.2.0,M11.1.0", kDec18, "2026-12-18T05:00:00-05:00"},
      {"EST5EDT,M3.2.0,M11.1.0", kJul01, "2026-07-01T06:00:00-04:00"},
      {"LINT-14", kDec18, "2026-12-19T00:00:00+14:00"},
      {"BIT12", kJan01, "2026-12-31T17:00:00-12:00"},
      // Seconds of the offset move the clock but have no place in the offset.
      {"ODD-05:30:30", kDec18, "2026-12-18T15:30:30+05:30"},
      {"ODD5:30:30", kDec18, "2026-12-18T04:29:30-05:30"},
      {"UTC", 0, "1970-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.now));
    SetZone(c.tz);
    EXPECT_EQ(Logger::FormatText("x", c.now),
              "time=\"" + std::string(c.want_time) + "\" level=error msg=x\n");
  }
}

// The C library reads the zone file with blocking calls, and one that is not a
// regular file could hold the report forever. Here the C library has a zone of
// +05:30 loaded and does not read TZ again (no tzset), so a time formatted
// through it would show that offset: UTC shows that the file was looked at and
// the C library left out. (The child-process tests show that nothing blocks.)
// The dates check the calendar that replaces the C library's.
TEST_F(FormatText, ZoneFileThatIsNotARegularFileGivesUtc) {
  const testing_util::TempDir tmp;
  const std::string dir = tmp.path();
  const std::string fifo = dir + "/IST-05:30";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string subdir = dir + "/NST3:30";
  ASSERT_EQ(::mkdir(subdir.c_str(), 0700), 0);
  const char* old_tzdir = std::getenv("TZDIR");
  const std::optional<std::string> saved_tzdir =
      old_tzdir ? std::optional<std::string>(old_tzdir) : std::nullopt;
  setenv("TZDIR", dir.c_str(), 1);
  SetZone("XST-05:30");
  ASSERT_EQ(Logger::FormatText("x", kDec18),
            "time=\"2026-12-18T15:30:00+05:30\" level=error msg=x\n");

  struct Case {
    std::string tz;
    std::time_t now;
    std::string_view want_time;
  };
  const Case cases[] = {
      {fifo, kDec18, "2026-12-18T10:00:00Z"},
      {":" + fifo, kDec18, "2026-12-18T10:00:00Z"},
      {"IST-05:30", kDec18, "2026-12-18T10:00:00Z"},  // under $TZDIR
      {"NST3:30", kDec18, "2026-12-18T10:00:00Z"},    // a directory
      {fifo, 0, "1970-01-01T00:00:00Z"},
      {fifo, -1, "1969-12-31T23:59:59Z"},
      {fifo, 951782400, "2000-02-29T00:00:00Z"},
      {fifo, 951868800, "2000-03-01T00:00:00Z"},
      {fifo, 4107542399, "2100-02-28T23:59:59Z"},
      {fifo, -2208988801, "1899-12-31T23:59:59Z"},
      {fifo, -62135596800, "0001-01-01T00:00:00Z"},
      {fifo, -62167219201, "-0001-12-31T23:59:59Z"},
      {fifo, 253402300799, "9999-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz + " " + std::to_string(c.now));
    setenv("TZ", c.tz.c_str(), 1);  // no tzset(): that would open the FIFO
    EXPECT_EQ(Logger::FormatText("x", c.now),
              "time=\"" + std::string(c.want_time) + "\" level=error msg=x\n");
  }
  // A rule without a file of its name is still parsed.
  SetZone("IST-05:45");
  EXPECT_EQ(Logger::FormatText("x", kDec18),
            "time=\"2026-12-18T15:45:00+05:45\" level=error msg=x\n");

  if (saved_tzdir) {
    setenv("TZDIR", saved_tzdir->c_str(), 1);
  } else {
    unsetenv("TZDIR");
  }
}

TEST(FormatTerminal, Messages) {
  const std::string red_erro = "\x1b[31mERRO\x1b[0m";
  const std::string long_msg = "Can't dial '/x': dial unix /x: connect: no such file or directory";
  const std::string x44(44, 'x');
  struct Case {
    const char* name;
    std::string_view msg;
    long seconds;
    std::string want;
  };
  const Case cases[] = {
      {"short message padded", "boom", 0, "[0000] boom" + std::string(40, ' ') + " \n"},
      {"long message not cut", long_msg, 0, "[0000] " + long_msg + " \n"},
      {"exactly 44", x44, 3, "[0003] " + x44 + " \n"},
      {"empty", "", 0, "[0000] " + std::string(44, ' ') + " \n"},
      {"one trailing line feed dropped", "boom\n", 0, "[0000] boom" + std::string(40, ' ') + " \n"},
      {"only one line feed dropped", "boom\n\n", 0, "[0000] boom\n" + std::string(39, ' ') + " \n"},
      {"inner line feed kept", "a\nb", 0, "[0000] a\nb" + std::string(41, ' ') + " \n"},
      {"padding counts runes", "h\xc3\xa9llo \xe4\xb8\x96", 0,
       "[0000] h\xc3\xa9llo \xe4\xb8\x96" + std::string(37, ' ') + " \n"},
      {"invalid byte counts one", "\xff", 0, "[0000] \xff" + std::string(43, ' ') + " \n"},
      {"seconds padded", "x", 7, "[0007] x" + std::string(43, ' ') + " \n"},
      {"seconds wider than four", "x", 123456, "[123456] x" + std::string(43, ' ') + " \n"},
      {"seconds negative", "x", -3, "[-003] x" + std::string(43, ' ') + " \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Logger::FormatTerminal(c.msg, c.seconds), red_erro + c.want);
  }
}

// Reads one line from `fd`, waiting up to a few seconds for it.
std::string ReadAvailable(int fd) {
  std::string out;
  char buf[65536];
  int wait_ms = 5000;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0 || (p.revents & POLLIN) == 0) break;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.ends_with('\n')) break;
    wait_ms = 1000;
  }
  return out;
}

// A pseudo-terminal in raw mode, so the bytes written to its terminal side
// arrive unchanged on the controlling side.
struct Pty {
  Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
    const char* name = ptsname(master);
    if (name == nullptr) return;
    terminal = open(name, O_RDWR | O_NOCTTY);
    termios t{};
    if (terminal >= 0 && tcgetattr(terminal, &t) == 0) {
      cfmakeraw(&t);
      tcsetattr(terminal, TCSANOW, &t);
    }
  }
  ~Pty() {
    if (terminal >= 0) close(terminal);
    if (master >= 0) close(master);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  int master = -1;
  int terminal = -1;
};

struct Pipe {
  Pipe() {
    int fds[2];
    if (pipe(fds) == 0) {
      read_end = fds[0];
      write_end = fds[1];
    }
  }
  ~Pipe() {
    if (read_end >= 0) close(read_end);
    if (write_end >= 0) close(write_end);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  int read_end = -1;
  int write_end = -1;
};

const std::regex kTextLine(
    R"re(time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)" level=error msg="a b"\n)re");
const std::regex kTerminalLine(R"re(\x1b\[31mERRO\x1b\[0m\[010[01]\] a b {42}\n)re");

TEST(Logger, TerminalLayoutOnPseudoTerminal) {
  Pty pty;
  if (pty.terminal < 0) GTEST_SKIP() << "no pseudo-terminal";
  Logger log(pty.terminal, std::time(nullptr) - 100);
  log.Error("a b");
  const std::string got = ReadAvailable(pty.master);
  EXPECT_TRUE(std::regex_match(got, kTerminalLine)) << got;
}

TEST(Logger, TextLayoutOnPipe) {
  Pipe p;
  ASSERT_GE(p.write_end, 0);
  Logger log(p.write_end, std::time(nullptr) - 100);
  log.Error("a b");
  const std::string got = ReadAvailable(p.read_end);
  EXPECT_TRUE(std::regex_match(got, kTextLine)) << got;
}

// The layout is chosen at the first entry and kept even when the descriptor is
// later replaced by something else.
TEST(Logger, LayoutDecidedOnceAtFirstEntry) {
  Pty pty;
  Pipe p;
  if (pty.terminal < 0) GTEST_SKIP() << "no pseudo-terminal";
  ASSERT_GE(p.write_end, 0);

  const int fd = dup(pty.terminal);
  ASSERT_GE(fd, 0);
  Logger on_terminal(fd, std::time(nullptr) - 100);
  on_terminal.Error("a b");
  ASSERT_EQ(dup2(p.write_end, fd), fd);
  on_terminal.Error("a b");
  EXPECT_TRUE(std::regex_match(ReadAvailable(pty.master), kTerminalLine));
  const std::string later = ReadAvailable(p.read_end);
  EXPECT_TRUE(std::regex_match(later, kTerminalLine)) << later;

  Logger on_pipe(fd, std::time(nullptr) - 100);
  on_pipe.Error("a b");
  ASSERT_EQ(dup2(pty.terminal, fd), fd);
  on_pipe.Error("a b");
  EXPECT_TRUE(std::regex_match(ReadAvailable(p.read_end), kTextLine));
  const std::string later_pty = ReadAvailable(pty.master);
  EXPECT_TRUE(std::regex_match(later_pty, kTextLine)) << later_pty;
  close(fd);
}

// Each entry is one write: on a datagram socket every write is one datagram, so
// a line cut into several writes would arrive in pieces.
TEST(Logger, OneWritePerEntry) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
  Logger log(sv[0], std::time(nullptr));
  const std::string msg(20000, 'x');
  log.Error(msg);
  log.Error("a b");
  std::string buf(65536, '\0');
  const ssize_t first = recv(sv[1], buf.data(), buf.size(), 0);
  ASSERT_GT(first, 0);
  const std::string line1 = buf.substr(0, static_cast<size_t>(first));
  const ssize_t second = recv(sv[1], buf.data(), buf.size(), 0);
  ASSERT_GT(second, 0);
  const std::string line2 = buf.substr(0, static_cast<size_t>(second));
  EXPECT_TRUE(line1.starts_with("time=\"")) << line1.substr(0, 40);
  EXPECT_TRUE(line1.ends_with(" level=error msg=" + msg + "\n"));
  EXPECT_TRUE(std::regex_match(line2, kTextLine)) << line2;
  close(sv[0]);
  close(sv[1]);
}

TEST(Logger, KeepsErrno) {
  Pipe p;
  ASSERT_GE(p.write_end, 0);
  Logger log(p.write_end, std::time(nullptr));
  errno = ECONNREFUSED;
  log.Error("x");  // the terminal test fails with ENOTTY underneath
  EXPECT_EQ(errno, ECONNREFUSED);
}

}  // namespace
}  // namespace logging
