// Placeholder until the quoting layer lands.
#include "internal/base/quote.h"
namespace base {
void AppendQuoted(std::string& out, std::string_view s) { out += '"'; out += s; out += '"'; }
std::string Quote(std::string_view s) { std::string o; AppendQuoted(o, s); return o; }
std::string BackquoteOrQuote(std::string_view s) { return Quote(s); }
bool IsPrint(char32_t) { return true; }
}  // namespace base
