#include "gate/net.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstddef>
#include <cstring>

#include "internal/base/quote.h"
#include "internal/base/strcat.h"

namespace gate {

namespace {

constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

std::optional<IpAddress> ParseIp(std::string_view text) {
  // inet_pton wants a terminated string; the longest IPv6 text is 45 bytes.
  char buf[48];
  if (text.empty() || text.size() >= sizeof buf) return std::nullopt;
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  IpAddress ip;
  if (text.find(':') == std::string_view::npos) {
    if (inet_pton(AF_INET, buf, ip.bytes.data()) != 1) return std::nullopt;
    ip.v4 = true;
    return ip;
  }
  std::array<uint8_t, 16> v6{};
  if (inet_pton(AF_INET6, buf, v6.data()) != 1) return std::nullopt;
  if (std::memcmp(v6.data(), kMappedPrefix.data(), kMappedPrefix.size()) == 0) {
    std::memcpy(ip.bytes.data(), v6.data() + 12, 4);
    ip.v4 = true;
    return ip;
  }
  ip.bytes = v6;
  return ip;
}

std::string_view AddressPart(std::string_view element) {
  if (!element.empty() && element.front() == '[') {
    const std::size_t close = element.find(']');
    if (close == std::string_view::npos) return element;
    const std::string_view rest = element.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return element;
    return element.substr(1, close - 1);
  }
  // One colon is an IPv4 address with a port; more are an IPv6 address.
  const std::size_t colon = element.find(':');
  if (colon != std::string_view::npos && element.find(':', colon + 1) == std::string_view::npos) {
    return element.substr(0, colon);
  }
  return element;
}

bool IsLoopback(const IpAddress& ip) {
  if (ip.v4) return ip.bytes[0] == 127;
  for (std::size_t i = 0; i < 15; ++i) {
    if (ip.bytes[i] != 0) return false;
  }
  return ip.bytes[15] == 1;
}

base::Error ParseNetwork(std::string_view text, Network* out) {
  const std::size_t slash = text.find('/');
  const std::optional<IpAddress> base_ip = ParseIp(text.substr(0, slash));
  if (!base_ip) {
    return base::Error::New(base::StrCat("network ", base::Quote(text), ": not an IP address"));
  }
  const unsigned max_bits = base_ip->v4 ? 32 : 128;
  unsigned bits = max_bits;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    const char* end = digits.data() + digits.size();
    const auto [ptr, ec] = std::from_chars(digits.data(), end, bits);
    if (digits.empty() || ec != std::errc() || ptr != end || bits > max_bits) {
      return base::Error::New(base::StrCat("network ", base::Quote(text),
                                           ": the prefix length must be 0 to ", max_bits));
    }
  }
  Network net{*base_ip, static_cast<uint8_t>(bits)};
  // A base with bits past the prefix is almost always a typing mistake for
  // another network; refuse it rather than guess.
  Network masked = net;
  for (unsigned i = bits; i < max_bits; ++i) {
    masked.base.bytes[i / 8] = static_cast<uint8_t>(masked.base.bytes[i / 8] & ~(0x80u >> (i % 8)));
  }
  if (!(masked == net)) {
    return base::Error::New(
        base::StrCat("network ", base::Quote(text), ": the address has bits set past the prefix"));
  }
  *out = net;
  return {};
}

bool Contains(const Network& net, const IpAddress& ip) {
  if (net.base.v4 != ip.v4) return false;
  const unsigned full = net.prefix / 8u;
  if (std::memcmp(net.base.bytes.data(), ip.bytes.data(), full) != 0) return false;
  const unsigned rest = net.prefix % 8u;
  if (rest == 0) return true;
  const auto mask = static_cast<uint8_t>(0xFFu << (8u - rest));
  return (net.base.bytes[full] & mask) == (ip.bytes[full] & mask);
}

}  // namespace gate
