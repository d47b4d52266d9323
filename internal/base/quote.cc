/*
 * Turns arbitrary bytes into readable quoted text. AppendQuoted walks the input once, copies each
 * run that needs no change in one append and hands the remaining runes to AppendEscaped;
 * BackquoteOrQuote falls back to that path when CanBackquote refuses. Beyond ASCII, DecodeRune
 * splits the input into runes and IsPrint looks them up in sorted range tables.
 */
#include "internal/base/quote.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "internal/base/unicode_tables.h"
#include "internal/base/utf8.h"

namespace base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// ASCII bytes that Quote copies unchanged: printable and neither '"' nor '\\'.
constexpr std::array<bool, 128> kPlainAscii = [] {
  std::array<bool, 128> t{};
  for (size_t c = 0x20; c < 0x7F; ++c) t[c] = true;
  t['"'] = false;
  t['\\'] = false;
  return t;
}();

// Writes the highest digit first and pads with zeros: 0xa0 with four digits uses shifts 12, 8, 4
// and 0 and gives 00a0.
void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out += kHex[(v >> static_cast<unsigned>(shift)) & 0xFu];
  }
}

// Writes the escape of a rune that is not copied unchanged.
void AppendEscaped(std::string& out, char32_t r) {
  switch (r) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < 0x80) {
    out += "\\x";
    AppendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, r, 4);
  } else {
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

// Needs ranges that are sorted and disjoint, with both ends inclusive.
template <typename Range>
bool InRanges(std::span<const Range> ranges, uint32_t r) {
  size_t lo = 0;
  size_t hi = ranges.size();
  while (lo < hi) {  // first range whose hi >= r
    const size_t mid = lo + (hi - lo) / 2;
    if (ranges[mid].hi < r) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // lo equals the size when r lies above the last range. Otherwise this is the one range that can
  // hold r, and a start above r means r falls in a gap.
  return lo < ranges.size() && ranges[lo].lo <= r;
}

}  // namespace

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r < 0x10000) return InRanges(unicode::kPrintable16, r);
  return InRanges(unicode::kPrintable32, r);
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t clean = 0;  // start of the run not yet copied
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
      if (kPlainAscii[b]) {
        ++i;
        continue;
      }
      // The pending run goes out before the escape to keep the order; it is empty when two escapes
      // are adjacent.
      out.append(s, clean, i - clean);
      AppendEscaped(out, b);
      clean = ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(s.substr(i));
    if (d.valid && IsPrint(d.rune)) {
      i += d.width;
      continue;
    }
    out.append(s, clean, i - clean);
    if (d.valid) {
      AppendEscaped(out, d.rune);
    } else {
      // Writes one byte and then skips d.width, so it relies on an invalid sequence having width
      // 1: a cut-short e4 b8 takes two rounds and gives \xe4\xb8.
      out += "\\x";
      AppendHex(out, b, 2);
    }
    i += d.width;
    clean = i;
  }
  // The last run, which is the whole input when nothing was escaped.
  out.append(s, clean, s.size() - clean);
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

bool CanBackquote(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    if (!d.valid) return false;
    const char32_t r = d.rune;
    if (r == '`' || r == 0x7F || r == 0xFEFF || (r < 0x20 && r != '\t')) {
      return false;
    }
    s.remove_prefix(d.width);
  }
  return true;
}

std::string BackquoteOrQuote(std::string_view s) {
  if (!CanBackquote(s)) return Quote(s);
  std::string out;
  out.reserve(s.size() + 2);
  out += '`';
  out += s;
  out += '`';
  return out;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(DecodeRune(s).width);
    ++n;
  }
  return n;
}

}  // namespace base
