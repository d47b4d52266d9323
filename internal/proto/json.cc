/*
 * Reads one JSON string or one JSON number straight from a view, and builds on both readers to set
 * an enumeration's number. Each reader moves an index forward, checks the grammar as it goes and
 * stops at the first problem, returning an error beside an empty or zero value. UnmarshalJsonEnum
 * uses the string reader when the input starts with a quote and the number reader otherwise, and
 * writes its output only on success. Nothing is remembered between calls.
 */
#include "internal/proto/json.h"

#include <string>

#include "internal/base/quote.h"
#include "internal/base/strcat.h"
#include "internal/base/utf8.h"

namespace proto {

namespace {

// Vertical tab and form feed are left out, so std::isspace, which accepts both, is no substitute.
bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Returns s.size() when only white space is left, so a caller must compare with the size before
// indexing.
size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsJsonSpace(s[i])) ++i;
  return i;
}

base::Error StringError(std::string_view what, size_t offset) {
  return base::Error::New(
      base::StrCat("proto: invalid JSON string: ", what, " at offset ", offset));
}

base::Error NumberError(std::string_view what) {
  return base::Error::New(base::StrCat("proto: invalid JSON number: ", what));
}

constexpr char32_t kReplacement = 0xFFFD;

// The one-letter escapes and what they stand for.
constexpr std::string_view kEscapeFrom = "\"\\/bfnrt";
// Parallel to kEscapeFrom: n is at index 5 there and the line feed at index 5 here. A new pair
// needs the same position in both.
constexpr std::string_view kEscapeTo = "\"\\/\b\f\n\r\t";

// Four hex digits at s[i..i+4) as a code unit, or -1.
int32_t Hex4(std::string_view s, size_t i) {
  // The subtraction is unsigned, so i must not exceed s.size(); both callers have already matched
  // the u just before i.
  if (s.size() - i < 4) return -1;
  int32_t v = 0;
  for (size_t k = 0; k < 4; ++k) {
    const char c = s[i + k];
    int32_t d = 0;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return -1;
    }
    v = v * 16 + d;
  }
  return v;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

JsonStringResult DecodeJsonString(std::string_view json) {
  size_t i = SkipSpace(json, 0);
  if (i == json.size() || json[i] != '"') return {{}, StringError("no opening quote", i)};
  ++i;
  std::string out;
  for (;;) {
    if (i == json.size()) return {{}, StringError("unterminated string", i)};
    // Where char is signed, a byte from 0x80 up would be negative and pass for a control character
    // below.
    const auto c = static_cast<unsigned char>(json[i]);
    if (c == '"') {
      ++i;
      break;
    }
    if (c < 0x20) return {{}, StringError("control character in string", i)};
    if (c >= 0x80) {
      // A byte that starts no valid sequence stands for one replacement rune.
      const base::DecodedRune d = base::DecodeRune(json.substr(i));
      if (d.valid) {
        out.append(json, i, d.width);
      } else {
        base::AppendUtf8(out, kReplacement);
      }
      // The loop advances only by this width, so it must be at least 1 for an invalid byte too.
      i += d.width;
      continue;
    }
    if (c != '\\') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // Errors about an escape point at its backslash, not at the byte that failed.
    const size_t escape_at = i;
    if (++i == json.size()) return {{}, StringError("unterminated string", i)};
    if (const size_t k = kEscapeFrom.find(json[i]); k != std::string_view::npos) {
      out += kEscapeTo[k];
      ++i;
      continue;
    }
    if (json[i] != 'u') return {{}, StringError("invalid escape", escape_at)};
    const int32_t unit = Hex4(json, i + 1);
    if (unit < 0) return {{}, StringError("invalid \\u escape", escape_at)};
    // This leaves i on the last hex digit; the ++i that ends the loop body steps past it.
    i += 4;
    char32_t r = static_cast<char32_t>(unit);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // A high surrogate counts only with a low one escaped right after it;
      // otherwise it stands alone and the next escape is read on its own.
      const bool has_next = json.size() - (i + 1) >= 2 && json[i + 1] == '\\' && json[i + 2] == 'u';
      // A second escape with bad hex gives -1, fails the range test and stays unread, so the next
      // round refuses it at its own offset.
      const int32_t low = has_next ? Hex4(json, i + 3) : -1;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        r = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
            (static_cast<char32_t>(low) - 0xDC00);
        i += 6;
      } else {
        r = kReplacement;
      }
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      r = kReplacement;
    }
    base::AppendUtf8(out, r);
    ++i;
  }
  if (SkipSpace(json, i) != json.size()) return {{}, StringError("data after the string", i)};
  return {std::move(out), {}};
}

