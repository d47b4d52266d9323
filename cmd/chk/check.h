// The check command: asks the verdict daemon about one IP address.
//
//   chk [-s socket] address
//
// On an answer: the action's name (or its number in signed decimal) and a line
// feed on out_fd, and the action's number (its low 8 bits) as the exit status.
// 4 without output when the input ended before a whole answer frame; 125 with
// "ipverdict ip" and the option listing on err_fd when there is no address; 125
// with a failure report (one error log line, then "ERROR") on err_fd when
// connecting, framing, encoding, writing, reading or decoding failed; 2 for
// option errors and 0 for help, with the option parser's texts on err_fd.
//
// The whole exchange, connect to last read, is bounded by kExchangeTimeout; when
// it runs out, the step that was waiting fails with the system error text
// "i/o timeout".
#ifndef CHK_CMD_CHK_CHECK_H_
#define CHK_CMD_CHK_CHECK_H_

#include <chrono>
#include <span>
#include <string_view>

namespace chk {

inline constexpr std::string_view kDefaultSocketPath = "/var/run/corvane/vantor-daemon.sock";
inline constexpr std::chrono::seconds kExchangeTimeout{10};

struct RunOptions {
  // The bound on the whole exchange; tests shorten it.
  std::chrono::nanoseconds timeout = kExchangeTimeout;
  // Close the connection before returning. The command leaves it to the end of
  // the process, which releases it anyway, and saves the system call; callers
  // that go on running (tests) close it.
  bool close_connection = false;
};

// Runs the command with `argv` (argv[0] the invocation name) and returns the
// exit status. Never exits the process; the caller does.
int Run(std::span<const char* const> argv, int out_fd, int err_fd);
int RunWithOptions(std::span<const char* const> argv, int out_fd, int err_fd,
                   const RunOptions& options);

}  // namespace chk

#endif  // CHK_CMD_CHK_CHECK_H_
