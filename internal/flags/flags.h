// Command-line option parser: named text options and switches, generated usage,
// fixed error texts.
//
// Rules: one or two dashes before a name; a text option's value after "=" or as
// the next argument (taken whatever it holds); a switch takes no value (only
// "=true" or "=false" after its name); a later occurrence overrides an earlier
// one; parsing stops at the first argument that does not begin with "-" or is a
// lone "-"; "--" stops parsing and is dropped; "h" and "help" ask for help.
#ifndef CHK_INTERNAL_FLAGS_FLAGS_H_
#define CHK_INTERNAL_FLAGS_FLAGS_H_

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace flags {

enum class ParseResult {
  kOk,     // options taken; Args() holds the positional arguments
  kHelp,   // help was asked for; the usage text was written (exit status 0)
  kError,  // an error line and the usage text were written (exit status 2)
};

class FlagSet {
 public:
  // `program` is the invocation name shown in "Usage of %s:"; messages go to `out_fd`.
  FlagSet(std::string_view program, int out_fd);

  // Defines a text option. The returned pointer stays valid for the FlagSet's life
  // and holds the default until parsing sets it. Defining a name twice keeps the
  // first definition and returns its pointer.
  std::string* String(std::string_view name, std::string_view default_value,
                      std::string_view usage);

  // Defines a switch, false until its name is given. The same lifetime and
  // second-definition rules as String().
  bool* Bool(std::string_view name, std::string_view usage);

  // Parses `args` (the arguments after the program name). Stops at the first
  // error or help request without looking at the arguments after it; the help
  // text or the error line and the usage text go to `out_fd` in one write.
  // Args() then views the strings of `args`, which must outlive its use.
  ParseResult Parse(std::span<const std::string_view> args);

  // Positional arguments left after parsing.
  std::span<const std::string_view> Args() const { return args_; }

  // The option listing, sorted by name, always with the built-in defaults
  // quoted as %q (no "(default ...)" part when the default is empty):
  //   "  -s string\n    \tsocket file path (default \"...\")\n"
  // and a switch without " string": "  -v\n    \tverbose\n".
  std::string Defaults() const;
  // "Usage of <program>:\n" followed by Defaults().
  std::string Usage() const;

 private:
  struct Flag {
    std::string name;
    std::string default_value;
    std::string usage;
    std::unique_ptr<std::string> value;  // null for a switch
    std::unique_ptr<bool> on;            // null for a text option
  };
  Flag* Find(std::string_view name);
  void ReportError(std::string_view line);  // writes line, "\n" and the usage text

  std::string program_;
  int out_fd_;
  std::vector<Flag> flags_;  // in definition order; the listing sorts by name
  std::vector<std::string_view> args_;
};

}  // namespace flags

#endif  // CHK_INTERNAL_FLAGS_FLAGS_H_
