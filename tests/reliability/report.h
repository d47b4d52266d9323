// The command's failure report as it reaches a pipe or file: one key=value log
// line (time, level, msg), then "ERROR".
#ifndef CHK_TESTS_RELIABILITY_REPORT_H_
#define CHK_TESTS_RELIABILITY_REPORT_H_

#include <optional>
#include <string>

namespace reliability {

// The message of `err` when it is exactly one failure report; none otherwise.
// Messages here hold no character that the log quotes with an escape other
// than \" and \\, which are undone.
std::optional<std::string> FailureMessage(const std::string& err);

}  // namespace reliability

#endif  // CHK_TESTS_RELIABILITY_REPORT_H_
