/*
 * Table-driven tests that pin the accepted inputs, the results and the exact error texts of the
 * two JSON readers and of the enumeration setter built on them. Each test loops over rows of input
 * and expectation, with a trace naming the row so that a failure can be located. Error texts are
 * compared whole, offsets included, so rewording a message in the readers means changing rows
 * here. The setter's rows also check what is left in the output after a failure.
 */
#include "internal/proto/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace proto {
namespace {

using namespace std::literals;

// Covers the escapes, surrogate handling and UTF-8 repair. In the row with two high surrogates the
// first finds no low half after it and is replaced without consuming the next escape, which then
// pairs with the low one. The truncated, overlong and encoded-surrogate rows expect one
// replacement per input byte, not one per bad sequence.
TEST(DecodeJsonString, Decodes) {
  const struct {
    const char* name;
    std::string_view json;
    // Owns its bytes with their length, so the row with an embedded NUL can expect three
    // characters. Some literals are split in two because a following b would be read as another
    // digit of the hex escape.
    std::string want;
  } kCases[] = {
      {"plain", R"("DENY")", "DENY"},
      {"empty", R"("")", ""},
      {"short escapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {"\\u ASCII, both cases of hex", R"("\u0041\u004a\u004A")", "AJJ"},
      {"\\u NUL", R"("a\u0000b")", "a\0b"s},
      {"\\u two bytes", R"("\u00e9")", "\xc3\xa9"},
      {"\\u three bytes", R"("\u20AC")", "\xe2\x82\xac"},
      {"surrogate pair", R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {"highest pair", R"("\uDBFF\uDFFF")", "\xf4\x8f\xbf\xbf"},
      {"lone high surrogate", R"("\ud83dx")", "\xef\xbf\xbdx"},
      {"high surrogate at the end", R"("\ud83d")", "\xef\xbf\xbd"},
      {"lone low surrogate", R"("\ude00")", "\xef\xbf\xbd"},
      {"two high surrogates, then a low", R"("\ud83d\ud83d\ude00")",
       "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {"high surrogate, then another escape", R"("\ud83d\n")", "\xef\xbf\xbd\n"},
      {"raw UTF-8 kept", "\"\xc3\xa9\xf0\x9f\x98\x80\"", "\xc3\xa9\xf0\x9f\x98\x80"},
      {"invalid UTF-8 byte replaced",
       "\"a\xff"
       "b\"",
       "a\xef\xbf\xbd"
       "b"},
      {"truncated sequence replaced byte by byte", "\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"encoded surrogate replaced", "\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"overlong replaced", "\"\xc0\xaf\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"DEL is not a control character", "\"\x7f\"", "\x7f"},
      {"white space around", " \t\r\n\"x\" \n", "x"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    JsonStringResult r = DecodeJsonString(c.json);
    // The message is streamed so that an unexpected refusal shows its reason.
    EXPECT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.value, c.want);
  }
}

// Offsets count bytes from the start of the input, with the opening quote at 0. The row with a bad
// low half expects 7, the second backslash, because the first escape was already accepted as a
// lone surrogate. Data after the string is reported just past the closing quote, before any blank:
// 3 for both rows.
TEST(DecodeJsonString, Refuses) {
  const struct {
    const char* name;
    // The raw NUL row needs the sv suffix: built from a plain pointer, the view would end at the
    // NUL and test an unterminated string instead.
    std::string_view json;
    std::string_view error;
  } kCases[] = {
      {"empty", "", "proto: invalid JSON string: no opening quote at offset 0"},
      {"not a string", "12", "proto: invalid JSON string: no opening quote at offset 0"},
      {"single quotes", "'a'", "proto: invalid JSON string: no opening quote at offset 0"},
      {"unterminated", R"("abc)", "proto: invalid JSON string: unterminated string at offset 4"},
      {"backslash at the end", R"("abc\)",
       "proto: invalid JSON string: unterminated string at offset 5"},
      {"unknown escape", R"("a\x41")", "proto: invalid JSON string: invalid escape at offset 2"},
      {"escaped single quote", R"("\'")", "proto: invalid JSON string: invalid escape at offset 1"},
      {"short \\u", R"("\u12")", "proto: invalid JSON string: invalid \\u escape at offset 1"},
      {"\\u with a non-hex digit", R"("\u12g4")",
       "proto: invalid JSON string: invalid \\u escape at offset 1"},
      {"\\u cut by the end", R"("\u)",
       "proto: invalid JSON string: invalid \\u escape at offset 1"},
      {"bad low half of a pair", R"("\ud83d\uZZZZ")",
       "proto: invalid JSON string: invalid \\u escape at offset 7"},
      {"raw tab", "\"a\tb\"",
       "proto: invalid JSON string: control character in string at offset 2"},
      {"raw newline", "\"\n\"",
       "proto: invalid JSON string: control character in string at offset 1"},
      {"raw NUL", "\"\0\""sv,
       "proto: invalid JSON string: control character in string at offset 1"},
      {"data after", R"("a" "b")", "proto: invalid JSON string: data after the string at offset 3"},
      {"two strings", R"("a""b")", "proto: invalid JSON string: data after the string at offset 3"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    JsonStringResult r = DecodeJsonString(c.json);
    EXPECT_EQ(r.err.Message(), c.error);
    // Some rows fail after characters were decoded, such as the one with abc and no closing quote;
    // the partial text must not come back.
    EXPECT_TRUE(r.value.empty());
  }
}

// The rows reach both ends of the range in plain and exponent form. The zero rows show that a huge
// exponent of either sign does not matter when every digit is zero. The long last row has 71
// fraction digits against an exponent of 72, so 123 is left with scale 1 and gives 1230.
TEST(DecodeJsonInt32, Decodes) {
  const struct {
    std::string_view json;
    // The minimum is written as -2147483647 - 1 because 2147483648 does not fit a 32-bit int
    // before the minus sign is applied.
    int32_t want;
  } kCases[] = {
      {"0", 0},
      {"-0", 0},
      {"7", 7},
      {"-7", -7},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"null", 0},
      {" null\n", 0},
      {"\t42 ", 42},
      // A fraction or exponent is fine when the value stays an integer.
      {"1.0", 1},
      {"1.000", 1},
      {"-3.0", -3},
      {"0.0", 0},
      {"1e2", 100},
      {"1E2", 100},
      {"1e+2", 100},
      {"2.5e1", 25},
      {"100e-2", 1},
      {"0e999999999999999999999", 0},
      {"0.0e-5", 0},
      {"-0.0e-999999999999999999", 0},
      {"2.147483647e9", 2147483647},
      {"-2.147483648e9", -2147483647 - 1},
      {"21474836470e-1", 2147483647},
      {"0.00000000000000000000000000000000000000000000000000000000000000000000123e72", 1230},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.json);
    JsonInt32Result r = DecodeJsonInt32(c.json);
    EXPECT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.value, c.want);
  }
}

// The range rows take two paths: 1e10 and the twenty nines fail on digit count, while 2147483648
// and 4294967296 have ten digits and fail on the limit. The latter is 2^32, which would become 0
// if it were narrowed before the comparison.
TEST(DecodeJsonInt32, Refuses) {
  const struct {
    std::string_view json;
    // Tells apart the grammar errors, a value that is no integer and a value out of range; 1.e1
    // must stop at the point, before the exponent is looked at.
    std::string_view error;
  } kCases[] = {
      {"", "proto: invalid JSON number: not a number"},
      {" ", "proto: invalid JSON number: not a number"},
      {"1.5", "proto: invalid JSON number: not an integer"},
      {"-0.5", "proto: invalid JSON number: not an integer"},
      {"1e-1", "proto: invalid JSON number: not an integer"},
      {"1500e-3", "proto: invalid JSON number: not an integer"},
      {"1.25e1", "proto: invalid JSON number: not an integer"},
      {"1e-999999999999999999999", "proto: invalid JSON number: not an integer"},
      {"2147483648", "proto: invalid JSON number: out of range for int32"},
      {"-2147483649", "proto: invalid JSON number: out of range for int32"},
      {"4294967296", "proto: invalid JSON number: out of range for int32"},
      {"1e10", "proto: invalid JSON number: out of range for int32"},
      {"99999999999999999999", "proto: invalid JSON number: out of range for int32"},
      {"1e999999999999999999999", "proto: invalid JSON number: out of range for int32"},
      {"2.147483648e9", "proto: invalid JSON number: out of range for int32"},
      {"01", "proto: invalid JSON number: not a number"},
      {"-01", "proto: invalid JSON number: not a number"},
      {"00", "proto: invalid JSON number: not a number"},
      {"+1", "proto: invalid JSON number: not a number"},
      {"-", "proto: invalid JSON number: not a number"},
      {"- 1", "proto: invalid JSON number: not a number"},
      {".5", "proto: invalid JSON number: not a number"},
      {"1.", "proto: invalid JSON number: no digits after the point"},
      {"1.e1", "proto: invalid JSON number: no digits after the point"},
      {"1e", "proto: invalid JSON number: no digits in the exponent"},
      {"1e+", "proto: invalid JSON number: no digits in the exponent"},
      {"0x10", "proto: invalid JSON number: not a number"},
      {"1 2", "proto: invalid JSON number: not a number"},
      {"Infinity", "proto: invalid JSON number: not a number"},
      {"NaN", "proto: invalid JSON number: not a number"},
      {"true", "proto: invalid JSON number: not a number"},
      {"nul", "proto: invalid JSON number: not a number"},
      {"null null", "proto: invalid JSON number: not a number"},
      {"Null", "proto: invalid JSON number: not a number"},
      {R"("1")", "proto: invalid JSON number: not a number"},
      {"[1]", "proto: invalid JSON number: not a number"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.json);
    JsonInt32Result r = DecodeJsonInt32(c.json);
    EXPECT_EQ(r.err.Message(), c.error);
    // A refusal gives 0, the same value as null or a real zero, so callers have to test the error.
    EXPECT_EQ(r.value, 0);
  }
}

// The negative entry checks that names can map below zero. Neither 99 nor 3 is listed: the first
// serves as the unnamed number, the second as the starting value.
constexpr EnumValue kLevels[] = {{0, "LOW"}, {1, "HIGH"}, {-5, "NEGATIVE"}};
constexpr EnumValueTable kLevelValues{kLevels};

TEST(UnmarshalJsonEnum, ValuesAndErrorTexts) {
  const struct {
    const char* name;
    std::string_view json;
    int32_t want;  // the value afterwards; it starts at 3
    // Empty for rows that succeed, which relies on an unset error having an empty message.
    std::string_view error;
  } kCases[] = {
      {"name", R"("HIGH")", 1, ""},
      {"negative name", R"("NEGATIVE")", -5, ""},
      {"number", "-5", -5, ""},
      {"unnamed number", "99", 99, ""},
      {"null", "null", 0, ""},
      {"lower case", R"("high")", 3, R"(unrecognized enum Level value "high")"},
      // %q on the decoded string.
      {"decoded control", R"("\u0007")", 3, R"(unrecognized enum Level value "\a")"},
      {"decoded lone surrogate", R"("\ud800")", 3,
       "unrecognized enum Level value \"\xef\xbf\xbd\""},
      // %#q on the undecoded text: backquotes for printable UTF-8 and tab.
      {"fraction", "1.5", 3, "cannot unmarshal `1.5` into enum Level"},
      {"tab", "1\t2", 3, "cannot unmarshal `1\t2` into enum Level"},
      {"UTF-8", "\xc3\xa9", 3, "cannot unmarshal `\xc3\xa9` into enum Level"},
      {"newline", "1\n2", 3, R"(cannot unmarshal "1\n2" into enum Level)"},
      {"backquote", "a`b", 3, R"(cannot unmarshal "a`b" into enum Level)"},
      {"DEL", "\x7f", 3, R"(cannot unmarshal "\x7f" into enum Level)"},
      {"invalid UTF-8", "\xff", 3, R"(cannot unmarshal "\xff" into enum Level)"},
      {"byte-order mark",
       "\xef\xbb\xbf"
       "1",
       3, R"(cannot unmarshal "\ufeff1" into enum Level)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Set afresh for each row, and no successful row gives 3, so a 3 afterwards means that nothing
    // was written.
    int32_t v = 3;
    base::Error err = UnmarshalJsonEnum(c.json, kLevelValues, "Level", &v);
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_EQ(v, c.want);
  }
}

}  // namespace
}  // namespace proto
