#include "internal/flags/flags.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

namespace flags {
namespace {

constexpr std::string_view kDefaultPath = "/var/run/corvane/vantor-daemon.sock";
constexpr std::string_view kListing =
    "  -s string\n    \tsocket file path (default \"/var/run/corvane/vantor-daemon.sock\")\n";

std::string UsageOf(std::string_view program) {
  return "Usage of " + std::string(program) + ":\n" + std::string(kListing);
}

// What the parser writes goes to an in-memory file that the test reads back.
class Output {
 public:
  Output() : fd_(memfd_create("flags_test", 0)) {}
  ~Output() {
    if (fd_ >= 0) close(fd_);
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  int fd() const { return fd_; }
  std::string Text() const {
    std::string out;
    char buf[4096];
    off_t pos = 0;
    for (;;) {
      ssize_t n = pread(fd_, buf, sizeof buf, pos);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      pos += n;
    }
    return out;
  }

 private:
  int fd_;
};

struct Case {
  const char* name;
  std::vector<std::string_view> args;
  ParseResult want_result;
  std::string want_s;
  std::vector<std::string_view> want_args;
  std::string want_out;
};

TEST(Parse, EachArgumentVectorGivesItsResultValueArgumentsAndText) {
  const std::string usage = UsageOf("chk");
  const std::string path(kDefaultPath);
  const Case cases[] = {
      {"nothing", {}, ParseResult::kOk, path, {}, ""},
      {"address only", {"1.2.3.4"}, ParseResult::kOk, path, {"1.2.3.4"}, ""},
      {"value as next argument", {"-s", "/x", "1.2.3.4"}, ParseResult::kOk, "/x", {"1.2.3.4"}, ""},
      {"two dashes", {"--s", "/x", "a"}, ParseResult::kOk, "/x", {"a"}, ""},
      {"value after =", {"-s=/x", "a"}, ParseResult::kOk, "/x", {"a"}, ""},
      {"two dashes and =", {"--s=/x", "a"}, ParseResult::kOk, "/x", {"a"}, ""},
      {"empty value after =", {"-s=", "a"}, ParseResult::kOk, "", {"a"}, ""},
      {"empty next argument", {"-s", ""}, ParseResult::kOk, "", {}, ""},
      {"value holds =", {"-s=a=b"}, ParseResult::kOk, "a=b", {}, ""},
      {"next argument taken though it looks like an option",
       {"-s", "-x", "a"},
       ParseResult::kOk,
       "-x",
       {"a"},
       ""},
      {"next argument taken though it is --", {"-s", "--", "a"}, ParseResult::kOk, "--", {"a"}, ""},
      {"next argument taken though it is -h", {"-s", "-h"}, ParseResult::kOk, "-h", {}, ""},
      {"later overrides earlier", {"-s", "/a", "--s=/b", "ip"}, ParseResult::kOk, "/b", {"ip"}, ""},
      {"the last of many wins",
       {"-s", "/a", "-s", "/b", "-s", "/c", "-s", "/d", "-s", "/e", "ip"},
       ParseResult::kOk,
       "/e",
       {"ip"},
       ""},
      {"options after the address are positional",
       {"ip", "-s", "/x"},
       ParseResult::kOk,
       path,
       {"ip", "-s", "/x"},
       ""},
      {"lone dash is positional", {"-", "-s", "/x"}, ParseResult::kOk, path, {"-", "-s", "/x"}, ""},
      {"empty argument is positional",
       {"", "-s", "/x"},
       ParseResult::kOk,
       path,
       {"", "-s", "/x"},
       ""},
      {"-- dropped, then an address with a dash", {"--", "-x"}, ParseResult::kOk, path, {"-x"}, ""},
      {"only the first -- is dropped", {"--", "--"}, ParseResult::kOk, path, {"--"}, ""},
      {"-- at the end leaves no arguments", {"-s=/x", "--"}, ParseResult::kOk, "/x", {}, ""},
      {"help before an address", {"--help", "ip"}, ParseResult::kHelp, path, {}, usage},
      {"option, --, address",
       {"-s", "/x", "--", "-1", "b"},
       ParseResult::kOk,
       "/x",
       {"-1", "b"},
       ""},
      {"help", {"-h"}, ParseResult::kHelp, path, {}, usage},
      {"help, two dashes", {"--help"}, ParseResult::kHelp, path, {}, usage},
      {"help with a value", {"-help=foo"}, ParseResult::kHelp, path, {}, usage},
      {"h with an empty value", {"--h="}, ParseResult::kHelp, path, {}, usage},
      {"help ends parsing", {"-h", "-x", "-s"}, ParseResult::kHelp, path, {}, usage},
      {"help lists the built-in default", {"-s", "/x", "-h"}, ParseResult::kHelp, "/x", {}, usage},
      {"undefined",
       {"-x"},
       ParseResult::kError,
       path,
       {},
       "flag provided but not defined: -x\n" + usage},
      {"undefined, name without dashes and value",
       {"--xyz=1", "a"},
       ParseResult::kError,
       path,
       {},
       "flag provided but not defined: -xyz\n" + usage},
      {"undefined with an empty value",
       {"-x="},
       ParseResult::kError,
       path,
       {},
       "flag provided but not defined: -x\n" + usage},
      {"names are case-sensitive",
       {"-S", "/x"},
       ParseResult::kError,
       path,
       {},
       "flag provided but not defined: -S\n" + usage},
      {"h is not a prefix",
       {"-hx"},
       ParseResult::kError,
       path,
       {},
       "flag provided but not defined: -hx\n" + usage},
      {"name as written",
       {"- s"},
       ParseResult::kError,
       path,
       {},
       "flag provided but not defined: - s\n" + usage},
      {"first error ends parsing",
       {"-x", "-h"},
       ParseResult::kError,
       path,
       {},
       "flag provided but not defined: -x\n" + usage},
      {"missing value",
       {"-s"},
       ParseResult::kError,
       path,
       {},
       "flag needs an argument: -s\n" + usage},
      {"missing value, two dashes",
       {"-s", "/a", "--s"},
       ParseResult::kError,
       "/a",
       {},
       "flag needs an argument: -s\n" + usage},
      {"three dashes",
       {"---s", "/x"},
       ParseResult::kError,
       path,
       {},
       "bad flag syntax: ---s\n" + usage},
      {"name begins with =",
       {"-=x"},
       ParseResult::kError,
       path,
       {},
       "bad flag syntax: -=x\n" + usage},
      {"two dashes and =",
       {"--=", "a"},
       ParseResult::kError,
       path,
       {},
       "bad flag syntax: --=\n" + usage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Output out;
    ASSERT_GE(out.fd(), 0);
    FlagSet fs("chk", out.fd());
    std::string* s = fs.String("s", kDefaultPath, "socket file path");
    EXPECT_EQ(fs.Parse(c.args), c.want_result);
    EXPECT_EQ(*s, c.want_s);
    if (c.want_result == ParseResult::kOk) {
      EXPECT_EQ(std::vector<std::string_view>(fs.Args().begin(), fs.Args().end()), c.want_args);
    }
    EXPECT_EQ(out.Text(), c.want_out);
  }
}

TEST(Usage, ProgramNameUnchanged) {
  for (std::string_view program : {"chk", "./build/cmd/chk/chk", "", "a b"}) {
    SCOPED_TRACE(program);
    FlagSet fs(program, -1);
    fs.String("s", kDefaultPath, "socket file path");
    EXPECT_EQ(fs.Usage(), UsageOf(program));
    EXPECT_EQ(fs.Defaults(), kListing);
  }
}

TEST(Defaults, BuiltInDefaultAfterParse) {
  FlagSet fs("chk", -1);
  std::string* s = fs.String("s", kDefaultPath, "socket file path");
  const std::string_view args[] = {"-s", "/tmp/other.sock", "1.2.3.4"};
  ASSERT_EQ(fs.Parse(args), ParseResult::kOk);
  EXPECT_EQ(*s, "/tmp/other.sock");
  EXPECT_EQ(fs.Defaults(), kListing);
}

// The default is shown as %q shows it, and the listing is sorted by name.
TEST(Defaults, QuotesDefaultsAndSortsByName) {
  FlagSet fs("p", -1);
  fs.String("zeta", "a\"b\n", "last");
  fs.String("alpha", "", "first, no default shown");
  EXPECT_EQ(fs.Defaults(),
            "  -alpha string\n    \tfirst, no default shown\n"
            "  -zeta string\n    \tlast (default \"a\\\"b\\n\")\n");
}

// A switch takes no value from the next argument; "=true"/"=false" only.
TEST(Bool, SwitchesTakeNoValue) {
  struct SwitchCase {
    std::vector<std::string_view> args;
    ParseResult want;
    bool want_on;
    std::vector<std::string_view> want_args;
  };
  const SwitchCase cases[] = {
      {{}, ParseResult::kOk, false, {}},
      {{"-v"}, ParseResult::kOk, true, {}},
      {{"--v", "x"}, ParseResult::kOk, true, {"x"}},
      {{"-v", "-s", "p"}, ParseResult::kOk, true, {}},
      {{"-v=true"}, ParseResult::kOk, true, {}},
      {{"-v", "-v=false"}, ParseResult::kOk, false, {}},
      {{"-v=yes"}, ParseResult::kError, false, {}},
  };
  for (const SwitchCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    FlagSet fs("p", -1);
    bool* v = fs.Bool("v", "verbose");
    fs.String("s", "", "");
    ASSERT_EQ(fs.Parse(c.args), c.want);
    if (c.want != ParseResult::kOk) continue;
    EXPECT_EQ(*v, c.want_on);
    EXPECT_EQ(std::vector<std::string_view>(fs.Args().begin(), fs.Args().end()), c.want_args);
  }
  FlagSet fs("p", -1);
  fs.Bool("v", "verbose");
  fs.String("s", "x", "socket");
  EXPECT_EQ(fs.Defaults(), "  -s string\n    \tsocket (default \"x\")\n  -v\n    \tverbose\n");
}

// Pointers handed out earlier stay valid while more options are defined.
TEST(String, PointersSurviveMoreDefinitions) {
  FlagSet fs("p", -1);
  std::string* first = fs.String("a", "1", "");
  for (int i = 0; i < 100; ++i) fs.String("n" + std::to_string(i), "", "");
  const std::string_view args[] = {"-a", "2"};
  ASSERT_EQ(fs.Parse(args), ParseResult::kOk);
  EXPECT_EQ(*first, "2");
}

}  // namespace
}  // namespace flags
