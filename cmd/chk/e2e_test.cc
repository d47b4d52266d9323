// The built chk binary as a child process against the chk-stubd program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/testing/process.h"
#include "internal/testing/temp_dir.h"

namespace {

struct Outcome {
  int status = -1;  // the exit status, or 1000 + the signal on a signal death
  std::string out;
  std::string err;
};

Outcome Finished(const testing_util::Outcome& o) {
  EXPECT_FALSE(o.hung) << "the child hung";
  return {.status = o.exited ? o.status : 1000 + o.signal, .out = o.out, .err = o.err};
}

// Runs `args` with extra "NAME=value" entries in the environment (replacing
// the same names), both streams captured.
Outcome Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  testing_util::SpawnOptions o;
  o.argv = args;
  o.env = env;
  return Finished(testing_util::RunChild(o));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

const std::string kChk = CHK_BINARY;

// chk-stubd in the background on a socket in a fresh directory, with a table file.
class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    sock_ = dir_ + "/daemon.sock";
    std::ofstream(dir_ + "/verdicts") << "# address action\n"
                                         "1.2.3.4 DENY\n"
                                         "10.0.0.1\tCAPTCHA\n"
                                         "* NOTFOUND\n";
    Outcome o = Spawn({CHK_STUBD_BINARY, "-s", sock_, "-t", dir_ + "/verdicts", "--record",
                       dir_ + "/record", "--background", "--pid-file", dir_ + "/pid", "--fast"});
    ASSERT_EQ(o.status, 0) << o.err;
    pid_ = std::atoi(ReadFile(dir_ + "/pid").c_str());
    ASSERT_GT(pid_, 0);
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      // The daemon removes its socket file on the way out (it is not our
      // child); the watchdog bounds only a daemon that never goes.
      const auto until = std::chrono::steady_clock::now() + testing_util::kWatchdog;
      while (Exists(sock_) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_FALSE(Exists(sock_));
    }
  }
  testing_util::TempDir tmp_;
  std::string dir_ = tmp_.path();
  std::string sock_;
  pid_t pid_ = -1;
};

TEST_F(EndToEnd, Verdicts) {
  struct Case {
    const char* address;
    int status;
    const char* out;
  };
  const Case cases[] = {
      {"1.2.3.4", 2, "DENY\n"},
      {"10.0.0.1", 7, "CAPTCHA\n"},
      {"192.0.2.9", 4, "NOTFOUND\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    Outcome o = Spawn({kChk, "-s", sock_, c.address});
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, "");
  }
  // The first request, as the daemon received it.
  std::string record = ReadFile(dir_ + "/record");
  EXPECT_EQ(record.substr(0, record.find('\n')),
            "00 15 0a 07 31 2e 32 2e 33 2e 34 12 00 1a 00 22 00 32 00 3a 00 42 00");
}

// Runs `args` with standard output and standard error each a pipe whose reader
// has already gone, and gives the exit status (1000 + signal on a signal death).
int SpawnIntoBrokenPipes(const std::vector<std::string>& args) {
  testing_util::SpawnOptions o;
  o.argv = args;
  o.out = testing_util::Stream::kBrokenPipe;
  o.err = testing_util::Stream::kBrokenPipe;
  return Finished(testing_util::RunChild(o)).status;
}

// A caller that stops reading must still get the verdict (or 125) as the exit
// status, not a death by SIGPIPE.
TEST_F(EndToEnd, ReaderGoneStillGivesTheStatus) {
  EXPECT_EQ(SpawnIntoBrokenPipes({kChk, "-s", sock_, "1.2.3.4"}), 2);
  EXPECT_EQ(SpawnIntoBrokenPipes({kChk, "-s", dir_ + "/missing.sock", "1.2.3.4"}), 125);
  EXPECT_EQ(SpawnIntoBrokenPipes({kChk, "-x"}), 2);
}

TEST_F(EndToEnd, UsageNamesTheProgramAsInvoked) {
  Outcome o = Spawn({kChk, "--help"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Usage of " + kChk +
                       ":\n  -s string\n    \tsocket file path (default "
                       "\"/var/run/corvane/vantor-daemon.sock\")\n");
}

TEST(EndToEndLog, TimeZones) {
  struct Case {
    const char* tz;
    const char* offset;  // as a regular expression
  };
  const Case cases[] = {{"TZ=UTC", "Z"}, {"TZ=XST-5:30", "\\+05:30"}, {"TZ=XST+3", "-03:00"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    Outcome o = Spawn({kChk, "-s", "/nonexistent/chk.sock", "1.2.3.4"}, {c.tz});
    EXPECT_EQ(o.status, 125);
    EXPECT_EQ(o.out, "");
    const std::regex want(std::string(R"(time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)") + c.offset +
                          R"(" level=error msg="Can't dial '/nonexistent/chk.sock': dial unix )"
                          R"(/nonexistent/chk.sock: connect: no such file or directory"\nERROR\n)");
    EXPECT_TRUE(std::regex_match(o.err, want)) << o.err;
  }
}

TEST(EndToEndLog, TerminalLayout) {
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const char* argv[] = {kChk.c_str(), "-s", "/nonexistent/chk.sock", "1.2.3.4", nullptr};
    ::execv(argv[0], const_cast<char**>(argv));
    ::_exit(127);
  }
  std::string got;
  char buf[512];
  for (ssize_t n; (n = ::read(master, buf, sizeof(buf))) > 0;)
    got.append(buf, static_cast<size_t>(n));
  ::close(master);
  int st = 0;
  ::waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 125);
  // The terminal turns each line feed into "\r\n".
  const std::regex want(
      "\x1b\\[31mERRO\x1b\\[0m\\[\\d{4}\\] Can't dial '/nonexistent/chk.sock': dial unix "
      "/nonexistent/chk.sock: connect: no such file or directory \r\nERROR\r\n");
  EXPECT_TRUE(std::regex_match(got, want)) << got;
}

}  // namespace
