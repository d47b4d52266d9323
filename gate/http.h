// What HTTP allows in a header, and the names a gateway must never pass on.
#ifndef CHK_GATE_HTTP_H_
#define CHK_GATE_HTTP_H_

#include <string_view>

namespace gate {

// A non-empty token (RFC 9110 5.1): letters, digits and !#$%&'*+-.^_`|~.
bool IsToken(std::string_view s);

// A field value that cannot split or end a header: no control byte (0x00-0x1F,
// 0x7F) but horizontal tab. Bytes 0x80-0xFF pass (obs-text).
bool IsFieldValue(std::string_view s);

// ASCII case-insensitive equality, as header names compare.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// The hop-by-hop headers of RFC 9110 7.6.1 and their old spellings: Connection,
// Keep-Alive, Proxy-Connection, Proxy-Authenticate, Proxy-Authorization, TE,
// Trailer, Transfer-Encoding, Upgrade.
bool IsHopByHop(std::string_view name);

// Spaces and tabs off both ends (HTTP's optional white space).
std::string_view TrimOws(std::string_view s);

}  // namespace gate

#endif  // CHK_GATE_HTTP_H_
