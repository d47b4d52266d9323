/*
 * Turns a stream of exchange results into rate-limited lines. Failed counts each failure in an
 * atomic and returns early while no line is due and the step and kind are known; otherwise it
 * takes the lock, checks again and writes. Answered closes an outage with one line. Both move
 * next_ns_ on, so a recovery line holds back the next failure line just as a failure line does.
 */
#include "cmd/chk-gate/failure_log.h"

#include <cstdio>
#include <system_error>
#include <utility>

namespace gatesrv {

bool ParseLogLevel(std::string_view text, LogLevel* level) {
  if (text == "error") {
    *level = LogLevel::kError;
  } else if (text == "warn") {
    *level = LogLevel::kWarn;
  } else if (text == "info") {
    *level = LogLevel::kInfo;
  } else {
    return false;
  }
  return true;
}

FailureLog::FailureLog(std::string socket, LogLevel level, Now now, Sink sink,
                       std::chrono::nanoseconds interval)
    : socket_(std::move(socket)),
      level_(level),
      now_(std::move(now)),
      sink_(std::move(sink)),
      interval_ns_(interval.count()) {}

int64_t FailureLog::NowNanos() const {
  const TimePoint t = now_ ? now_() : std::chrono::steady_clock::now();
  // Never 0, which next_ns_ keeps for "no line yet".
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return ns == 0 ? 1 : ns;
}

void FailureLog::Write(LogLevel level, const std::string& line) {
  // A larger value is less severe: a kInfo (2) line is dropped at level kWarn (1). The callers
  // have updated counts and next_ns_ by then, so the level does not change the rate. They also
  // hold mu_, so a sink must not call back into the log.
  if (level > level_) return;
  if (sink_) {
    sink_(line);
  } else {
    (void)std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

namespace {

std::string Describe(const client::Failure& f) {
  std::string out;
  if (f.step == client::Step::kNone) {
    out = "no_answer (the daemon closed without answering)";
  } else {
    out.append(client::StepName(f.step));
    out += ' ';
    out.append(client::KindName(f.kind));
  }
  if (f.errnum != 0) {
    out += ": ";
    out += std::system_category().message(f.errnum);
    out += " (errno ";
    out += std::to_string(f.errnum);
    out += ')';
  }
  return out;
}

// Rounds down to whole seconds: 1,900,000,000 ns gives "1 s".
std::string Seconds(int64_t ns) { return std::to_string(ns / 1'000'000'000) + " s"; }

}  // namespace

void FailureLog::Failed(const client::Failure& failure, std::string_view policy, bool stand_in) {
  count_.fetch_add(1, std::memory_order_relaxed);
  const int64_t now = NowNanos();
  const int64_t next = next_ns_.load(std::memory_order_relaxed);
  // Steps and kinds are small enums: a pair outside the bits is never "new".
  const unsigned pair =
      (static_cast<unsigned>(failure.step) << 4) | (static_cast<unsigned>(failure.kind) & 15u);
  // The step sits above four bits of kind, and the result is split over two 64-bit words. Step 5
  // with kind 2 gives 82: word 1, bit 18.
  const uint64_t bit = uint64_t{1} << (pair & 63u);
  // The range tests come first, so seen_ is indexed only with a pair below 128.
  const bool known = static_cast<unsigned>(failure.step) >= 8 ||
                     static_cast<unsigned>(failure.kind) >= 16 ||
                     (seen_[pair >> 6].load(std::memory_order_relaxed) & bit) != 0;
  if (known && next != 0 && now < next) {
    // Counted for the next line; the outage starts now if it had not.
    if (!failing_.load(std::memory_order_relaxed)) {
      std::lock_guard<std::mutex> lock(mu_);
      if (!failing_.load(std::memory_order_relaxed)) {
        failing_.store(true, std::memory_order_relaxed);
        since_ns_ = now;
      }
    }
    return;
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Another loop may have written a line while this one waited for the lock. If so, this failure
  // stays in count_ for the next line, unless its pair is still new.
  if (const int64_t n = next_ns_.load(std::memory_order_relaxed); n != 0 && now < n) {
    if (known || (seen_[pair >> 6].load(std::memory_order_relaxed) & bit) != 0) return;
  }
  // Reading and zeroing in one step loses no failure that another loop adds meanwhile: it lands in
  // this line or the next.
  const uint64_t count = count_.exchange(0, std::memory_order_relaxed);
  std::string line = "chk-gate: daemon ";
  line += socket_;
  if (!failing_.load(std::memory_order_relaxed)) {
    failing_.store(true, std::memory_order_relaxed);
    since_ns_ = now;
    total_ = 0;
    // An outage that starts with a line of its own names its kinds anew.
    seen_[0].store(0, std::memory_order_relaxed);
    seen_[1].store(0, std::memory_order_relaxed);
  }
  if (static_cast<unsigned>(failure.step) < 8 && static_cast<unsigned>(failure.kind) < 16) {
    seen_[pair >> 6].fetch_or(bit, std::memory_order_relaxed);
  }
  // The count can be 0 here when another loop's line has already taken this failure.
  if (total_ == 0 && count <= 1) {
    line += ": exchange failed: ";
  } else {
    line += ": exchanges failing: ";
    line += std::to_string(count);
    line += " since the last line, last ";
  }
  total_ += count;
  line += Describe(failure);
  line += "; ";
  line.append(policy);
  line += '\n';
  next_ns_.store(now + interval_ns_, std::memory_order_relaxed);
  Write(stand_in ? LogLevel::kWarn : LogLevel::kError, line);
}

void FailureLog::Answered() {
  if (!failing_.load(std::memory_order_relaxed)) return;
  const int64_t now = NowNanos();
  if (now < next_ns_.load(std::memory_order_relaxed)) return;  // said at the next answer
  std::lock_guard<std::mutex> lock(mu_);
  if (!failing_.load(std::memory_order_relaxed)) return;
  if (now < next_ns_.load(std::memory_order_relaxed)) return;
  failing_.store(false, std::memory_order_relaxed);
  // Adds the failures that no line has reported yet, so the total covers the whole outage.
  total_ += count_.exchange(0, std::memory_order_relaxed);
  std::string line = "chk-gate: daemon ";
  line += socket_;
  line += ": exchanges answered again after ";
  line += std::to_string(total_);
  line += total_ == 1 ? " failure over " : " failures over ";
  line += Seconds(now - since_ns_);
  line += '\n';
  total_ = 0;
  next_ns_.store(now + interval_ns_, std::memory_order_relaxed);
  Write(LogLevel::kInfo, line);
}

}  // namespace gatesrv
