/*
 * Tests quoting from two sides: tables of chosen inputs with their exact output, and broad sweeps
 * over every code point and over random text. The sweeps use helpers of their own, Utf8,
 * TestDecode and Unquote, which share no encoding or decoding with the quoting code, so a mistake
 * there cannot cancel itself out. They do take IsPrint as given; its answers and the tables behind
 * it have separate tests.
 */
#include "internal/base/quote.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "internal/base/unicode_tables.h"

namespace base {
namespace {

// One row of the Quote and BackquoteOrQuote tables. The name only labels a failure.
struct Case {
  const char* name;
  std::string_view in;
  std::string_view want;
};

// Encodes a rune as UTF-8 without any validity check (surrogates included), so
// tests can build every code point.
std::string Utf8(char32_t r) {
  std::string out;
  auto byte = [&out](uint32_t v) { out += static_cast<char>(static_cast<uint8_t>(v)); };
  if (r < 0x80) {
    byte(r);
  } else if (r < 0x800) {
    byte(0xC0 | (r >> 6));
    byte(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    // U+4E16 shows the split into 4, 6 and 6 bits: 0xE0 | 0x4, 0x80 | 0x38 and 0x80 | 0x16 give e4
    // b8 96.
    byte(0xE0 | (r >> 12));
    byte(0x80 | ((r >> 6) & 0x3F));
    byte(0x80 | (r & 0x3F));
  } else {
    byte(0xF0 | (r >> 18));
    byte(0x80 | ((r >> 12) & 0x3F));
    byte(0x80 | ((r >> 6) & 0x3F));
    byte(0x80 | (r & 0x3F));
  }
  return out;
}

TEST(Quote, EscapesQuoteBackslashAndWhatIsNotPrintable) {
  using namespace std::string_view_literals;
  // Inputs holding a NUL need the sv suffix, since a view built from a plain literal would stop
  // there. Expected texts with bytes kept unchanged are ordinary literals, because a raw string
  // would not turn \xc3 into a byte.
  const Case cases[] = {
      {"empty", "", R"("")"},
      {"plain", "hello, world", R"("hello, world")"},
      {"socket path", "/var/run/corvane/vantor-daemon.sock",
       R"("/var/run/corvane/vantor-daemon.sock")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"short escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"nul and controls", "\x00\x01\x1b\x1f"sv, R"("\x00\x01\x1b\x1f")"},
      {"del", "a\x7f", R"("a\x7f")"},
      {"printable non-ascii kept", "h\xc3\xa9llo \xe4\xb8\x96\xe7\x95\x8c",
       "\"h\xc3\xa9llo \xe4\xb8\x96\xe7\x95\x8c\""},
      {"combining mark kept", "e\xcc\x81", "\"e\xcc\x81\""},
      {"emoji kept", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"valid U+FFFD kept", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"C1 control", "\xc2\x80\xc2\x85", R"("\u0080\u0085")"},
      {"no-break space", "a\xc2\xa0z", R"("a\u00a0z")"},
      {"soft hyphen", "\xc2\xad", R"("\u00ad")"},
      {"line separator", "\xe2\x80\xa8", R"("\u2028")"},
      {"byte order mark", "\xef\xbb\xbfx", R"("\ufeffx")"},
      {"private use", "\xee\x80\x80", R"("\ue000")"},
      {"unassigned BMP", "\xef\xbf\xbf", R"("\uffff")"},
      {"format char above BMP", "\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"last code point", "\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      {"invalid byte", "a\xffz", R"("a\xffz")"},
      {"lone continuation", "\x80\xbf", R"("\x80\xbf")"},
      {"overlong two bytes", "\xc0\x80\xc1\xbf", R"("\xc0\x80\xc1\xbf")"},
      {"overlong three bytes", "\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
      {"overlong four bytes", "\xf0\x8f\xbf\xbf", R"("\xf0\x8f\xbf\xbf")"},
      {"surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"F5 lead", "\xf5\x80\x80\x80", R"("\xf5\x80\x80\x80")"},
      {"truncated at end", "x\xe4\xb8", R"("x\xe4\xb8")"},
      {"truncated then ascii", "\xe4\xb8z", R"("\xe4\xb8z")"},
      {"truncated then valid", "\xf0\x9f\xe4\xb8\x96", "\"\\xf0\\x9f\xe4\xb8\x96\""},
      {"mixed runs", "ab\x00yz\xffgh\xe4\xb8\x96ij\n"sv, "\"ab\\x00yz\\xffgh\xe4\xb8\x96ij\\n\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(AppendQuoted, AppendsToExistingText) {
  std::string out = "msg=";
  AppendQuoted(out, "a b");
  AppendQuoted(out, "\xff");
  EXPECT_EQ(out, R"(msg="a b""\xff")");
}

// Every code point, encoded as UTF-8, is either kept as it is or escaped in the
// form that names exactly that code point; surrogates are invalid bytes.
TEST(Quote, EveryCodePoint) {
  auto hex = [](uint32_t v, int digits) {
    std::string s;
    for (int i = digits - 1; i >= 0; --i) {
      s += "0123456789abcdef"[(v >> (4 * static_cast<unsigned>(i))) & 0xF];
    }
    return s;
  };
  for (char32_t r = 0; r <= 0x10FFFF; ++r) {
    const std::string in = Utf8(r);
    const std::string got = Quote(in);
    std::string want;
    // Utf8 encodes a surrogate as three bytes, none of which is valid UTF-8 in that place, so
    // U+D800 is expected as \xed\xa0\x80.
    if (r >= 0xD800 && r <= 0xDFFF) {
      // The cast to uint8_t comes first because a negative char would otherwise be widened with
      // its sign.
      for (char b : in) want += "\\x" + hex(static_cast<uint8_t>(b), 2);
    } else if (r == '"' || r == '\\') {
      // Both characters are printable, so this case has to stand before the IsPrint one.
      want = std::string("\\") + static_cast<char>(r);
    } else if (IsPrint(r)) {
      // Checks only that Quote follows IsPrint, not that IsPrint is right.
      want = in;
    } else if (r >= 7 && r <= 13) {
      // The letters stand in code order from 7 to 13: line feed is 10, index 3, which is 'n'.
      want = std::string("\\") + "abtnvfr"[r - 7];
    } else if (r < 0x80) {
      want = "\\x" + hex(r, 2);
    } else if (r < 0x10000) {
      want = "\\u" + hex(r, 4);
    } else {
      want = "\\U" + hex(r, 8);
    }
    if (got != "\"" + want + "\"") {
      // Stops at the first mismatch, since one mistake could otherwise report over a million code
      // points.
      ADD_FAILURE() << "U+" << hex(r, 4) << ": got " << got << ", want \"" << want << "\"";
      return;
    }
  }
}

// Decodes the UTF-8 sequence at the front of `s` without sharing any code with
// the quoting layer: shortest-form validity is checked by encoding again.
std::optional<std::pair<char32_t, size_t>> TestDecode(std::string_view s) {
  // The caller must pass a non-empty view.
  const auto b0 = static_cast<uint8_t>(s[0]);
  // The lead byte alone gives the length. 0x80 to 0xBF are continuation bytes, which cannot start
  // a sequence, and give 0.
  size_t len = b0 < 0x80 ? 1 : b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (len == 0 || b0 >= 0xF8 || s.size() < len) return std::nullopt;
  // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four.
  char32_t r = len == 1 ? b0 : b0 & (0x7Fu >> len);
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<uint8_t>(s[k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    r = (r << 6) | (b & 0x3Fu);
  }
  // Encoding again exposes overlong forms: c0 80 decodes to 0, which encodes as the single byte 00
  // and so differs from the input.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF) || Utf8(r) != s.substr(0, len)) {
    return std::nullopt;
  }
  return std::make_pair(r, len);
}

// Reverses Quote, accepting only what Quote may write: printable runes as they
// are, and escapes only where the rune could not stand unchanged.
std::optional<std::string> Unquote(std::string_view q) {
  // The size check keeps a lone quote from counting as both the opening and the closing one.
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  // Reads exactly that many digits off the front of q and removes them only on success. Any
  // failure makes Unquote give up.
  auto hex = [&q](size_t digits) -> std::optional<uint32_t> {
    if (q.size() < digits) return std::nullopt;
    uint32_t v = 0;
    for (size_t k = 0; k < digits; ++k) {
      const char c = q[k];
      if (c >= '0' && c <= '9') {
        v = v * 16 + static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v = v * 16 + static_cast<uint32_t>(c - 'a' + 10);
      } else {
        return std::nullopt;  // upper case is not written either
      }
    }
    q.remove_prefix(digits);
    return v;
  };
  while (!q.empty()) {
    if (q[0] != '\\') {
      auto d = TestDecode(q);
      // A bare double quote inside the text would have ended it, so Quote must have escaped it. A
      // backslash never gets here.
      if (!d || !IsPrint(d->first) || d->first == '"') return std::nullopt;
      out.append(q.substr(0, d->second));
      q.remove_prefix(d->second);
      continue;
    }
    // A lone backslash at the end, which means the closing quote was really an escaped one.
    if (q.size() < 2) return std::nullopt;
    const char kind = q[1];
    q.remove_prefix(2);
    // The two strings run in parallel: 'n' is at index 5 of the first, and index 5 of the second
    // is a line feed.
    static constexpr std::string_view kShort = "\"\\abfnrtv";
    static constexpr std::string_view kShortValue = "\"\\\a\b\f\n\r\t\v";
    if (const size_t k = kShort.find(kind); k != std::string_view::npos) {
      out += kShortValue[k];
    } else if (kind == 'x') {
      auto v = hex(2);
      if (!v) return std::nullopt;
      // Below 0x80 only characters with no other form may use \x: \x1b passes, while \x41 is
      // refused because A is printable and \x0a because \n exists. From 0x80 up it stands for a
      // raw byte.
      if (*v < 0x80 &&
          (IsPrint(*v) || kShortValue.find(static_cast<char>(*v)) != kShortValue.npos)) {
        return std::nullopt;
      }
      out += static_cast<char>(static_cast<uint8_t>(*v));
    } else if (kind == 'u' || kind == 'U') {
      auto v = hex(kind == 'u' ? 4 : 8);
      if (!v || *v < 0x80 || (kind == 'U') != (*v > 0xFFFF) || *v > 0x10FFFF ||
          (*v >= 0xD800 && *v <= 0xDFFF) || IsPrint(*v)) {
        return std::nullopt;
      }
      out += Utf8(*v);
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// Random mixtures of ASCII, encoded runes of every kind and stray bytes come
// back unchanged through Unquote, and Quote writes only what Unquote accepts.
TEST(Quote, RoundTripsRandomText) {
  // A fixed seed, so that a failing input comes up again on the next run with the same library.
  std::mt19937 rng(12345);
  // Both bounds are inclusive.
  auto pick = [&rng](uint32_t lo, uint32_t hi) {
    return std::uniform_int_distribution<uint32_t>(lo, hi)(rng);
  };
  for (int iter = 0; iter < 20000; ++iter) {
    std::string in;
    // Zero parts gives the empty string, so that case is covered as well.
    const uint32_t parts = pick(0, 12);
    for (uint32_t p = 0; p < parts; ++p) {
      switch (pick(0, 5)) {
        case 0:
          in += static_cast<char>(pick(0, 0x7F));
          break;
        case 1:
          in += static_cast<char>(static_cast<uint8_t>(pick(0x80, 0xFF)));
          break;
        case 2:
          in += Utf8(pick(0x80, 0xFFFF));  // surrogates included: invalid bytes
          break;
        case 3:
          in += Utf8(pick(0x10000, 0x10FFFF));
          break;
        case 4: {
          // Runes from 0x80 up take at least two bytes, so the kept length, from 1 to size - 1, is
          // a valid range and always drops something.
          std::string enc = Utf8(pick(0x80, 0x10FFFF));  // cut short
          in += enc.substr(0, pick(1, static_cast<uint32_t>(enc.size()) - 1));
          break;
        }
        default:
          in += "ab\"\\c";
          break;
      }
    }
    const std::string q = Quote(in);
    const std::optional<std::string> back = Unquote(q);
    // Two failures in one: Unquote refused a spelling that Quote must not write, or the text came
    // back changed.
    if (!back || *back != in) {
      ADD_FAILURE() << "input " << testing::PrintToString(in) << " quoted as " << q;
      return;
    }
  }
}

TEST(IsPrint, GraphicCharactersAndTheAsciiSpaceOnly) {
  struct RuneCase {
    const char* name;
    char32_t r;
    bool want;
  };
  // Many rows sit beside a near neighbour with the opposite answer, such as 0xA0 and 0xA1 or
  // 0xFFFD and 0xFFFE. The last two lie past the end of the table, where the search runs off the
  // last range and must answer false.
  const RuneCase cases[] = {
      {"space", 0x20, true},
      {"tilde", 0x7E, true},
      {"tab", 0x09, false},
      {"del", 0x7F, false},
      {"C1 control", 0x9F, false},
      {"no-break space", 0xA0, false},
      {"inverted !", 0xA1, true},
      {"soft hyphen", 0xAD, false},
      {"e acute", 0xE9, true},
      {"combining acute", 0x301, true},
      {"ideographic space", 0x3000, false},
      {"CJK", 0x4E16, true},
      {"surrogate", 0xD800, false},
      {"private use", 0xE000, false},
      {"BOM", 0xFEFF, false},
      {"replacement", 0xFFFD, true},
      {"noncharacter", 0xFFFE, false},
      {"linear B", 0x10000, true},
      {"emoji", 0x1F600, true},
      {"CJK ext B", 0x20000, true},
      {"language tag", 0xE0001, false},
      {"variation selector 17", 0xE0100, true},
      {"plane 16 private", 0x10FFFD, false},
      {"beyond Unicode", 0x110000, false},
      {"huge", 0xFFFFFFFF, false},
  };
  for (const RuneCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsPrint(c.r), c.want);
  }
}

// The binary search relies on sorted, disjoint ranges that do not touch (touching
// ranges would mean the generator failed to merge).
TEST(IsPrint, TablesAreSortedAndDisjoint) {
  EXPECT_FALSE(unicode::kUnicodeVersion.empty());
  // An empty table would let the loops below pass without checking anything.
  ASSERT_FALSE(unicode::kPrintable16.empty());
  ASSERT_FALSE(unicode::kPrintable32.empty());
  uint32_t prev_hi = 0;
  // The first range has no predecessor, and prev_hi starts at 0, which is itself a possible code
  // point, so a flag marks the start.
  bool first = true;
  for (const auto& r : unicode::kPrintable16) {
    EXPECT_LE(r.lo, r.hi);
    if (!first) {
      // The + 1 also rejects ranges that only touch: after one ending at 5, the next must start at
      // 7 or later.
      EXPECT_GT(r.lo, prev_hi + 1);
    }
    prev_hi = r.hi;
    first = false;
  }
  // The second table is checked on its own; prev_hi still holds the end of the first and is
  // ignored until the flag clears.
  first = true;
  for (const auto& r : unicode::kPrintable32) {
    EXPECT_LE(r.lo, r.hi);
    // IsPrint searches this table only from 0x10000 up, so a lower range here would never be
    // consulted.
    EXPECT_GE(r.lo, 0x10000u);
    EXPECT_LE(r.hi, 0x10FFFFu);
    if (!first) {
      EXPECT_GT(r.lo, prev_hi + 1);
    }
    prev_hi = r.hi;
    first = false;
  }
}

TEST(BackquoteOrQuote, BackquotesOnlyWhatNeedsNoEscape) {
  using namespace std::string_view_literals;
  // The row with c2 85 and c2 a0 shows that printability plays no part here: Quote would escape
  // both runes, yet they may stand between backquotes.
  const Case cases[] = {
      {"empty", "", "``"},
      {"plain", "12x", "`12x`"},
      {"double quotes and backslash kept", R"("a\b")", R"(`"a\b"`)"},
      {"tab allowed", "a\tb", "`a\tb`"},
      {"non-ascii", "\xe4\xb8\x96", "`\xe4\xb8\x96`"},
      {"non-printable multibyte allowed", "\xc2\x85\xc2\xa0", "`\xc2\x85\xc2\xa0`"},
      {"valid U+FFFD", "\xef\xbf\xbd", "`\xef\xbf\xbd`"},
      {"backquote", "a`b", R"("a`b")"},
      {"line feed", "a\nb", R"("a\nb")"},
      {"carriage return", "\r", R"("\r")"},
      {"nul", "\x00"sv, R"("\x00")"},
      {"del", "\x7f", R"("\x7f")"},
      {"byte order mark", "\xef\xbb\xbfz", R"("\ufeffz")"},
      {"invalid byte", "1\xff", R"("1\xff")"},
      {"truncated rune", "\xe4\xb8", R"("\xe4\xb8")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BackquoteOrQuote(c.in), c.want);
    // The first character of the expected text tells which form was chosen, so CanBackquote is
    // checked against the same rows.
    EXPECT_EQ(CanBackquote(c.in), c.want.front() == '`');
  }
}

TEST(RuneCount, EachInvalidByteCountsAsOne) {
  struct CountCase {
    const char* name;
    std::string_view in;
    size_t want;
  };
  // The truncated rune counts 2 and the surrogate 3, one for each byte, because neither decodes as
  // a whole.
  const CountCase cases[] = {
      {"empty", "", 0},
      {"ascii", "abc", 3},
      {"two-byte", "h\xc3\xa9", 2},
      {"three-byte", "\xe4\xb8\x96\xe7\x95\x8c", 2},
      {"four-byte", "\xf0\x9f\x98\x80!", 2},
      {"combining mark counts", "e\xcc\x81", 2},
      {"invalid bytes count one each", "\xff\xfe", 2},
      {"truncated rune", "\xe4\xb8", 2},
      {"surrogate", "\xed\xa0\x80", 3},
  };
  for (const CountCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RuneCount(c.in), c.want);
  }
}

}  // namespace
}  // namespace base
