// Unicode data for quoting, generated into unicode_tables.cc.
#ifndef CHK_INTERNAL_BASE_UNICODE_TABLES_H_
#define CHK_INTERNAL_BASE_UNICODE_TABLES_H_

#include <cstdint>
#include <span>
#include <string_view>

namespace base::unicode {

struct Range16 {
  uint16_t lo;
  uint16_t hi;  // inclusive
};
struct Range32 {
  uint32_t lo;
  uint32_t hi;  // inclusive
};

// The printable runes as sorted, disjoint, inclusive ranges: those below
// U+10000 in kPrintable16, the others in kPrintable32.
extern const std::span<const Range16> kPrintable16;
extern const std::span<const Range32> kPrintable32;
// The Unicode version the tables were made from.
extern const std::string_view kUnicodeVersion;

}  // namespace base::unicode

#endif  // CHK_INTERNAL_BASE_UNICODE_TABLES_H_
