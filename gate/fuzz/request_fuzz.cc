// The request mapping over any proxy request: byte 0 chooses a configuration
// (family, trusted networks, trust switches, forwarded headers, where uid and
// captcha come from), byte 1 the peer (low 3 bits) and a padding length (the
// rest), and the rest is the request: its first line the target, then
// "name:value" lines, as raw bytes (the nginx module hands the core what nginx
// parsed, not what Beast checked). A target or a name that starts with '*' has
// its text repeated to the padding length, 60,000 to 75,500 bytes, so that
// inputs of a few kilobytes reach the sizes that must be cut. Every request must
// map to a daemon request that fits kMaxRequestSize and names a real address,
// or to a clean no-address; what is cut to fit is a prefix of what was mapped;
// nothing a stranger sends may be believed; and a request is exempt exactly
// when the address sent is in the exempt networks. A finding aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "gate/config.h"
#include "gate/http.h"
#include "gate/net.h"
#include "gate/request.h"
#include "internal/msg/message.pb.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "request_fuzz: %s\n", what);
    std::abort();
  }
}

constexpr gate::Peer kPeers[] = {
    {gate::PeerKind::kInet, "127.0.0.1"},
    {gate::PeerKind::kInet, "::1"},
    {gate::PeerKind::kInet, "::ffff:127.0.0.1"},
    {gate::PeerKind::kInet, "10.1.2.3"},
    {gate::PeerKind::kInet, "198.51.100.7"},
    {gate::PeerKind::kInet, "2001:db8::7"},
    {gate::PeerKind::kUnix, ""},
    {gate::PeerKind::kInet, "bogus"},
};

gate::Config MakeConfig(uint8_t bits) {
  gate::Config config = gate::DefaultConfig();
  gate::RequestConfig& r = config.request;
  if (bits & 4) {
    gate::Network a, b;
    Check(!gate::ParseNetwork("10.0.0.0/8", &a) && !gate::ParseNetwork("2001:db8::/32", &b),
          "networks");
    r.trusted_networks = {a, b};
  }
  if (bits & 8) r.trust_loopback = false;
  if (bits & 16) r.trust_unix = false;
  if (bits & 32) r.forward_headers = {"X-A", "Referer", "Cookie"};
  if (bits & 64) r.uid = {"", "uid"};
  if (bits & 128) {
    config.endpoints[0].address_headers = {"X-Real-IP", "X-Forwarded-For"};
  }
  // Always: one peer of kPeers listed (a trusted proxy with bits & 4, a
  // visitor otherwise) and networks that a forged header may name.
  for (const char* text : {"10.1.2.3", "198.51.100.0/24", "2001:db8::/48"}) {
    gate::Network n;
    Check(!gate::ParseNetwork(text, &n), "exempt networks");
    r.exempt_networks.push_back(n);
  }
  return config;
}

bool Listed(const gate::RequestConfig& r, std::string_view name) {
  for (const std::string& n : r.forward_headers) {
    if (gate::EqualsIgnoreCase(n, name)) return true;
  }
  return false;
}

