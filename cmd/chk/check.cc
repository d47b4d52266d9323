#include "cmd/chk/check.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <new>
#include <string>

#include "client/client.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/base/small_buffer.h"
#include "internal/base/strcat.h"
#include "internal/flags/flags.h"
#include "internal/logging/logging.h"
#include "internal/msg/message.pb.h"

namespace chk {

namespace {

constexpr int kStatusNoAnswer = 4;
constexpr int kStatusFailure = 125;

// The report when even the failure report cannot be built for want of memory.
constexpr std::string_view kOutOfMemoryReport = "out of memory\nERROR\n";

// What an allocation failure is reported as: the running step's head, then
// "out of memory". The exchange's own steps name themselves in their errors.
constexpr std::string_view kStepArguments = "Can't parse arguments: ";
constexpr std::string_view kStepVerdict = "Can't write verdict: ";

// The failure report: one error entry through the logger, then "ERROR" and a line
// feed in one raw write, exit status 125.
class Reporter {
 public:
  Reporter(int fd, client::Clock::time_point started) : fd_(fd), started_(started) {}

  int Report(std::string_view msg) const {
    // The seconds counter runs from the start of the run; the wall clock is only
    // read here, on the failure path.
    const std::time_t now = std::time(nullptr);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(client::Clock::now() - started_);
    logging::Logger logger(fd_, now - static_cast<std::time_t>(elapsed.count()));
    logger.Error(msg);
    base::WriteFd(fd_, "ERROR\n");
    return kStatusFailure;
  }

 private:
  int fd_;
  client::Clock::time_point started_;
};

// "Can't write verdict: write: <system error text>", ": poll: ..." when the
// wait failed, ": i/o timeout" when the bound ran out first.
std::string VerdictWriteError(const base::WriteStatus& status) {
  if (status.timed_out) return base::StrCat(kStepVerdict, base::kTimeoutText);
  return base::StrCat(kStepVerdict, status.call, ": ", base::ErrnoText(status.errnum));
}

int ReportOutOfMemory(int err_fd, client::Clock::time_point started, std::string_view step) {
  try {
    return Reporter(err_fd, started).Report(base::StrCat(step, "out of memory"));
  } catch (const std::bad_alloc&) {
    base::WriteFd(err_fd, kOutOfMemoryReport);
    return kStatusFailure;
  }
}

// The steps of one run; `step` follows them for the report of an allocation
// failure, which RunWithOptions catches.
int RunSteps(std::span<const char* const> argv, int out_fd, int err_fd, const RunOptions& options,
             client::Clock::time_point started, std::string_view& step) {
  // The arguments after the program's name; a usual command line fits inside.
  const std::string_view program = argv.empty() || argv[0] == nullptr ? "" : argv[0];
  const std::size_t nargs = argv.empty() ? 0 : argv.size() - 1;
  base::SmallBuffer<std::string_view, 8> args;
  if (!args.Resize(nargs)) return ReportOutOfMemory(err_fd, started, step);
  for (std::size_t i = 0; i < nargs; ++i) args.data()[i] = argv[i + 1] ? argv[i + 1] : "";

  flags::FlagSet flags(program, err_fd);
  const std::string* socket_path =
      flags.String("s", client::kDefaultSocketPath, "socket file path");
  switch (flags.Parse(args.span())) {
    case flags::ParseResult::kOk:
      break;
    case flags::ParseResult::kHelp:
      return 0;
    case flags::ParseResult::kError:
      return 2;
  }
  if (flags.Args().empty()) {
    base::WriteFd(err_fd, base::StrCat("ipverdict ip\n", flags.Defaults()));
    return kStatusFailure;
  }
  const Reporter reporter(err_fd, started);
  step = {};

  // The command exits right after the exchange: the end of the process
  // releases the connection, unless the caller goes on running.
  client::Exchange exchange({.leave_open = !options.close_connection});
  msg::Request request;
  request.Ip = flags.Args()[0];
  exchange.Start(*socket_path, request, started + options.timeout);
  switch (exchange.Wait()) {
    case client::Outcome::kAnswered:
      break;
    case client::Outcome::kNoAnswer:
      return kStatusNoAnswer;
    case client::Outcome::kPending:
    case client::Outcome::kFailed:
      return reporter.Report(exchange.err().Message());
  }
  step = kStepVerdict;
  const msg::Response& response = exchange.response();
  const msg::Response_Action action = msg::GetAction(&response);
  std::string line = msg::String(action);
  line += '\n';
  // A verdict that does not reach standard output is a failure: a caller that
  // tells the answers apart by that line would read a DENY as an option error.
  // The exception is a reader that has gone: nobody is left to mislead, and the
  // status still carries the verdict.
  const base::WriteStatus wrote = base::WriteFdUntil(out_fd, line, started + options.timeout);
  if (!wrote.ok() && !(wrote.call == "write" && wrote.errnum == EPIPE)) {
    return reporter.Report(VerdictWriteError(wrote));
  }
  return static_cast<int>(static_cast<uint32_t>(action) & 0xFF);
}

}  // namespace

int RunWithOptions(std::span<const char* const> argv, int out_fd, int err_fd,
                   const RunOptions& options) {
  const auto started = client::Clock::now();
  std::string_view step = kStepArguments;
  // The standard containers report an allocation failure by throwing; nothing
  // else in the command throws.
  try {
    return RunSteps(argv, out_fd, err_fd, options, started, step);
  } catch (const std::bad_alloc&) {
    return ReportOutOfMemory(err_fd, started, step);
  }
}

int Run(std::span<const char* const> argv, int out_fd, int err_fd) {
  return RunWithOptions(argv, out_fd, err_fd, RunOptions{});
}

void TerminateOutOfMemory() noexcept {
  base::WriteFd(2, kOutOfMemoryReport);
  ::_exit(kStatusFailure);
}

}  // namespace chk
