// Hex helpers for readable wire vectors in tests.
#ifndef CHK_INTERNAL_TESTING_HEX_H_
#define CHK_INTERNAL_TESTING_HEX_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace testing_util {

// "0a 03 31 2e 32" -> bytes; blanks and line breaks are ignored. Aborts on a bad digit.
std::vector<uint8_t> FromHex(std::string_view hex);

// Bytes -> "0a 03 31", lower case, one blank between bytes.
std::string ToHex(std::span<const uint8_t> bytes);

}  // namespace testing_util

#endif  // CHK_INTERNAL_TESTING_HEX_H_
