// The logging facility: one line per entry, written with one write call.
//
// Layout, decided once at the first entry by asking the OS for the terminal
// attributes of the descriptor:
//   not a terminal: time=<RFC 3339 local, seconds> level=error msg=<value>
//                   (values bare when non-empty and every byte is
//                   [A-Za-z0-9-./@^_+], else %q; the message as given)
//   a terminal:     "\x1b[31mERRO\x1b[0m[%04d] %-44s \n" (seconds since set-up;
//                   one trailing line feed of the message dropped; the field
//                   width counts UTF-8 runes; longer messages are not cut)
// Entries are serialised by a lock of the logger's own. Error keeps errno.
//
// The local time never waits on the zone file: when the file that the C library
// would read for TZ (or /etc/localtime) exists but is not a regular file (a
// FIFO, a directory, a terminal, /dev/stdin on a pipe), it is not read and the
// time is written in UTC ("Z").
#ifndef CHK_INTERNAL_LOGGING_LOGGING_H_
#define CHK_INTERNAL_LOGGING_LOGGING_H_

#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

namespace logging {

class Logger {
 public:
  // Writes to `fd`; `start` is when the facility was set up (for the seconds counter).
  Logger(int fd, std::time_t start);

  // One entry at error level whose message is `msg`.
  void Error(std::string_view msg);

  // The line that Error writes, for a given time and terminal state (for tests).
  static std::string FormatText(std::string_view msg, std::time_t now);
  static std::string FormatTerminal(std::string_view msg, long seconds_since_start);

 private:
  std::mutex mu_;  // serialises entries
  int fd_;
  std::time_t start_;
  int is_terminal_ = -1;  // -1: not decided yet
};

}  // namespace logging

#endif  // CHK_INTERNAL_LOGGING_LOGGING_H_
