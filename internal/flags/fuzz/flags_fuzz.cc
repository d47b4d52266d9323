// The option parser over random argument vectors, set up as the command sets it
// up (one text option `s`): it never crashes, and its outcome is the one the
// option rules give, worked out here independently: a run (kOk) with the value
// of -s and the positional arguments, the usage text for help (kHelp), or one
// error line and the usage text (kError), each written in full, byte for byte.
//
// Input: the argument vector, arguments separated by NUL bytes; the first one is
// the invocation name.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/flags/flags.h"
#include "internal/testing/process.h"

namespace {

constexpr std::string_view kDefault = "/var/run/corvane/vantor-daemon.sock";

struct Want {
  flags::ParseResult result = flags::ParseResult::kOk;
  std::string value{kDefault};
  std::vector<std::string_view> args;
  std::string error_line;  // for kError
};

// The rules: options first, one or two dashes, the value after "=" or as the
// next argument whatever it holds; parsing stops at the first argument that
// does not begin with "-" or is a lone "-", and at "--", which is dropped;
// "h" and "help" ask for help; any other name but "s" is not defined; three or
// more dashes, or a name that begins with "=", is bad syntax.
Want Expect(const std::vector<std::string_view>& args) {
  Want w;
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    std::size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {
        ++i;
        break;
      }
    }
    std::string_view name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      w.result = flags::ParseResult::kError;
      w.error_line = "bad flag syntax: " + std::string(a);
      return w;
    }
    ++i;
    std::string_view value;
    bool has_value = false;
    if (const std::size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name != "s") {
      if (name == "h" || name == "help") {
        w.result = flags::ParseResult::kHelp;
      } else {
        w.result = flags::ParseResult::kError;
        w.error_line = "flag provided but not defined: -" + std::string(name);
      }
      return w;
    }
    if (!has_value) {
      if (i == args.size()) {
        w.result = flags::ParseResult::kError;
        w.error_line = "flag needs an argument: -s";
        return w;
      }
      value = args[i++];
    }
    w.value = std::string(value);
  }
  w.args.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return w;
}

// The usage text, from the fixed listing (not from the parser).
std::string Usage(std::string_view program) {
  return "Usage of " + std::string(program) + ":\n  -s string\n    \tsocket file path (default \"" +
         std::string(kDefault) + "\")\n";
}

[[noreturn]] void Fail(const char* what, const std::string& got, const std::string& want) {
  std::fprintf(stderr, "flags_fuzz: %s\n got: %s\nwant: %s\n", what, got.c_str(), want.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int out = ::memfd_create("flags-out", MFD_CLOEXEC);
  if (out < 0) std::abort();
  if (::ftruncate(out, 0) != 0 || ::lseek(out, 0, SEEK_SET) != 0) std::abort();

  const std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> argv;
  for (std::size_t start = 0;;) {
    const std::size_t nul = input.find('\0', start);
    argv.push_back(std::string_view(input).substr(start, nul - start));
    if (nul == std::string::npos) break;
    start = nul + 1;
  }
  const std::string_view program = argv[0];
  const std::vector<std::string_view> args(argv.begin() + 1, argv.end());

  flags::FlagSet fs(program, out);
  const std::string* s = fs.String("s", kDefault, "socket file path");
  const flags::ParseResult got = fs.Parse(args);
  const std::string text = testing_util::ReadAll(out);
  const Want want = Expect(args);

  if (got != want.result) {
    Fail("outcome", std::to_string(static_cast<int>(got)),
         std::to_string(static_cast<int>(want.result)));
  }
  if (fs.Usage() != Usage(program)) Fail("usage text", fs.Usage(), Usage(program));
  switch (want.result) {
    case flags::ParseResult::kOk: {
      if (!text.empty()) Fail("output of a run", text, "");
      if (*s != want.value) Fail("value of -s", *s, want.value);
      const auto left = fs.Args();
      if (left.size() != want.args.size()) {
        Fail("positional count", std::to_string(left.size()), std::to_string(want.args.size()));
      }
      for (std::size_t i = 0; i < left.size(); ++i) {
        if (left[i] != want.args[i]) {
          Fail("positional argument", std::string(left[i]), std::string(want.args[i]));
        }
      }
      break;
    }
    case flags::ParseResult::kHelp:
      if (text != Usage(program)) Fail("help text", text, Usage(program));
      break;
    case flags::ParseResult::kError:
      if (text != want.error_line + "\n" + Usage(program)) {
        Fail("error text", text, want.error_line + "\n" + Usage(program));
      }
      break;
  }
  return 0;
}
