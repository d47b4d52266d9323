// Quoting of byte strings for messages and logs: %q and %#q.
#ifndef CHK_INTERNAL_BASE_QUOTE_H_
#define CHK_INTERNAL_BASE_QUOTE_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// %q: `s` in double quotes with backslash escapes. \" and \\, the short escapes
// \a \b \f \n \r \t \v, invalid UTF-8 bytes as \xHH, other non-printable runes
// as \xHH (below 0x80), \uHHHH or \UHHHHHHHH; printable runes (Unicode letters,
// marks, numbers, punctuation, symbols and U+0020) unchanged.
std::string Quote(std::string_view s);

// Appends Quote(s) to `out`.
void AppendQuoted(std::string& out, std::string_view s);

// %#q: `s` between backquotes when CanBackquote(s); else Quote(s).
std::string BackquoteOrQuote(std::string_view s);

// True when `s` is valid UTF-8 and holds no backquote, no U+007F, no U+FEFF and
// no control character below U+0020 other than tab. Other runes, printable or
// not, may stand between backquotes.
bool CanBackquote(std::string_view s);

// True when the rune is printable in the sense of Quote. Surrogates, unassigned
// code points and values above U+10FFFF are not.
bool IsPrint(char32_t r);

// The number of runes in `s`, counting each byte of an invalid UTF-8 sequence
// as one (the width that left-aligned padding of a text uses).
size_t RuneCount(std::string_view s);

}  // namespace base

#endif  // CHK_INTERNAL_BASE_QUOTE_H_
