// Addresses and networks, for the trusted-proxy rule: parsing an address as a
// proxy writes it, and testing it against loopback and configured networks.
// No name lookup and no I/O.
#ifndef CHK_GATE_NET_H_
#define CHK_GATE_NET_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/base/error.h"

namespace gate {

// An IPv4 address (v4, in bytes[0..3]) or an IPv6 one. An IPv4-mapped IPv6
// address (::ffff:a.b.c.d) is held as the IPv4 address it maps, so that one
// network matches both spellings.
struct IpAddress {
  std::array<uint8_t, 16> bytes{};
  bool v4 = false;
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// A dotted IPv4 address (four decimal parts) or an IPv6 address in any RFC 4291
// form; nothing around it (no brackets, port, zone or space).
std::optional<IpAddress> ParseIp(std::string_view text);

// The address inside one element of an address header: "1.2.3.4", "1.2.3.4:80",
// "2001:db8::1", "[2001:db8::1]" and "[2001:db8::1]:443" give the bare address
// text; anything else is given back unchanged (and then fails ParseIp).
std::string_view AddressPart(std::string_view element);

// 127.0.0.0/8 and ::1.
bool IsLoopback(const IpAddress& ip);

struct Network {
  IpAddress base;
  uint8_t prefix = 0;  // bits; at most 32 for IPv4, 128 for IPv6
  friend bool operator==(const Network&, const Network&) = default;
};

// "10.0.0.0/8", "2001:db8::/32", or a bare address (a network of one). Errors
// name the text: a bad address, a bad or too long prefix, or bits set past the
// prefix ("10.0.0.1/8": write 10.0.0.0/8).
[[nodiscard]] base::Error ParseNetwork(std::string_view text, Network* out);

// An IPv4 network holds only IPv4 addresses, an IPv6 one only IPv6 addresses
// (mapped IPv4 addresses count as IPv4).
bool Contains(const Network& net, const IpAddress& ip);

}  // namespace gate

#endif  // CHK_GATE_NET_H_
