#include "cmd/chk/check.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/flags/flags.h"
#include "internal/frame/frame.h"
#include "internal/logging/logging.h"
#include "internal/msg/message.pb.h"
#include "internal/scan/scan.h"
#include "internal/unixsock/unixsock.h"

namespace chk {

using frame::CheckFrameSize;
using frame::kFrameHeaderSize;
using frame::kMaxAnswerSize;
using frame::PutFrameLength;
using frame::ScanMsg;

namespace {

constexpr int kStatusNoAnswer = 4;
constexpr int kStatusFailure = 125;

// The report when even the failure report cannot be built for want of memory.
constexpr std::string_view kOutOfMemoryReport = "out of memory\nERROR\n";

// What an allocation failure is reported as: the running step's head, then
// "out of memory". The exchange's own steps name themselves in their errors.
constexpr std::string_view kStepArguments = "Can't parse arguments: ";
constexpr std::string_view kStepVerdict = "Can't write verdict: ";

// Feeds the token reader from the connection.
class ConnSource final : public scan::Source {
 public:
  explicit ConnSource(unixsock::Conn& conn) : conn_(conn) {}
  scan::ReadResult Read(std::span<uint8_t> buf) override {
    auto [n, err] = conn_.Read(buf);
    if (err) return {.n = 0, .eof = false, .err = err};
    return {.n = n, .eof = n == 0, .err = {}};
  }

 private:
  unixsock::Conn& conn_;
};

// The failure report: one error entry through the logger, then "ERROR" and a line
// feed in one raw write, exit status 125.
class Reporter {
 public:
  Reporter(int fd, unixsock::Clock::time_point started) : fd_(fd), started_(started) {}

  int Fail(std::string_view msg) const {
    // The seconds counter runs from the start of the run; the wall clock is only
    // read here, on the failure path.
    const std::time_t now = std::time(nullptr);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(unixsock::Clock::now() - started_);
    logging::Logger logger(fd_, now - static_cast<std::time_t>(elapsed.count()));
    logger.Error(msg);
    base::WriteFd(fd_, "ERROR\n");
    return kStatusFailure;
  }

  int Fail(std::string_view format_head, const base::Error& err) const {
    std::string msg(format_head);
    msg += err.Message();
    return Fail(msg);
  }

