// Quoting of byte strings for messages and logs: %q and %#q.
#ifndef CHK_INTERNAL_BASE_QUOTE_H_
#define CHK_INTERNAL_BASE_QUOTE_H_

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

// %#q: `s` between backquotes when it is valid UTF-8 and holds no backquote,
// no U+007F, no U+FEFF and no control character other than tab; else Quote(s).
std::string BackquoteOrQuote(std::string_view s);

// True when the rune is printable in the sense of Quote.
bool IsPrint(char32_t r);

}  // namespace base

#endif  // CHK_INTERNAL_BASE_QUOTE_H_
