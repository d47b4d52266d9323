// The operator's deny page (read at start, bounded, served where the proxy
// passes a body to the visitor) and the group of Unix-socket listeners.
#include "cmd/chk-gate/deny_page.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cmd/chk-gate/config_file.h"
#include "cmd/chk-gate/listen.h"
#include "cmd/chk-gate/server.h"
#include "cmd/chk-gate/server_config.h"
#include "cmd/chk-gate/test_client.h"
#include "internal/testing/stub_daemon.h"
#include "internal/testing/temp_dir.h"

namespace {

using gatesrv::ApplyConfigText;
using gatesrv::ServerConfig;

// Binary mode keeps the byte count exact, which the size cases rely on. The stream is flushed and
// closed when `out` leaves scope, so the file is complete before the caller uses it.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// One config text sets a general page and three per-action entries. The second half feeds texts
// with one fault each and looks for a part of the error, which ties the refusal to its cause.
TEST(DenyPageConfig, ReadsThePagesOnceAndRefusesWhatCannotBeServed) {
  testing_util::TempDir dir;
  WriteFile(dir.File("deny.html"), "<h1>no</h1>");
  WriteFile(dir.File("ban.html"), "<h1>banned</h1>");
  // The two sizes sit on either side of the bound: 1,048,577 bytes must be refused and 1,048,576
  // taken.
  WriteFile(dir.File("big.html"), std::string(gatesrv::kMaxDenyPageBytes + 1, 'x'));
  WriteFile(dir.File("edge.html"), std::string(gatesrv::kMaxDenyPageBytes, 'y'));
  ::mkfifo(dir.File("fifo").c_str(), 0600);

  ServerConfig c;
  base::Error err =
      ApplyConfigText("[answer]\ndeny_page = \"" + dir.File("deny.html") +
                          "\"\ndeny_page_content_type = \"text/html\"\n"
                          "[answer.actions]\nCOUNTRY_BLACK_DENY = { deny_page = \"" +
                          dir.File("ban.html") + "\" }\nNOTFOUND = { status = 410, deny_page = \"" +
                          dir.File("edge.html") + "\" }\nBADREQ = { deny_page = \"\" }\n",
                      "pages.toml", &c);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(c.deny_page.body, "<h1>no</h1>");
  EXPECT_EQ(c.deny_page_content_type, "text/html");
  // BADREQ's empty string still makes an entry, hence three. AddDenyPage needs that entry: without
  // it the action would fall back to the general page.
  ASSERT_EQ(c.action_deny_pages.size(), 3u);
  EXPECT_TRUE(c.action_deny_pages[static_cast<int32_t>(msg::Response_Action::BADREQ)].path.empty())
      << "an action's \"\": none for it";
  EXPECT_EQ(
      c.action_deny_pages[static_cast<int32_t>(msg::Response_Action::COUNTRY_BLACK_DENY)].body,
      "<h1>banned</h1>");
  EXPECT_EQ(c.action_deny_pages[static_cast<int32_t>(msg::Response_Action::NOTFOUND)].body.size(),
            gatesrv::kMaxDenyPageBytes)
      << "a page of exactly the bound is taken";
  EXPECT_EQ(c.core.answer.actions.Find(static_cast<int32_t>(msg::Response_Action::NOTFOUND)).status,
            410)
      << "the rest of the rule still reaches the core";
  EXPECT_TRUE(ServerConfig{}.deny_page.path.empty()) << "off by default";

  struct Case {
    const char* name;
    std::string text;
    std::string want;  // a part of the error
  };
  const Case cases[] = {
      {"missing", "[answer]\ndeny_page = \"" + dir.File("none.html") + "\"",
       "bad.toml:2: answer.deny_page: deny page " + dir.File("none.html") +
           ": No such file or directory"},
      {"too large", "[answer]\ndeny_page = \"" + dir.File("big.html") + "\"",
       dir.File("big.html") + ": larger than 1048576 bytes"},
      {"directory", "[answer]\ndeny_page = \"" + dir.path() + "\"",
       dir.path() + ": not a regular file"},
      {"fifo", "[answer]\ndeny_page = \"" + dir.File("fifo") + "\"",
       dir.File("fifo") + ": not a regular file"},
      {"not a string", "[answer]\ndeny_page = 1", "answer.deny_page: want a string"},
      {"per action, missing",
       "[answer.actions]\nCOUNTRY_BLACK_DENY = { deny_page = \"" + dir.File("none.html") + "\" }",
       "answer.actions.COUNTRY_BLACK_DENY.deny_page: deny page " + dir.File("none.html")},
      {"per action, unknown action",
       "[answer.actions]\nNOPE = { deny_page = \"" + dir.File("deny.html") + "\" }",
       "answer.actions.NOPE"},
      {"for unknown",
       "[answer.actions]\nunknown = { deny_page = \"" + dir.File("deny.html") + "\" }",
       "answer.actions.unknown.deny_page: not for unknown"},
      {"content type with a line break", "[answer]\ndeny_page_content_type = \"a\\r\\nX: y\"",
       "answer.deny_page_content_type: want a header value"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ServerConfig bad;
    err = ApplyConfigText(k.text, "bad.toml", &bad);
    ASSERT_TRUE(err);
    EXPECT_NE(std::string(err.Message()).find(k.want), std::string::npos) << err.Message();
  }
}

// Each family's answer to the visitor, with a page for every deny and one of
// COUNTRY_BLACK_DENY's own: a browser gets a page, never a blank one.
TEST(DenyPageServer, EveryVisitorsDenyCarriesThePageAndNothingElseChanges) {
  testing_util::TempDir dir;
  testing_util::StubScript script;
  script.verdicts.actions["10.0.0.2"] = static_cast<int32_t>(msg::Response_Action::DENY);
  script.verdicts.actions["10.0.0.3"] =
      static_cast<int32_t>(msg::Response_Action::COUNTRY_BLACK_DENY);
  script.verdicts.actions["10.0.0.4"] = static_cast<int32_t>(msg::Response_Action::SPLASH);
  script.verdicts.actions["10.0.0.5"] = static_cast<int32_t>(msg::Response_Action::BADREQ);
  // The splash verdict brings its own body. The table expects it unchanged with status 403, which
  // shows that AddDenyPage goes by the verdict's outcome and not by the HTTP status.
  script.reply.Splashscreen = "<p>wait</p>";
  auto stub = testing_util::StubDaemon::StartInTempDir(std::move(script));
  ServerConfig c;
  c.listen = {"127.0.0.1:0"};
  c.ops_listen = "";
  c.daemon_socket = stub->path();
  c.threads = 1;
  c.exchange_timeout = std::chrono::milliseconds(10'000);
  // The pages are set directly, without ReadDenyPage, so these paths need not exist: AddDenyPage
  // only tests whether a path is empty and sends the stored body.
  c.deny_page = {"deny.html", "<h1>denied</h1>"};
  c.action_deny_pages[static_cast<int32_t>(msg::Response_Action::COUNTRY_BLACK_DENY)] = {
      "ban.html", "<h1>banned</h1>"};
  c.action_deny_pages[static_cast<int32_t>(msg::Response_Action::BADREQ)] = {};
  c.deny_page_content_type = "text/html; charset=utf-8";
  ASSERT_FALSE(gatesrv::Validate(c));
  gatesrv::Server server(c);
  ASSERT_FALSE(server.Start());

  struct Case {
    const char* name;
    const char* target;
    const char* ip;
    const char* request_id;  // nginx: the ask's, then the replay's
    int status;
    const char* body;
    const char* content_type;  // "" none
  };
  // The order of the last two rows matters: the ask for r-1 gets a bare 401, and the replay with
  // the same id then gets that verdict as a 403 with the page.
  const Case cases[] = {
      {"forward_auth deny", "/forward-auth", "10.0.0.2", "", 403, "<h1>denied</h1>",
       "text/html; charset=utf-8"},
      {"forward_auth, the action's own", "/forward-auth", "10.0.0.3", "", 403, "<h1>banned</h1>",
       "text/html; charset=utf-8"},
      {"forward_auth page stays the daemon's", "/forward-auth", "10.0.0.4", "", 403, "<p>wait</p>",
       "text/html; charset=utf-8"},
      {"forward_auth, an action's none", "/forward-auth", "10.0.0.5", "", 400, "", ""},
      {"forward_auth allow", "/forward-auth", "10.0.0.1", "", 200, "", ""},
      {"envoy deny", "/envoy/shop", "10.0.0.2", "", 403, "<h1>denied</h1>",
       "text/html; charset=utf-8"},
      {"nginx ask", "/auth", "10.0.0.3", "r-1", 401, "", ""},
      {"nginx replay", "/verdict", "10.0.0.3", "r-1", 403, "<h1>banned</h1>",
       "text/html; charset=utf-8"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::string> headers = {std::string("X-Real-IP: ") + k.ip,
                                        std::string("X-Forwarded-For: ") + k.ip};
    if (*k.request_id != '\0') headers.push_back(std::string("X-Request-Id: ") + k.request_id);
    gatesrv_test::HttpClient client(server.verdict_addresses()[0]);
    const auto a = client.Send(gatesrv_test::Get(k.target, headers));
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status, k.status);
    EXPECT_EQ(a->body, k.body);
    EXPECT_EQ(a->Header("Content-Type").value_or(""), k.content_type);
    // Rows that expect a body must also forbid caching: a stored deny page could otherwise be
    // shown to a visitor who has since been allowed.
    if (*k.body != '\0') {
      EXPECT_EQ(a->Header("Cache-Control").value_or(""), "no-store");
    }
  }
  server.Stop();
}

// ---- The group of Unix-socket listeners -------------------------------------------

std::string OwnGroupName() {
  // A gid may have no entry in the group database. getgrgid then returns null and the number is
  // used instead, a form the cases below also pass to Listen.
  const group* g = ::getgrgid(::getegid());
  return g != nullptr ? g->gr_name : std::to_string(::getegid());
}

TEST(ListenUnixGroup, TheSocketIsGivenToTheGroupBeforeAnyoneConnects) {
  testing_util::TempDir dir;
  struct Case {
    const char* name;
    std::string group;
    unsigned want_gid;
  };
  const Case cases[] = {
      {"own group by name", OwnGroupName(), static_cast<unsigned>(::getegid())},
      {"by number", std::to_string(::getegid()), static_cast<unsigned>(::getegid())},
      {"none given: the process's", "", static_cast<unsigned>(::getegid())},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    gatesrv::Listening l;
    const std::string path = dir.File("g.sock");
    base::Error err = gatesrv::Listen("unix:" + path, 0660, k.group, &l);
    ASSERT_FALSE(err) << err.Message();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(static_cast<unsigned>(st.st_gid), k.want_gid);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    ::close(l.fd);
    ::unlink(path.c_str());
  }
  // An ordinary user can give a file only to groups it belongs to, so a group foreign to the
  // process is tried here as root. The machine needs a group called nogroup.
  if (::geteuid() == 0) {
    // Root may give it to any group: one that is not its own.
    gatesrv::Listening l;
    const std::string path = dir.File("n.sock");
    ASSERT_FALSE(gatesrv::Listen("unix:" + path, 0660, "nogroup", &l));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    const group* g = ::getgrnam("nogroup");
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(st.st_gid, g->gr_gid);
    ::close(l.fd);
  }
}

TEST(ListenUnixGroup, AnUnknownGroupIsRefusedByNameAtTheCheckAndTheStart) {
  testing_util::TempDir dir;
  // ApplyConfigText takes the unknown name without an error. The refusal comes from Validate, and
  // again from Listen, with the same message.
  ServerConfig c;
  ASSERT_FALSE(ApplyConfigText("unix_group = \"no-such-group-here\"\nlisten = [\"unix:" +
                                   dir.File("x.sock") + "\"]\nops_listen = \"\"\n",
                               "g.toml", &c));
  const base::Error check = gatesrv::Validate(c);
  ASSERT_TRUE(check);
  EXPECT_EQ(check.Message(), "unix_group no-such-group-here: no such group");
  unsigned gid = 0;
  // 4294967295 is 2^32 - 1, which is (gid_t)-1 where gid_t has 32 bits, so it must be refused
  // although it fits an unsigned number.
  EXPECT_EQ(gatesrv::LookUpGroup("4294967295", &gid).Message(),
            "unix_group 4294967295: not a group id")
      << "chown's \"unchanged\", never a group";
  gatesrv::Listening l;
  const base::Error start = gatesrv::Listen("unix:" + dir.File("x.sock"), 0660, c.unix_group, &l);
  ASSERT_TRUE(start);
  EXPECT_EQ(start.Message(), "unix_group no-such-group-here: no such group");
  struct stat st {};
  EXPECT_NE(::stat(dir.File("x.sock").c_str(), &st), 0) << "no socket left behind";
}

// A group the process may not give files to (one it is not a member of): the
// start says so, naming it, and leaves no socket. As root, a child that has
// become nobody tries it.
TEST(ListenUnixGroup, AGroupTheProcessCannotUseIsReported) {
  // The directory is opened to all users because the forked child makes its socket there as user
  // 65534, not as the owner.
  testing_util::TempDir dir;
  ::chmod(dir.path().c_str(), 0777);
  const std::string path = dir.File("p.sock");
  // Returns text rather than asserting, since it may run in the child, whose gtest failures the
  // parent would not see. An unexpected success gives an empty string, which differs from `want`
  // too.
  const auto attempt = [&]() -> std::string {
    gatesrv::Listening l;
    const base::Error err = gatesrv::Listen("unix:" + path, 0660, "0", &l);
    if (!err) return "";
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return "socket left behind";
    return std::string(err.Message());
  };
  const std::string want = "listen unix:" + path +
                           ": giving the socket to group 0: Operation not permitted (the gate's "
                           "user is not a member of that group)";
  if (::geteuid() != 0) {
    // In group 0 the change of group would be allowed, leaving no error to compare.
    if (::getegid() == 0) GTEST_SKIP() << "in group 0 already";
    EXPECT_EQ(attempt(), want);
    return;
  }
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    const gid_t nobody_groups[] = {65534};
    // Groups and gid go first: once setuid has given up root, the process may no longer change
    // them. The supplementary list is replaced too, as a group 0 left in it could let the change
    // of group succeed.
    if (::setgroups(1, nobody_groups) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
      ::_exit(2);
    }
    const std::string got = attempt();
    (void)!::write(fds[1], got.data(), got.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent's write end had to be closed first: read returns 0 only when no writer is left, so
  // the loop below would otherwise never end.
  std::string got;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof(buf))) > 0;)
    got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  // The pipe is drained before the wait, so the child cannot be stuck writing while the parent
  // waits for it. Exit code 2 means that root was not dropped, and the text is then not compared.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child could not drop root";
  EXPECT_EQ(got, want);
}

}  // namespace
