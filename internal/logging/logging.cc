#include "internal/logging/logging.h"

#include <sys/stat.h>
#include <termios.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// Whether the zone file that the C library would read for local time is absent
// or a regular file. The C library opens and reads it with blocking calls: a
// FIFO, a terminal or a pipe such as /dev/stdin there would hold the failure
// report past any bound. The file is only looked at (stat, which never waits),
// and follows the C library's choice: TZ without a leading ':', the file
// /etc/localtime when TZ is unset (also for ":"), a relative name under $TZDIR
// or /usr/share/zoneinfo, and "Universal" there for an empty TZ. A file that
// does not exist is harmless: the C library then parses TZ as a rule ("XST-5").
bool ZoneFileIsSafe() {
  const char* tz = std::getenv("TZ");
  std::string_view name = tz == nullptr ? "" : tz;
  if (tz != nullptr && name.empty()) name = "Universal";
  if (!name.empty() && name.front() == ':') name.remove_prefix(1);
  std::string_view dir;
  if (name.empty()) {
    name = "/etc/localtime";
  } else if (name.front() != '/') {
    const char* tzdir = std::getenv("TZDIR");
    dir = tzdir != nullptr && *tzdir != '\0' ? tzdir : "/usr/share/zoneinfo";
  }
  // A fixed buffer: the report must not depend on the heap, and no longer path
  // can be opened anyway.
  char path[4096];
  const std::size_t need = dir.empty() ? name.size() : dir.size() + 1 + name.size();
  if (need >= sizeof path) return false;
  char* at = path;
  if (!dir.empty()) {
    std::memcpy(at, dir.data(), dir.size());
    at += dir.size();
    *at++ = '/';
  }
  std::memcpy(at, name.data(), name.size());
  at[name.size()] = '\0';
  struct stat st {};
  if (::stat(path, &st) != 0) return true;
  return S_ISREG(st.st_mode);
}

// The UTC calendar time of `now`, computed here: every conversion of the C
// library, gmtime_r too, first loads the zone file. False when the year does
// not fit the tm fields.
bool UtcTime(std::time_t now, std::tm* tm) {
  const int64_t t = now;
  int64_t days = t / 86400;
  int64_t secs = t % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  // Days since 1970-01-01 to a date of the proleptic Gregorian calendar, in eras
  // of 400 years that begin on 0000-03-01.
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;                                       // [0, 146096]
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  const int64_t mp = (5 * doy + 2) / 153;                                     // March is 0
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  if (year - 1900 > INT32_MAX || year - 1900 < INT32_MIN) return false;
  *tm = std::tm{};
  tm->tm_year = static_cast<int>(year - 1900);
  tm->tm_mon = static_cast<int>(month - 1);
  tm->tm_mday = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  tm->tm_hour = static_cast<int>(secs / 3600);
  tm->tm_min = static_cast<int>(secs / 60 % 60);
  tm->tm_sec = static_cast<int>(secs % 60);
  return true;
}

// Local time in RFC 3339 to the second: "2026-12-18T10:00:00Z" or with
// "+hh:mm" / "-hh:mm"; UTC when the zone file is not a regular file (see
// ZoneFileIsSafe). Seconds of an offset that is not whole minutes are dropped,
// as the form has no place for them.
void AppendTime(std::string& out, std::time_t now) {
  std::tm tm{};
  if (ZoneFileIsSafe() ? localtime_r(&now, &tm) == nullptr : !UtcTime(now, &tm)) {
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
    line = FormatTerminal(msg, seconds);
  } else {
    line = FormatText(msg, now);
  }
  base::WriteFd(fd_, line);
  errno = saved_errno;
}

std::string Logger::FormatText(std::string_view msg, std::time_t now) {
  std::string out;
  out.reserve(msg.size() + 64);
  out += "time=";
  std::string time;
  AppendTime(time, now);
  AppendValue(out, time);
  out += " level=error msg=";
  AppendValue(out, msg);
  out += '\n';
  return out;
}

std::string Logger::FormatTerminal(std::string_view msg, long seconds_since_start) {
  if (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  std::string out;
  out.reserve(msg.size() + kMessageWidth + 32);
  out += "\x1b[31mERRO\x1b[0m";  // the level, in red
  AppendFormat(out, "[%04ld] ", seconds_since_start);
  out += msg;
  // The field is 44 characters wide: runes, not bytes, so that non-ASCII
  // messages line up too.
  const size_t runes = base::RuneCount(msg);
  if (runes < kMessageWidth) out.append(kMessageWidth - runes, ' ');
  out += " \n";
  return out;
}

}  // namespace logging
