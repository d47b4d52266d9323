// The JSON reader on arbitrary input. Besides memory and undefined-behaviour
// faults, it checks what the reader promises: a decoded string is valid UTF-8,
// a decoded number reads back the same from its decimal form, and a failed
// enumeration parse leaves the value alone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/proto/enum_table.h"
#include "internal/proto/json.h"

namespace {

// Written apart from the reader's own UTF-8 code (it checks the decoded
// value, not the lead byte's ranges), so that the two cannot share a fault.
bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<uint8_t>(s[i]);
    size_t n = 1;
    char32_t r = b;
    if (b >= 0x80) {
      if (b >= 0xC2 && b <= 0xDF) {
        n = 2;
        r = b & 0x1Fu;
      } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        r = b & 0x0Fu;
      } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        r = b & 0x07u;
      } else {
        return false;
      }
      if (s.size() - i < n) return false;
      for (size_t k = 1; k < n; ++k) {
        const auto c = static_cast<uint8_t>(s[i + k]);
        if ((c & 0xC0) != 0x80) return false;
        r = (r << 6) | (c & 0x3Fu);
      }
      const char32_t min = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
      if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return false;
    }
    i += n;
  }
  return true;
}

constexpr proto::EnumValue kValues[] = {{0, "A"}, {1, "B"}};
constexpr proto::EnumValueTable kTable{kValues};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  proto::JsonStringResult s = proto::DecodeJsonString(in);
  if (!s.err && !ValidUtf8(s.value)) std::abort();

  proto::JsonInt32Result n = proto::DecodeJsonInt32(in);
  if (!n.err) {
    proto::JsonInt32Result again = proto::DecodeJsonInt32(std::to_string(n.value));
    if (again.err || again.value != n.value) std::abort();
  }

  int32_t v = 12345;
  if (proto::UnmarshalJsonEnum(in, kTable, "E", &v) && v != 12345) std::abort();
  return 0;
}