JsonInt32Result DecodeJsonInt32(std::string_view json) {
  size_t i = SkipSpace(json, 0);
  const size_t end = [&] {
    size_t e = json.size();
    while (e > i && IsJsonSpace(json[e - 1])) --e;
    return e;
  }();
  const std::string_view v = json.substr(i, end - i);
  if (v == "null") return {0, {}};

  // Grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  size_t p = 0;
  const bool negative = p < v.size() && v[p] == '-';
  if (negative) ++p;
  const size_t int_start = p;
  // A leading zero must stand alone: in 01 the 1 stays unread and the end-of-input test below
  // refuses it.
  if (p < v.size() && v[p] == '0') {
    ++p;
  } else if (p < v.size() && IsDigit(v[p])) {
    while (p < v.size() && IsDigit(v[p])) ++p;
  } else {
    return {0, NumberError("not a number")};
  }
  const std::string_view int_digits = v.substr(int_start, p - int_start);
  std::string_view frac_digits;
  if (p < v.size() && v[p] == '.') {
    const size_t frac_start = ++p;
    while (p < v.size() && IsDigit(v[p])) ++p;
    if (p == frac_start) return {0, NumberError("no digits after the point")};
    frac_digits = v.substr(frac_start, p - frac_start);
  }
  // The exponent saturates far beyond any that could matter for int32_t.
  constexpr int64_t kExpLimit = int64_t{1} << 40;
  int64_t exponent = 0;
  if (p < v.size() && (v[p] == 'e' || v[p] == 'E')) {
    ++p;
    bool exp_negative = false;
    if (p < v.size() && (v[p] == '+' || v[p] == '-')) exp_negative = v[p++] == '-';
    const size_t exp_start = p;
    while (p < v.size() && IsDigit(v[p])) {
      // Digits past the limit are still consumed, so the grammar is checked to the end while the
      // value stays below about 1.1e13 and cannot overflow.
      if (exponent < kExpLimit) exponent = exponent * 10 + (v[p] - '0');
      ++p;
    }
    if (p == exp_start) return {0, NumberError("no digits in the exponent")};
    if (exp_negative) exponent = -exponent;
  }
  if (p != v.size()) return {0, NumberError("not a number")};

  // The value is digits × 10^scale, digits being the integer and fraction digits
  // together; leading zeros are dropped and trailing zeros moved into the scale.
  std::string digits;
  digits.reserve(int_digits.size() + frac_digits.size());
  digits.append(int_digits);
  digits.append(frac_digits);
  // Zero has to leave before the scale is judged: 0.0e-5 would otherwise get a negative scale and
  // be refused.
  const size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return {0, {}};  // zero, -0 and 0.0e7 included
  const size_t last = digits.find_last_not_of('0');
  const int64_t trailing = static_cast<int64_t>(digits.size() - 1 - last);
  const int64_t frac_len = static_cast<int64_t>(frac_digits.size());
  // For 2.5e1 this is 1 - 1 + 0 = 0 with digits 25; for 100e-2 it is -2 - 0 + 2 = 0 with digit 1.
  const int64_t scale = exponent - frac_len + trailing;
  const std::string_view significant = std::string_view(digits).substr(first, last + 1 - first);
  // The last significant digit is not zero, so a negative scale leaves a real fraction: 1500e-3
  // becomes 15 with scale -1.
  if (scale < 0) return {0, NumberError("not an integer")};
  // 2147483648 has ten digits.
  if (static_cast<int64_t>(significant.size()) + scale > 10) {
    return {0, NumberError("out of range for int32")};
  }
  // The digit count above caps this at 9999999999, so neither loop can overflow and the second
  // runs at most nine times.
  uint64_t magnitude = 0;
  for (char c : significant) magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
  for (int64_t k = 0; k < scale; ++k) magnitude *= 10;
  // The negative side reaches one further: 2147483648 is allowed only with a minus sign.
  const uint64_t limit = negative ? uint64_t{1} << 31 : (uint64_t{1} << 31) - 1;
  if (magnitude > limit) return {0, NumberError("out of range for int32")};
  // Modular conversion is defined in C++20; magnitude 2^31 negated is INT32_MIN.
  const auto bits = static_cast<uint32_t>(negative ? (0 - magnitude) : magnitude);
  return {static_cast<int32_t>(bits), {}};
}

base::Error UnmarshalJsonEnum(std::string_view json, const EnumValueTable& values,
                              std::string_view type_name, int32_t* v) {
  if (!json.empty() && json.front() == '"') {
    JsonStringResult s = DecodeJsonString(json);
    if (s.err) return s.err;
    if (auto number = values.Find(s.value)) {
      *v = *number;
      return {};
    }
    return base::Error::New(
        base::StrCat("unrecognized enum ", type_name, " value ", base::Quote(s.value)));
  }
  JsonInt32Result n = DecodeJsonInt32(json);
  // The number reader's own reason is dropped; the caller sees the raw input instead.
  if (n.err) {
    return base::Error::New(
        base::StrCat("cannot unmarshal ", base::BackquoteOrQuote(json), " into enum ", type_name));
  }
  *v = n.value;
  return {};
}

}  // namespace proto
