// Linked into the static chk only. libstdc++'s default terminate handler prints
// the type of the exception in flight, and so brings the whole C++ demangler
// into the binary: about 45 KB of code, mapped (and counted as resident) on
// every run, for the one exception that chk reports itself (an allocation
// failure). Defining the handler variable here keeps the library's definition,
// and what it refers to, out of the link (std::set_terminate would bring it
// back: it falls back to that handler), and installs the command's own from the
// start.
#include <exception>

#include "cmd/chk/check.h"

namespace __cxxabiv1 {
std::terminate_handler __terminate_handler = chk::TerminateOutOfMemory;
}  // namespace __cxxabiv1
