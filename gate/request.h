// The request mapping: a proxy's HTTP request → the daemon's msg::Request.
//
//   ip       the first of the endpoint's address headers present, read as a
//            chain (all its lines, comma-separated, in order) followed by the
//            peer: the right-most address that is not a trusted proxy; if all
//            are trusted, the left-most. Believed only from a trusted peer
//            (loopback and Unix-socket peers by default, plus the configured
//            networks); an untrusted peer is the visitor itself. A trusted peer
//            without an address header, or a chain element that is not an
//            address, gives kNoAddress: the peer is the proxy, never the visitor.
//   url      trusted peer: the first of the endpoint's URL headers present
//            (X-Original-URI, X-Forwarded-Uri), its last line; otherwise the
//            request target, for Envoy minus the endpoint's prefix
//   host     trusted peer: X-Forwarded-Host (right-most element of its last
//            line); otherwise, or when absent, Host
//   ua       User-Agent (first line)
//   uid,     the configured cookie (first match over all Cookie lines), else the
//   captcha  configured query parameter of the URL (first match), raw: no
//            unquoting, no percent-decoding
//   locale   Accept-Language, its lines joined with ", "
//   header   the configured visitor headers, in the order received, under the
//            names as received; never a hop-by-hop header nor one that Connection names
// A visitor address found (from the header chain or the untrusted peer) that is
// in exempt_networks marks the request exempt: it is not to be asked.
// Every text goes to the daemon as the bytes received.
//
// No request fails for its size: whatever a visitor sends, the result fits
// kMaxRequestSize. What would not fit loses, in this order, header entries (the
// last first), then the locale, each left out whole; then the longest of the
// required texts (ua, url, uid, captcha, host) are cut from their ends, the
// longest first and each only as far as needed: the texts cut end up about
// equally long, and those shorter than that stay whole. A text that is valid
// UTF-8 is cut at a character boundary; other bytes anywhere. The address is
// never cut (it is at most an IPv6 text). Sizes are the encoding's own, exact.
#ifndef CHK_GATE_REQUEST_H_
#define CHK_GATE_REQUEST_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "gate/config.h"
#include "internal/msg/message.pb.h"

namespace gate {

// One header line as received; the name in any case.
struct Field {
  std::string_view name;
  std::string_view value;
};

enum class PeerKind : uint8_t {
  kUnix = 0,  // a Unix-domain socket: no address
  kInet = 1,  // TCP: `address` is the peer's IPv4 or IPv6 address as text
};

struct Peer {
  PeerKind kind = PeerKind::kUnix;
  std::string_view address;
};

// What the server's HTTP parser gives; nothing is copied until the mapping.
struct HttpRequest {
  std::string_view method;
  std::string_view target;  // as in the request line: path and query
  std::span<const Field> fields;
  Peer peer;
};

enum class MapStatus : uint8_t {
  kOk = 0,
  kNoAddress = 1,  // no visitor address: the failure policy, counted
};

enum class AddressFrom : uint8_t {
  kNone = 0,       // a trusted peer sent no address header
  kMalformed = 1,  // the chain reached an element that is not an address
  kHeader = 2,     // from `address_header`
  kPeer = 3,       // the peer is not trusted: its own address
};

struct MapInfo {
  MapStatus status = MapStatus::kOk;
  AddressFrom address_from = AddressFrom::kNone;
  std::string_view address_header;  // the endpoint's name of the header used
  bool peer_trusted = false;
  std::string_view proto;           // X-Forwarded-Proto believed (right-most), else empty
  std::string_view request_id;      // trusted peer: the request id header's first line, else empty
  std::size_t dropped_headers = 0;  // header entries left out to fit
  bool dropped_locale = false;      // the locale left out to fit
  std::size_t cut_fields = 0;       // required texts cut to fit
  // With kOk: the visitor's address is in exempt_networks, so the request is
  // answered Exempt() without an exchange. Never set for a peer's own address
  // when the peer is a trusted proxy, nor without an address.
  bool exempt = false;
};

// Fills *out (reset first; its storage is reused) from `request` and returns
// how; with kOk, *out fits kMaxRequestSize. On kNoAddress *out holds what was
// mapped, not to be sent (and not fitted).
MapInfo MapRequest(const RequestConfig& config, const Endpoint& endpoint,
                   const HttpRequest& request, msg::Request* out);

// The endpoint a request target asks for: the exact path (query ignored), or
// for Envoy any path under its prefix; the nginx replay path gives the nginx
// endpoint with *replay set. Null when none matches.
const Endpoint* FindEndpoint(const Config& config, std::string_view target, bool* replay);

// The names of the headers that MapRequest believes only from a trusted peer
// for `endpoint`: its address headers, its URL headers, X-Forwarded-Host,
// X-Forwarded-Proto and, for the nginx family, the request id header. A proxy
// in front of the gate must set each one itself (never pass a visitor's on).
// The views point into `config` and `endpoint`, or are static.
std::vector<std::string_view> BelievedHeaders(const RequestConfig& config,
                                              const Endpoint& endpoint);

// The largest request payload sent: what the command's own frame reader takes
// (a 65536-byte frame), one byte under what the length field can say, so that
// a daemon built the same way reads every request.
inline constexpr std::size_t kMaxRequestSize = 65534;

}  // namespace gate

#endif  // CHK_GATE_REQUEST_H_
