#include "internal/base/io.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ratio>
#include <type_traits>

#include "internal/base/strcat.h"

namespace base {

namespace {

using Clock = std::chrono::steady_clock;

// The system error texts of the failure reports, spelled here rather than taken
// from strerror: the C library's texts are capitalised ("Connection refused"),
// translated under LC_MESSAGES and worded differently between versions, and the
// command's reports must read the same, byte for byte, on every host. The table
// holds the numbers a connect, read, write or poll on a Unix-domain socket (or
// the standard output) can report, and a few more; others print as "errno <n>".
std::string_view TableText(int errnum) {
  switch (errnum) {
    case EPERM:
      return "operation not permitted";
    case ENOENT:
      return "no such file or directory";
    case ESRCH:
      return "no such process";
    case EINTR:
      return "interrupted system call";
    case EIO:
      return "input/output error";
    case ENXIO:
      return "no such device or address";
    case E2BIG:
      return "argument list too long";
    case EBADF:
      return "bad file descriptor";
    case EAGAIN:
      return "resource temporarily unavailable";
    case ENOMEM:
      return "cannot allocate memory";
    case EACCES:
      return "permission denied";
    case EFAULT:
      return "bad address";
    case EBUSY:
      return "device or resource busy";
    case EEXIST:
      return "file exists";
    case ENODEV:
      return "no such device";
    case ENOTDIR:
      return "not a directory";
    case EISDIR:
      return "is a directory";
    case EINVAL:
      return "invalid argument";
    case ENFILE:
      return "too many open files in system";
    case EMFILE:
      return "too many open files";
    case ENOTTY:
      return "inappropriate ioctl for device";
    case EFBIG:
      return "file too large";
    case ENOSPC:
      return "no space left on device";
    case EROFS:
      return "read-only file system";
    case EPIPE:
      return "broken pipe";
    case ENAMETOOLONG:
      return "file name too long";
    case ENOSYS:
      return "function not implemented";
    case ELOOP:
      return "too many levels of symbolic links";
    case EPROTO:
      return "protocol error";
    case EOVERFLOW:
      return "value too large for defined data type";
    case ENOTSOCK:
      return "socket operation on non-socket";
    case EDESTADDRREQ:
      return "destination address required";
    case EMSGSIZE:
      return "message too long";
    case EPROTOTYPE:
      return "protocol wrong type for socket";
    case ENOPROTOOPT:
      return "protocol not available";
    case EPROTONOSUPPORT:
      return "protocol not supported";
    case ESOCKTNOSUPPORT:
      return "socket type not supported";
    case EOPNOTSUPP:
      return "operation not supported";
    case EAFNOSUPPORT:
      return "address family not supported by protocol";
    case EADDRINUSE:
      return "address already in use";
    case EADDRNOTAVAIL:
      return "cannot assign requested address";
    case ENETDOWN:
      return "network is down";
    case ENETUNREACH:
      return "network is unreachable";
    case ECONNABORTED:
      return "software caused connection abort";
    case ECONNRESET:
      return "connection reset by peer";
    case ENOBUFS:
      return "no buffer space available";
    case EISCONN:
      return "transport endpoint is already connected";
    case ENOTCONN:
      return "transport endpoint is not connected";
    case ESHUTDOWN:
      return "cannot send after transport endpoint shutdown";
    case ETIMEDOUT:
      return "connection timed out";
    case ECONNREFUSED:
      return "connection refused";
    case EHOSTUNREACH:
      return "no route to host";
    case EALREADY:
      return "operation already in progress";
    case EINPROGRESS:
      return "operation now in progress";
    case EDQUOT:
      return "disk quota exceeded";
    case ECANCELED:
      return "operation canceled";
    default:
      return {};
  }
}

}  // namespace

std::string ErrnoText(int errnum) {
  std::string_view text = TableText(errnum);
  if (!text.empty()) return std::string(text);
  return StrCat("errno ", errnum);
}

int RemainingMs(Clock::time_point deadline, Clock::time_point now) {
  if (deadline <= now) return 0;
  // The difference of two time points need not fit the clock's signed count
  // (min() or max() against the present), but with deadline > now it always fits
  // an unsigned 64-bit one, where the subtraction is modular and exact.
  static_assert(std::is_integral_v<Clock::rep> && sizeof(Clock::rep) <= sizeof(uint64_t));
  static_assert(std::ratio_divide<std::milli, Clock::period>::den == 1,
                "a millisecond is a whole number of the clock's ticks");
  constexpr auto kTicksPerMs =
      static_cast<uint64_t>(std::ratio_divide<std::milli, Clock::period>::num);
  const uint64_t left = static_cast<uint64_t>(deadline.time_since_epoch().count()) -
                        static_cast<uint64_t>(now.time_since_epoch().count());
  if (left >= uint64_t{kMaxWaitMs} * kTicksPerMs) return kMaxWaitMs;
  // Rounded up, so that a wait never ends just before the deadline.
  return static_cast<int>((left + kTicksPerMs - 1) / kTicksPerMs);
}

int RemainingMs(Clock::time_point deadline) { return RemainingMs(deadline, Clock::now()); }

WaitStatus WaitFd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const int ms = RemainingMs(deadline);
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, ms);
    if (r > 0) return {};
    if (r < 0) {
      if (errno == EINTR) continue;
      return {.errnum = errno, .timed_out = false};
    }
    if (ms == 0) return {.errnum = 0, .timed_out = true};
    // Woken before the deadline (a wait longer than kMaxWaitMs): wait for the rest.
  }
}

bool WriteFd(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

WriteStatus WriteFdUntil(int fd, std::string_view text, Clock::time_point deadline) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n >= 0) {
      text.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return {.call = "write", .errnum = errno};
    // Non-blocking and full: wait for room (or an error that the next write
    // reports), then write again.
    const WaitStatus wait = WaitFd(fd, POLLOUT, deadline);
    if (wait.timed_out) return {.call = {}, .errnum = 0, .timed_out = true};
    if (!wait.ok()) return {.call = "poll", .errnum = wait.errnum};
  }
  return {};
}

}  // namespace base
