/*
 * Matches the whole text against one report pattern, then takes the quoted message out and
 * unescapes it.
 */
#include "tests/reliability/report.h"

#include <regex>

namespace reliability {

std::optional<std::string> FailureMessage(const std::string& err) {
  static const std::regex kReport(
      R"re(time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)" level=error msg="((?:[^"\\]|\\.)*)"\nERROR\n)re");
  std::smatch m;
  if (!std::regex_match(err, m, kReport)) return std::nullopt;
  const std::string quoted = m[2].str();
  std::string msg;
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    // Skips the backslash so that the escaped character is added: a\"b gives a"b, while \n keeps
    // both characters.
    if (quoted[i] == '\\' && i + 1 < quoted.size() &&
        (quoted[i + 1] == '"' || quoted[i + 1] == '\\')) {
      ++i;
    }
    msg += quoted[i];
  }
  return msg;
}

}  // namespace reliability
