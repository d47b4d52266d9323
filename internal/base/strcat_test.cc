#include "internal/base/strcat.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace base {
namespace {

TEST(StrCat, TextsOfEveryKindInOrder) {
  const std::string owned = "owned";
  const std::string_view view = "view";
  const char* c_text = "c-text";
  EXPECT_EQ(StrCat("literal ", owned, ' ', view, ' ', c_text), "literal owned view c-text");
  EXPECT_EQ(StrCat(), "");
  EXPECT_EQ(StrCat(""), "");
  // Embedded zero bytes are part of a view's text.
  EXPECT_EQ(StrCat(std::string_view("a\0b", 3), "c"), std::string("a\0bc", 4));
}

TEST(StrCat, IntegersInDecimalWhateverTheirWidth) {
  struct Case {
    std::string got;
    std::string_view want;
  };
  const Case cases[] = {
      {StrCat(0), "0"},
      {StrCat(-1), "-1"},
      {StrCat(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {StrCat(std::numeric_limits<int64_t>::max()), "9223372036854775807"},
      {StrCat(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {StrCat(std::numeric_limits<int32_t>::min()), "-2147483648"},
      {StrCat(uint16_t{65535}), "65535"},
      // Bytes are numbers, not characters: only `char` is a character.
      {StrCat(uint8_t{200}), "200"},
      {StrCat(int8_t{-128}), "-128"},
      {StrCat('x'), "x"},
      {StrCat(std::size_t{65536}), "65536"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(StrCat, MixedPiecesMakeOneText) {
  EXPECT_EQ(StrCat("frame of ", 65536u, " bytes exceeds the ", 65535, "-byte limit"),
            "frame of 65536 bytes exceeds the 65535-byte limit");
}

TEST(StrAppend, AddsToWhatIsThere) {
  std::string text = "errno ";
  StrAppend(text, -5, ": ", "x");
  EXPECT_EQ(text, "errno -5: x");
  StrAppend(text);
  EXPECT_EQ(text, "errno -5: x");
}

}  // namespace
}  // namespace base
