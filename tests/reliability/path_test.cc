// Socket paths that are not a listening socket, or that sit at the limits of
// the address: the command's dial error names the path and the system's text;
// a path at the limit, and an abstract name, reach a daemon that listens there.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "tests/reliability/peer.h"
#include "tests/reliability/proc.h"
#include "tests/reliability/report.h"

namespace reliability {
namespace {

constexpr char kAddress[] = "2001:db8::17";

std::string DialError(const std::string& path, const std::string& text) {
  return "Can't dial '" + path + "': dial unix " + path + ": connect: " + text;
}

void ExpectDialFailure(const SpawnOptions& o, const std::string& path, const std::string& text) {
  const Outcome r = RunChild(o);
  ASSERT_FALSE(r.hung);
  ASSERT_TRUE(r.exited) << r.Describe();
  EXPECT_EQ(r.status, 125);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(FailureMessage(r.err), DialError(path, text)) << r.err;
}

// A daemon on `path` that answers one query with CAPTCHA_PASS.
std::unique_ptr<Peer> Daemon(const std::string& path) {
  const std::vector<uint8_t> answer = AnswerFrame(kAddress, 8);
  return std::make_unique<Peer>(path, [answer](PeerCtl& c) {
    const int fd = c.Accept();
    c.ReadFrame(fd);
    c.Send(fd, answer);
    c.WaitClientClosed(fd);
  });
}

void ExpectAnswered(const Outcome& r) {
  ASSERT_FALSE(r.hung);
  ASSERT_TRUE(r.exited) << r.Describe();
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.out, "CAPTCHA_PASS\n");
  EXPECT_EQ(r.err, "");
}

// A path of exactly `size` bytes in `dir`, through nested directories that are
// made on the way.
std::string PathOfSize(const std::string& dir, std::size_t size) {
  std::string path = dir;
  while (path.size() + 1 + 40 < size) {
    path += "/" + std::string(30, 'd');
    ::mkdir(path.c_str(), 0755);
  }
  path += "/";
  path += std::string(size - path.size(), 's');
  return path;
}

struct PathCase {
  const char* name;
  std::function<std::string(const TempDir&)> make;  // gives the path
  const char* text;
};

TEST(PathTest, PathsWhereNoDaemonListens) {
  const PathCase cases[] = {
      {"a regular file",
       [](const TempDir& d) {
         const std::string p = d.File("file");
         FILE* f = std::fopen(p.c_str(), "w");
         std::fclose(f);
         return p;
       },
       "connection refused"},
      {"a directory",
       [](const TempDir& d) {
         const std::string p = d.File("dir");
         ::mkdir(p.c_str(), 0755);
         return p;
       },
       "connection refused"},
      {"a dangling symbolic link",
       [](const TempDir& d) {
         const std::string p = d.File("link");
         EXPECT_EQ(::symlink(d.File("nothing").c_str(), p.c_str()), 0);
         return p;
       },
       "no such file or directory"},
      {"a missing directory on the way",
       [](const TempDir& d) { return d.File("missing/stub.sock"); }, "no such file or directory"},
      {"a file on the way",
       [](const TempDir& d) {
         const std::string p = d.File("plain");
         FILE* f = std::fopen(p.c_str(), "w");
         std::fclose(f);
         return p + "/stub.sock";
       },
       "not a directory"},
      {"a socket file nobody listens on",
       [](const TempDir& d) {
         const std::string p = d.File("dead.sock");
         const int fd = ListenUnix(p, 1);
         ::close(fd);  // the file stays
         return p;
       },
       "connection refused"},
      {"an abstract name nobody listens on",
       [](const TempDir&) { return "@chk-reliability-none-" + std::to_string(::getpid()); },
       "connection refused"},
      {"108 bytes", [](const TempDir& d) { return PathOfSize(d.path(), 108); }, "invalid argument"},
      {"200 bytes", [](const TempDir& d) { return PathOfSize(d.path(), 200); }, "invalid argument"},
  };
  for (const PathCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    const std::string path = tc.make(dir);
    ExpectDialFailure(Chk({"-s", path, kAddress}), path, tc.text);
  }
}

TEST(PathTest, PathOf107BytesReachesTheDaemon) {
  TempDir dir;
  const std::string path = PathOfSize(dir.path(), 107);
  ASSERT_EQ(path.size(), 107u);
  auto daemon = Daemon(path);
  ExpectAnswered(RunChild(Chk({"-s", path, kAddress})));
}

TEST(PathTest, AbstractNameReachesTheDaemon) {
  const std::string path = "@chk-reliability-" + std::to_string(::getpid());
  auto daemon = Daemon(path);
  ExpectAnswered(RunChild(Chk({"-s", path, kAddress})));
}

TEST(PathTest, SymbolicLinkToTheSocketReachesTheDaemon) {
  TempDir dir;
  const std::string path = dir.File("stub.sock");
  auto daemon = Daemon(path);
  const std::string link = dir.File("link.sock");
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  ExpectAnswered(RunChild(Chk({"-s", link, kAddress})));
}

// Connecting needs write permission on the socket file. Root has it always, so
// as root the command runs as the unprivileged user 65534.
TEST(PathTest, SocketWithoutPermission) {
  TempDir dir;
  const std::string path = dir.File("stub.sock");
  // A copy of the binary in the searchable temporary directory, so that the
  // other user can run it wherever the build tree lies.
  const std::string chk_copy = dir.File("chk");
  std::filesystem::copy_file(ChkBinary(), chk_copy);
  ASSERT_EQ(::chmod(chk_copy.c_str(), 0755), 0);
  auto run_as_other = [&](mode_t mode) {
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    SpawnOptions o = Chk({"-s", path, kAddress});
    o.argv[0] = chk_copy;
    if (::geteuid() == 0) {
      o.uid = 65534;
      o.gid = 65534;
    }
    return o;
  };
  const mode_t denied = ::geteuid() == 0 ? 0600 : 0000;
  const mode_t allowed = ::geteuid() == 0 ? 0666 : 0600;
  {
    auto daemon = Daemon(path);
    // The same user may run the command at all, and reach the socket when allowed.
    const Outcome control = RunChild(run_as_other(allowed));
    if (control.exited && (control.status == 127 || control.status == 121)) {
      GTEST_SKIP() << "cannot run the command as another user here (exit " << control.status << ")";
    }
    ExpectAnswered(control);
  }
  auto daemon = Daemon(path);
  ExpectDialFailure(run_as_other(denied), path, "permission denied");
}

}  // namespace
}  // namespace reliability
