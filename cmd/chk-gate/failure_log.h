// The gate's own lines about its daemon, for the journal: the first failed
// exchange of each step and kind in an outage at once, otherwise at most one
// line per interval with the count since the last, and one line when
// exchanges are answered again. Every
// loop reports here; the request path costs an atomic add and a clock read
// unless a line is due, and only then takes the lock.
#ifndef CHK_CMD_CHK_GATE_FAILURE_LOG_H_
#define CHK_CMD_CHK_GATE_FAILURE_LOG_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "client/failure.h"

namespace gatesrv {

// Lines at or above the level are written: error < warn < info.
enum class LogLevel : uint8_t { kError = 0, kWarn = 1, kInfo = 2 };

// "error", "warn", "info"; false for anything else.
bool ParseLogLevel(std::string_view text, LogLevel* level);

class FailureLog {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Now = std::function<TimePoint()>;
  using Sink = std::function<void(std::string_view line)>;

  // `now` empty: the steady clock; `sink` empty: standard error. A line ends
  // with '\n'.
  FailureLog(std::string socket, LogLevel level, Now now, Sink sink,
             std::chrono::nanoseconds interval = std::chrono::seconds(10));
  FailureLog(const FailureLog&) = delete;
  FailureLog& operator=(const FailureLog&) = delete;

  // A failed exchange: `failure` its step, kind and errno (step kNone: the
  // daemon closed without answering); `policy` what answered instead
  // ("failing open"). `stand_in`: a remembered or cached verdict answered, a
  // warning rather than an error.
  void Failed(const client::Failure& failure, std::string_view policy, bool stand_in);
  // An answered exchange.
  void Answered();

 private:
  int64_t NowNanos() const;
  void Write(LogLevel level, const std::string& line);

  const std::string socket_;
  const LogLevel level_;
  const Now now_;
  const Sink sink_;
  const int64_t interval_ns_;
  std::atomic<bool> failing_{false};
  std::atomic<uint64_t> count_{0};  // failures not yet in a line
  // The step × kind pairs already in a line of this outage, a bit each.
  std::atomic<uint64_t> seen_[2] = {0, 0};
  std::atomic<int64_t> next_ns_{0};  // no line before this (0: none written yet)
  std::mutex mu_;                    // one writer of lines at a time
  uint64_t total_ = 0;               // failures of this outage in lines, under mu_
  int64_t since_ns_ = 0;             // the outage's first line, under mu_
};

}  // namespace gatesrv

#endif  // CHK_CMD_CHK_GATE_FAILURE_LOG_H_
