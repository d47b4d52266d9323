// Raw output to file descriptors.
#ifndef CHK_INTERNAL_BASE_IO_H_
#define CHK_INTERNAL_BASE_IO_H_

#include <chrono>
#include <string_view>

namespace base {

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
// descriptor that is full: it is waited for with poll() until `deadline` (a write
// that finds room still goes ahead after the deadline). With room at once this is
// one write call.
WriteStatus WriteFdUntil(int fd, std::string_view text,
                         std::chrono::steady_clock::time_point deadline);

}  // namespace base

#endif  // CHK_INTERNAL_BASE_IO_H_
