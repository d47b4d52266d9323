// Raw I/O on file descriptors: writes, waits bounded by a deadline, and the
// system error texts that every layer prints.
#ifndef CHK_INTERNAL_BASE_IO_H_
#define CHK_INTERNAL_BASE_IO_H_

#include <chrono>
#include <string>
#include <string_view>

namespace base {

// The lower-case text of a system error number ("connection refused"), the same
// on every host; "errno <n>" for numbers outside the table.
std::string ErrnoText(int errnum);

// The system error text of a wait that ran past its deadline.
inline constexpr std::string_view kTimeoutText = "i/o timeout";

// The longest single wait RemainingMs gives (about 12 days); a longer one is
// waited for in several.
inline constexpr int kMaxWaitMs = 1 << 30;

// Milliseconds from `now` until `deadline` as poll() takes them: rounded up, so
// that a wait never ends before the deadline; 0 once it has passed; at most
// kMaxWaitMs. Defined for every pair of time points, time_point::min() and
// max() included.
int RemainingMs(std::chrono::steady_clock::time_point deadline,
                std::chrono::steady_clock::time_point now);
// The same from the clock's current time.
int RemainingMs(std::chrono::steady_clock::time_point deadline);

// How WaitFd ended.
struct [[nodiscard]] WaitStatus {
  int errnum = 0;          // poll() failed with this errno
  bool timed_out = false;  // nothing was ready by the deadline

  bool ok() const { return errnum == 0 && !timed_out; }
};

// Waits with poll() until `fd` is ready for one of `events` (or poll reports an
// error or hang-up on it, which the caller's next system call will name), or
// until `deadline`. Past the deadline it still looks once without waiting, so a
// descriptor that is ready at once is ok. EINTR is retried within the deadline.
WaitStatus WaitFd(int fd, short events, std::chrono::steady_clock::time_point deadline);

// Writes all of `text` to `fd`, retrying short writes and EINTR. Returns false on
// any other failure; callers that cannot do anything about it ignore the result.
bool WriteFd(int fd, std::string_view text);

// Why WriteFdUntil stopped short.
struct [[nodiscard]] WriteStatus {
  std::string_view call;   // the system call that failed ("write" or "poll"); empty otherwise
  int errnum = 0;          // its errno
  bool timed_out = false;  // the descriptor stayed full until the deadline

  bool ok() const { return call.empty() && !timed_out; }
};

// Writes all of `text` to `fd` as WriteFd does, and also to a non-blocking
// descriptor that is full: it is waited for with WaitFd until `deadline` (a write
// that finds room still goes ahead after the deadline). With room at once this is
// one write call.
WriteStatus WriteFdUntil(int fd, std::string_view text,
                         std::chrono::steady_clock::time_point deadline);

}  // namespace base

#endif  // CHK_INTERNAL_BASE_IO_H_
