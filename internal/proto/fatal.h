// The runtime's fatal stop, for faults that must keep a process from starting.
#ifndef CHK_INTERNAL_PROTO_FATAL_H_
#define CHK_INTERNAL_PROTO_FATAL_H_

#include <string_view>

namespace proto {

// Writes `text`, `detail` and a line feed to standard error in one write and
// aborts the process. Allocates nothing, so it is safe before main.
[[noreturn]] void Fatal(std::string_view text, std::string_view detail);

}  // namespace proto

#endif  // CHK_INTERNAL_PROTO_FATAL_H_
