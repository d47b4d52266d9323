// Raw output to file descriptors.
#ifndef CHK_INTERNAL_BASE_IO_H_
#define CHK_INTERNAL_BASE_IO_H_

#include <string_view>

namespace base {

// Writes all of `text` to `fd`, retrying short writes and EINTR. Returns false on
// any other failure; callers that cannot do anything about it ignore the result.
bool WriteFd(int fd, std::string_view text);

}  // namespace base

#endif  // CHK_INTERNAL_BASE_IO_H_