 private:
  int fd_;
  unixsock::Clock::time_point started_;
};

// "Can't write verdict: write: <system error text>", ": poll: ..." when the
// wait failed, ": i/o timeout" when the bound ran out first.
std::string VerdictWriteError(const base::WriteStatus& status) {
  std::string text(kStepVerdict);
  if (status.timed_out) {
    text += unixsock::kTimeoutText;
  } else {
    text += status.call;
    text += ": ";
    text += unixsock::ErrnoText(status.errnum);
  }
  return text;
}

// The steps of one run; `step` follows them for the report of an allocation
// failure, which RunWithOptions catches.
int RunSteps(std::span<const char* const> argv, int out_fd, int err_fd, const RunOptions& options,
             unixsock::Clock::time_point started, std::string_view& step) {
  // The arguments after the program's name, without a heap allocation for the
  // usual short command lines.
  const std::string_view program = argv.empty() || argv[0] == nullptr ? "" : argv[0];
  const std::size_t nargs = argv.empty() ? 0 : argv.size() - 1;
  std::array<std::string_view, 8> small;
  std::vector<std::string_view> large;
  std::span<std::string_view> args;
  if (nargs <= small.size()) {
    args = std::span(small).first(nargs);
  } else {
    large.resize(nargs);
    args = large;
  }
  for (std::size_t i = 0; i < nargs; ++i) args[i] = argv[i + 1] ? argv[i + 1] : "";

  flags::FlagSet flags(program, err_fd);
  const std::string* socket_path = flags.String("s", kDefaultSocketPath, "socket file path");
  switch (flags.Parse(args)) {
    case flags::ParseResult::kOk:
      break;
    case flags::ParseResult::kHelp:
      return 0;
    case flags::ParseResult::kError:
      return 2;
  }
  if (flags.Args().empty()) {
    std::string text = "ipverdict ip\n";
    text += flags.Defaults();
    base::WriteFd(err_fd, text);
    return kStatusFailure;
  }
  const Reporter report(err_fd, started);
  step = {};

  auto [conn, dial_err] = unixsock::Dial(*socket_path, started + options.timeout);
  struct Release {
    unixsock::Conn& conn;
    bool close;
    ~Release() {
      if (!close) conn.Release();
    }
  } release{conn, options.close_connection};
  if (dial_err) {
    std::string head = "Can't dial '";
    head += *socket_path;
    head += "': ";
    return report.Fail(head, dial_err);
  }

  msg::Request request;
  request.Ip = flags.Args()[0];
  // The frame is built in one buffer: the length, then the encoding written in
  // place behind it, so that it goes out with one write.
  const int64_t size = request.Size();
  if (base::Error err = CheckFrameSize("request", static_cast<uint64_t>(size))) {
    return report.Fail("Can't frame request: ", err);
  }
  const auto payload_size = static_cast<std::size_t>(size);
  // A usual request fits on the stack; a long address takes the heap.
  std::array<uint8_t, 256> small_frame;
  std::vector<uint8_t> large_frame;
  std::span<uint8_t> request_frame;
  if (kFrameHeaderSize + payload_size <= small_frame.size()) {
    request_frame = std::span(small_frame).first(kFrameHeaderSize + payload_size);
  } else {
    large_frame.resize(kFrameHeaderSize + payload_size);
    request_frame = large_frame;
  }
  PutFrameLength(request_frame.first<kFrameHeaderSize>(), payload_size);
  if (auto [n, err] = request.MarshalToSizedBuffer(request_frame.subspan(kFrameHeaderSize)); err) {
    return report.Fail("Can't marshal request: ", err);
  }

  auto [written, write_err] = conn.Write(request_frame);
  if (write_err) return report.Fail("Can't write to socket: ", write_err);
  if (written != request_frame.size())
    return report.Fail("Unexpected. Not all data wrote to socket");

  ConnSource source(conn);
  scan::Scanner scanner(source, ScanMsg, kMaxAnswerSize);
  if (!scanner.Scan()) {
    if (base::Error err = scanner.Err()) return report.Fail("Can't read answer: ", err);
    return kStatusNoAnswer;
  }

  msg::Response response;
  if (base::Error err = response.Unmarshal(scanner.Token())) {
    return report.Fail("Can't unmarshal answer: ", err);
  }
  step = kStepVerdict;
  const msg::Response_Action action = msg::GetAction(&response);
  std::string line = msg::String(action);
  line += '\n';
  // A verdict that does not reach standard output is a failure: a caller that
  // tells the answers apart by that line would read a DENY as an option error.
  // The exception is a reader that has gone: nobody is left to mislead, and the
  // status still carries the verdict.
  const base::WriteStatus wrote = base::WriteFdUntil(out_fd, line, started + options.timeout);
  if (!wrote.ok() && !(wrote.call == "write" && wrote.errnum == EPIPE)) {
    return report.Fail(VerdictWriteError(wrote));
  }
  return static_cast<int>(static_cast<uint32_t>(action) & 0xFF);
}

int ReportOutOfMemory(int err_fd, unixsock::Clock::time_point started, std::string_view step) {
  try {
    std::string msg(step);
    msg += "out of memory";
    return Reporter(err_fd, started).Fail(msg);
  } catch (const std::bad_alloc&) {
    base::WriteFd(err_fd, kOutOfMemoryReport);
    return kStatusFailure;
  }
}

}  // namespace

int RunWithOptions(std::span<const char* const> argv, int out_fd, int err_fd,
                   const RunOptions& options) {
  const auto started = unixsock::Clock::now();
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
