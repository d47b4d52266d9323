#include "internal/base/strcat.h"

namespace base::strcat_internal {

namespace {

std::size_t TotalSize(std::initializer_list<std::string_view> pieces) {
  std::size_t n = 0;
  for (std::string_view p : pieces) n += p.size();
  return n;
}

}  // namespace

std::string Cat(std::initializer_list<std::string_view> pieces) {
  std::string out;
  out.reserve(TotalSize(pieces));
  for (std::string_view p : pieces) out += p;
  return out;
}

void Append(std::string& out, std::initializer_list<std::string_view> pieces) {
  out.reserve(out.size() + TotalSize(pieces));
  for (std::string_view p : pieces) out += p;
}

}  // namespace base::strcat_internal
