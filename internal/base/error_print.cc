// PrintTo lives apart from the rest of error.cc: a program that never prints an
// error to a stream then links no stream code, which in a static binary drags in
// the whole locale machinery (about 700 KB, and start-up work).
#include <ostream>

#include "internal/base/error.h"

namespace base {

void PrintTo(const Error& err, std::ostream* os) {
  if (!err) {
    *os << "<no error>";
    return;
  }
  *os << '"' << err.Message() << '"';
}

}  // namespace base
