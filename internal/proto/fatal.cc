#include "internal/proto/fatal.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "internal/base/io.h"

namespace proto {

void Fatal(std::string_view text, std::string_view detail) {
  // One line in one write; an over-long name is cut rather than allocated for.
  std::array<char, 512> line{};
  size_t n = 0;
  for (std::string_view part : {text, detail}) {
    const size_t take = std::min(part.size(), line.size() - 1 - n);
    std::copy_n(part.data(), take, line.data() + n);
    n += take;
  }
  line[n++] = '\n';
  (void)base::WriteFd(2, std::string_view(line.data(), n));
  std::abort();
}

}  // namespace proto
