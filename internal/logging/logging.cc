#include "internal/logging/logging.h"

#include <termios.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "internal/base/io.h"
#include "internal/base/quote.h"

namespace logging {

namespace {

constexpr size_t kMessageWidth = 44;

// snprintf into `out`; every format here fits the buffer many times over.
template <typename... Args>
void AppendFormat(std::string& out, const char* format, Args... args) {
  char buf[96];
  const int n = std::snprintf(buf, sizeof buf, format, args...);
  if (n > 0) out.append(buf, std::min(static_cast<size_t>(n), sizeof buf - 1));
}

bool IsBareChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '/' || c == '@' || c == '^' || c == '_' || c == '+';
}

// An empty value is quoted: a bare "msg=" followed by a blank reads as if the
// next key were the value.
void AppendValue(std::string& out, std::string_view value) {
  bool bare = !value.empty();
  for (char c : value) {
    if (!IsBareChar(c)) {
      bare = false;
      break;
    }
  }
  if (bare) {
    out += value;
  } else {
    base::AppendQuoted(out, value);
  }
}

// Local time in RFC 3339 to the second: "2026-12-18T10:00:00Z" or with
// "+hh:mm" / "-hh:mm". Seconds of an offset that is not whole minutes are
// dropped, as the form has no place for them.
void AppendTime(std::string& out, std::time_t now) {
  std::tm tm{};
  if (localtime_r(&now, &tm) == nullptr) {
    // Beyond the calendar's range (not reachable from the clock): show year 0.
    tm = std::tm{};
    tm.tm_mday = 1;
    tm.tm_year = -1900;
  }
  const long year = static_cast<long>(tm.tm_year) + 1900;
  AppendFormat(out, "%s%04ld-%02d-%02dT%02d:%02d:%02d", year < 0 ? "-" : "", std::labs(year),
               tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (tm.tm_gmtoff == 0) {
    out += 'Z';
    return;
  }
  long minutes = tm.tm_gmtoff / 60;
  const char sign = minutes < 0 ? '-' : '+';
  if (minutes < 0) minutes = -minutes;
  AppendFormat(out, "%c%02ld:%02ld", sign, minutes / 60, minutes % 60);
}

int ColourOf(std::string_view level) {
  if (level == "error" || level == "fatal" || level == "panic") return 31;  // red
  if (level == "warning" || level == "warn") return 33;                     // yellow
  if (level == "info") return 36;                                           // blue
  return 37;                                                                // grey
}

}  // namespace

Logger::Logger(int fd, std::time_t start) : fd_(fd), start_(start) {}

void Logger::Error(std::string_view msg) {
  const std::time_t now = std::time(nullptr);
  const int saved_errno = errno;  // callers may still want theirs
  std::lock_guard<std::mutex> lock(mu_);
  if (is_terminal_ < 0) {
    termios attrs{};
    is_terminal_ = tcgetattr(fd_, &attrs) == 0 ? 1 : 0;
  }
  std::string line;
  if (is_terminal_ != 0) {
    // Whole seconds, without overflow for any pair of times.
    const double elapsed = std::difftime(now, start_);
    long seconds = 0;
    if (elapsed >= 1e15) {
      seconds = 1000000000000000L;
    } else if (elapsed <= -1e15) {
      seconds = -1000000000000000L;
    } else {
      seconds = static_cast<long>(elapsed);
    }
    line = FormatTerminal("error", msg, seconds);
  } else {
    line = FormatText("error", msg, now);
  }
  base::WriteFd(fd_, line);
  errno = saved_errno;
}

std::string Logger::FormatText(std::string_view level, std::string_view msg, std::time_t now) {
  std::string out;
  out.reserve(msg.size() + 64);
  out += "time=";
  std::string time;
  AppendTime(time, now);
  AppendValue(out, time);
  out += " level=";
  AppendValue(out, level);
  out += " msg=";
  AppendValue(out, msg);
  out += '\n';
  return out;
}

std::string Logger::FormatTerminal(std::string_view level, std::string_view msg,
                                   long seconds_since_start) {
  if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  std::string out;
  out.reserve(msg.size() + kMessageWidth + 32);
  AppendFormat(out, "\x1b[%dm", ColourOf(level));
  for (size_t i = 0; i < level.size() && i < 4; ++i) {
    const char c = level[i];
    out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  AppendFormat(out, "\x1b[0m[%04ld] ", seconds_since_start);
  out += msg;
  // The field is 44 characters wide: runes, not bytes, so that non-ASCII
  // messages line up too.
  const size_t runes = base::RuneCount(msg);
  if (runes < kMessageWidth) out.append(kMessageWidth - runes, ' ');
  out += " \n";
  return out;
}

}  // namespace logging