std::string_view FirstValue(const std::vector<gate::Field>& fields, std::string_view name) {
  for (const gate::Field& f : fields) {
    if (gate::EqualsIgnoreCase(f.name, name)) return f.value;
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const gate::Config config = MakeConfig(data[0]);
  Check(!gate::Validate(config), "the fuzz configuration does not validate");
  const gate::Endpoint& endpoint = config.endpoints[data[0] % config.endpoints.size()];
  const gate::Peer peer = kPeers[data[1] % (sizeof kPeers / sizeof kPeers[0])];

  const std::size_t pad_to = 60000 + static_cast<std::size_t>(data[1] >> 3) * 500;
  std::deque<std::string> padded;  // stable: fields view them
  const auto pad = [&](std::string_view& text) {
    if (text.empty() || text.front() != '*') return false;
    text.remove_prefix(1);
    return true;
  };
  const auto padded_to = [&](std::string_view text) {
    std::string& out = padded.emplace_back();
    if (text.empty()) return std::string_view(out);
    while (out.size() < pad_to) out.append(text);
    out.resize(pad_to);
    return std::string_view(out);
  };

  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::size_t eol = rest.find('\n');
  std::string_view target = rest.substr(0, eol);
  if (pad(target)) target = padded_to(target);
  rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
  std::vector<gate::Field> fields;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    const bool padding = pad(line);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      fields.push_back({line, {}});
    } else {
      const std::string_view value = line.substr(colon + 1);
      fields.push_back({line.substr(0, colon), padding ? padded_to(value) : value});
    }
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }

  msg::Request out;
  const gate::MapInfo info =
      gate::MapRequest(config.request, endpoint, {"GET", target, fields, peer}, &out);

  // Who may be believed.
  bool trusted = false;
  if (peer.kind == gate::PeerKind::kUnix) {
    trusted = config.request.trust_unix;
  } else if (const auto ip = gate::ParseIp(peer.address)) {
    trusted = config.request.trust_loopback && gate::IsLoopback(*ip);
    for (const gate::Network& n : config.request.trusted_networks) {
      trusted = trusted || gate::Contains(n, *ip);
    }
  }
  Check(info.peer_trusted == trusted, "the peer's trust");
  // Exempt is the address sent, in the list, and nothing else.
  bool listed = false;
  if (const auto ip = gate::ParseIp(out.Ip)) {
    for (const gate::Network& n : config.request.exempt_networks) {
      listed = listed || gate::Contains(n, *ip);
    }
  }
  Check(info.exempt == (info.status == gate::MapStatus::kOk && listed),
        "exempt, yet not the address sent in the list (or the other way)");
  if (!trusted) {
    Check(info.request_id.empty(), "a stranger's request id believed");
    Check(info.proto.empty(), "a stranger's X-Forwarded-Proto believed");
    if (peer.kind == gate::PeerKind::kInet && gate::ParseIp(peer.address)) {
      Check(info.address_from == gate::AddressFrom::kPeer && out.Ip == peer.address,
            "a stranger is not its own address");
    }
    if (endpoint.family != gate::Family::kEnvoy) {
      Check(info.cut_fields == 0 ? out.Url == target : target.starts_with(out.Url),
            "a stranger's URL header believed");
    }
  }

  switch (info.status) {
    case gate::MapStatus::kOk: {
      Check(info.address_from == gate::AddressFrom::kHeader ||
                info.address_from == gate::AddressFrom::kPeer,
            "sent without an address");
      Check(gate::ParseIp(out.Ip).has_value(), "an address that is not one");
      Check(static_cast<std::size_t>(out.Size()) <= gate::kMaxRequestSize,
            "a request over the frame");
      const msg::MarshalResult encoded = out.Marshal();
      Check(!encoded.err && encoded.data.size() == static_cast<std::size_t>(out.Size()),
            "a request that does not encode");
      msg::Request back;
      Check(!back.Unmarshal(encoded.data), "a request that does not decode");
      Check(back.Ip == out.Ip && back.Url == out.Url && back.Header.size() == out.Header.size(),
            "a request that does not decode to itself");
      break;
    }
    case gate::MapStatus::kNoAddress:
      Check(info.address_from == gate::AddressFrom::kNone ||
                info.address_from == gate::AddressFrom::kMalformed,
            "no address, yet one found");
      Check(out.Ip.empty(), "no address, yet one named");
      break;
  }
  Check(info.status == gate::MapStatus::kOk || info.status == gate::MapStatus::kNoAddress,
        "a status other than ok and no address");
  // Texts are cut only once every optional field is gone, and only from the end.
  if (info.cut_fields > 0) {
    Check(out.Header.empty() && out.Locale.empty(), "cut with optional fields left");
    const std::string_view ua = FirstValue(fields, "User-Agent");
    Check(ua.starts_with(out.Ua), "a user agent that is not a prefix of the visitor's");
  }
  for (const msg::Header& h : out.Header) {
    Check(Listed(config.request, h.Name), "a header not listed");
    Check(!gate::IsHopByHop(h.Name), "a hop-by-hop header forwarded");
  }
  return 0;
}
