#include "internal/base/io.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace base {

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

namespace {

// Whole milliseconds left, rounded up so that a wait never ends just before the
// deadline; 0 once it has passed.
int RemainingMs(std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  constexpr long long kMaxWait = 1 << 30;
  return static_cast<int>(ms < kMaxWait ? ms : kMaxWait);
}

}  // namespace

WriteStatus WriteFdUntil(int fd, std::string_view text,
                         std::chrono::steady_clock::time_point deadline) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n >= 0) {
      text.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return {.call = "write", .errnum = errno};
    // Non-blocking and full: wait for room, then write again.
    for (;;) {
      const int ms = RemainingMs(deadline);
      if (ms == 0) return {.call = {}, .errnum = 0, .timed_out = true};
      pollfd p{fd, POLLOUT, 0};
      const int r = ::poll(&p, 1, ms);
      if (r > 0) break;  // room, or an error that the next write reports
      if (r < 0 && errno != EINTR) return {.call = "poll", .errnum = errno};
    }
  }
  return {};
}

}  // namespace base
