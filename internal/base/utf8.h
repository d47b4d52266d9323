// UTF-8 by the grammar of RFC 3629: one decoder and one encoder for the tree.
#ifndef CHK_INTERNAL_BASE_UTF8_H_
#define CHK_INTERNAL_BASE_UTF8_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// One step of UTF-8 decoding: a valid rune and its width, or, for a byte that
// starts no valid sequence, valid == false and width 1 so that each bad byte is
// dealt with by itself.
struct DecodedRune {
  char32_t rune;
  std::size_t width;
  bool valid;
};

// The rune at the start of `s`, which must not be empty. Rejects overlong forms,
// surrogates and runes above U+10FFFF by narrowing the range of the second byte,
// as the UTF-8 grammar does. Inline: quoting calls it once per rune.
inline DecodedRune DecodeRune(std::string_view s) {
  const auto b0 = static_cast<uint8_t>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  constexpr DecodedRune kBad{0, 1, false};
  std::size_t width;
  uint8_t lo = 0x80;
  uint8_t hi = 0xBF;
  char32_t rune;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
    rune = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    rune = b0 & 0x0Fu;
    if (b0 == 0xE0) lo = 0xA0;  // overlong below U+0800
    if (b0 == 0xED) hi = 0x9F;  // surrogates U+D800..U+DFFF
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    rune = b0 & 0x07u;
    if (b0 == 0xF0) lo = 0x90;  // overlong below U+10000
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return kBad;  // continuation byte, C0/C1 (always overlong) or F5..FF
  }
  if (s.size() < width) return kBad;
  for (std::size_t k = 1; k < width; ++k) {
    const auto b = static_cast<uint8_t>(s[k]);
    if (b < lo || b > hi) return kBad;
    lo = 0x80;
    hi = 0xBF;
    rune = (rune << 6) | (b & 0x3Fu);
  }
  return {rune, width, true};
}

// Appends the UTF-8 form of `r`, a rune up to U+10FFFF.
inline void AppendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

}  // namespace base

#endif  // CHK_INTERNAL_BASE_UTF8_H_
