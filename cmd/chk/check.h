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
// The socket path is client::kDefaultSocketPath unless -s names one. The whole
// exchange, connect to last read, is bounded by client::kDefaultTimeout (10 s);
// when it runs out, the step that was waiting fails with the system error text
// "i/o timeout".
//
// A verdict line that cannot be written is a failure (125, failure report
// "Can't write verdict: write: <system error text>"), except a broken pipe: the
// reader has gone, and the status still carries the verdict. A non-blocking
// out_fd that is full is waited for within the same bound, counted from the
// start of the run ("Can't write verdict: i/o timeout" when it runs out).
//
// An allocation failure is a failure report too: "<step>: out of memory" with
// the step that was running ("Can't parse arguments", "Can't write verdict", the
// exchange's own steps), plain "out of memory" where the step is not known, and
// when even that report cannot be built, the fixed lines "out of memory" and
// "ERROR"; status 125 in every case.
#ifndef CHK_CMD_CHK_CHECK_H_
#define CHK_CMD_CHK_CHECK_H_

#include <chrono>
#include <span>
#include <string_view>

#include "client/client.h"  // the default socket path and bound

namespace chk {

struct RunOptions {
  // The bound on the whole exchange; tests shorten it.
  std::chrono::nanoseconds timeout = client::kDefaultTimeout;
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

// For std::set_terminate: an exception can only be an allocation failure, so
// this writes the fixed lines "out of memory" and "ERROR" to descriptor 2 and
// ends the process with status 125 (without exit handlers).
[[noreturn]] void TerminateOutOfMemory() noexcept;

}  // namespace chk

#endif  // CHK_CMD_CHK_CHECK_H_
