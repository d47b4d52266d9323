#include "gate/request.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <optional>
#include <string>

#include "gate/http.h"
#include "gate/net.h"
#include "internal/base/utf8.h"
#include "internal/frame/frame.h"

namespace gate {

// The command reads at most a 65536-byte frame; a request within that fits the
// length field too.
static_assert(frame::kFrameHeaderSize + kMaxRequestSize == frame::kMaxAnswerSize);
static_assert(kMaxRequestSize <= frame::kMaxPayloadSize);

namespace {

// Believed from a trusted peer only; BelievedHeaders names them too.
constexpr std::string_view kForwardedHost = "X-Forwarded-Host";
constexpr std::string_view kForwardedProto = "X-Forwarded-Proto";

// Calls fn(value) for every line of header `name`, in order; stops when fn
// returns false.
template <typename Fn>
void ForEachLine(std::span<const Field> fields, std::string_view name, Fn fn) {
  for (const Field& f : fields) {
    if (EqualsIgnoreCase(f.name, name) && !fn(f.value)) return;
  }
}

std::optional<std::string_view> FirstLine(std::span<const Field> fields, std::string_view name) {
  std::optional<std::string_view> found;
  ForEachLine(fields, name, [&](std::string_view v) {
    found = v;
    return false;
  });
  return found;
}

std::optional<std::string_view> LastLine(std::span<const Field> fields, std::string_view name) {
  std::optional<std::string_view> found;
  ForEachLine(fields, name, [&](std::string_view v) {
    found = v;
    return true;
  });
  return found;
}

// The last non-empty element of a comma-separated list, trimmed.
std::string_view RightMost(std::string_view list) {
  while (!list.empty()) {
    const std::size_t comma = list.rfind(',');
    const std::string_view element =
        TrimOws(comma == std::string_view::npos ? list : list.substr(comma + 1));
    if (!element.empty()) return element;
    if (comma == std::string_view::npos) break;
    list = list.substr(0, comma);
  }
  return {};
}

// Calls fn(element) for each non-empty, trimmed element of a comma list.
template <typename Fn>
void ForEachElement(std::string_view list, Fn fn) {
  while (true) {
    const std::size_t comma = list.find(',');
    const std::string_view element = TrimOws(list.substr(0, comma));
    if (!element.empty()) fn(element);
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

bool Trusted(const RequestConfig& config, const IpAddress& ip) {
  if (config.trust_loopback && IsLoopback(ip)) return true;
  for (const Network& net : config.trusted_networks) {
    if (Contains(net, ip)) return true;
  }
  return false;
}

struct AddressResult {
  AddressFrom from = AddressFrom::kNone;
  std::string_view address;
  std::string_view header;
  IpAddress ip;  // with kHeader and kPeer: `address` parsed
};

bool Exempt(const RequestConfig& config, const IpAddress& ip) {
  for (const Network& net : config.exempt_networks) {
    if (Contains(net, ip)) return true;
  }
  return false;
}

// The chain of one header's lines, walked from the right: the last line first,
// each line from its end.
AddressResult FromChain(const RequestConfig& config, std::span<const Field> fields,
                        std::string_view header) {
  std::string_view leftmost;
  IpAddress leftmost_ip;
  for (auto f = fields.rbegin(); f != fields.rend(); ++f) {
    if (!EqualsIgnoreCase(f->name, header)) continue;
    std::string_view value = f->value;
    while (!value.empty()) {
      const std::size_t comma = value.rfind(',');
      const std::string_view element =
          TrimOws(comma == std::string_view::npos ? value : value.substr(comma + 1));
      value = comma == std::string_view::npos ? std::string_view() : value.substr(0, comma);
      if (element.empty()) continue;
      const std::string_view address = AddressPart(element);
      const std::optional<IpAddress> ip = ParseIp(address);
      // Past an element that is not an address nothing is known about who
      // added the rest; guessing would trust a forged one.
      if (!ip) return {AddressFrom::kMalformed, {}, header, {}};
      if (!Trusted(config, *ip)) return {AddressFrom::kHeader, address, header, *ip};
      leftmost = address;
      leftmost_ip = *ip;
    }
  }
  // Every hop trusted: the visitor is on a trusted network itself.
  if (!leftmost.empty()) return {AddressFrom::kHeader, leftmost, header, leftmost_ip};
  return {};
}

bool HasElements(std::span<const Field> fields, std::string_view header) {
  bool any = false;
  ForEachLine(fields, header, [&](std::string_view v) {
    ForEachElement(v, [&](std::string_view) { any = true; });
    return !any;
  });
  return any;
}

// The value of `name` in a "name=value; name=value" cookie line, or in an
// "a=b&c=d" query, when `sep` is '&'.
std::optional<std::string_view> FindPair(std::string_view list, char sep, std::string_view name) {
  while (true) {
    const std::size_t end = list.find(sep);
    std::string_view pair = list.substr(0, end);
    if (sep == ';') pair = TrimOws(pair);
    const std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name) {
      return eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    }
    if (end == std::string_view::npos) return std::nullopt;
    list.remove_prefix(end + 1);
  }
}

void ReadValue(const ValueSource& source, std::span<const Field> fields, std::string_view url,
               std::string* out) {
  if (!source.cookie.empty()) {
    std::optional<std::string_view> found;
    ForEachLine(fields, "Cookie", [&](std::string_view line) {
      found = FindPair(line, ';', source.cookie);
      return !found;
    });
    if (found) {
      out->assign(*found);
      return;
    }
  }
  if (!source.query.empty()) {
    const std::size_t q = url.find('?');
    if (q == std::string_view::npos) return;
    std::string_view query = url.substr(q + 1);
    query = query.substr(0, query.find('#'));
    if (const auto found = FindPair(query, '&', source.query)) out->assign(*found);
  }
}

// The index of `name` in `names`, or names.size().
std::size_t IndexOf(const std::vector<std::string>& names, std::string_view name) {
  std::size_t i = 0;
  while (i < names.size() && !EqualsIgnoreCase(names[i], name)) ++i;
  return i;
}

// The visitor headers listed in `names`, in order, but those hop-by-hop or
// named by Connection. One pass over the fields and one over Connection's
// tokens, each against the short list: a request of many small headers costs
// its length times the list's, never its length squared.
void ForwardHeaders(const std::vector<std::string>& names, std::span<const Field> fields,
                    std::vector<msg::Header>* out) {
  std::vector<bool> named(names.size(), false);
  ForEachLine(fields, "Connection", [&](std::string_view line) {
    ForEachElement(line, [&](std::string_view token) {
      const std::size_t i = IndexOf(names, token);
      if (i < names.size()) named[i] = true;
    });
    return true;
  });
  for (const Field& f : fields) {
    const std::size_t i = IndexOf(names, f.name);
    if (i == names.size() || named[i] || IsHopByHop(f.name)) continue;
    out->push_back({std::string(f.name), std::string(f.value)});
  }
}

// A header entry's share of the request's encoding: tag, length, entry.
std::size_t EntrySize(const msg::Header& h) {
  const auto n = static_cast<uint64_t>(h.Size());
  return 1 + static_cast<std::size_t>(msg::sovMessage(n)) + static_cast<std::size_t>(n);
}

// A text's share of the request's encoding, as the encoder counts every text
// field, empty or not: tag, length, bytes.
std::size_t TextSize(std::size_t n) {
  return 1 + static_cast<std::size_t>(msg::sovMessage(static_cast<uint64_t>(n))) + n;
}

bool ValidUtf8(std::string_view s) {
  while (!s.empty()) {
    const base::DecodedRune r = base::DecodeRune(s);
    if (!r.valid) return false;
    s.remove_prefix(r.width);
  }
  return true;
}

// One required text being fitted: how much of it is kept.
struct Cut {
  std::string* text;
  bool utf8;  // valid UTF-8: cut only before a character's first byte
  std::size_t keep;

  // The longest prefix of at most n bytes that may be kept.
  std::size_t Prefix(std::size_t n) const {
    if (n >= text->size()) return text->size();
    if (utf8) {
      while (n > 0 && (static_cast<uint8_t>((*text)[n]) & 0xC0) == 0x80) --n;
    }
    return n;
  }
  // The prefix one character longer than `keep`.
  std::size_t Next() const {
    if (keep >= text->size()) return keep;
    if (!utf8) return keep + 1;
    return keep + base::DecodeRune(std::string_view(*text).substr(keep)).width;
  }
};

// Cuts the required texts of `out`, whose encoding is `size` bytes, until it
// is at most kMaxRequestSize; returns how many were cut. Water-filling: the
// largest length L such that every text cut to L fits, found by halving, then
// what L leaves over goes a character at a time to the texts cut, longest
// first. The address stays whole: with every text empty the rest is a few
// dozen bytes, since headers and locale are gone by now.
std::size_t CutTexts(msg::Request* out, std::size_t size) {
  std::array<Cut, 5> cuts = {Cut{&out->Ua, false, 0}, Cut{&out->Url, false, 0},
                             Cut{&out->Uid, false, 0}, Cut{&out->Captcha, false, 0},
                             Cut{&out->Host, false, 0}};
  std::size_t rest = size;
  std::size_t longest = 0;
  for (Cut& c : cuts) {
    c.utf8 = ValidUtf8(*c.text);
    c.keep = c.text->size();
    rest -= TextSize(c.text->size());
    longest = std::max(longest, c.text->size());
  }
  const auto size_at = [&](std::size_t level) {
    std::size_t n = rest;
    for (const Cut& c : cuts) n += TextSize(c.Prefix(level));
    return n;
  };
  // size_at(lo) fits and size_at(hi) does not.
  std::size_t lo = 0;
  std::size_t hi = longest;
  assert(size_at(lo) <= kMaxRequestSize && size_at(hi) > kMaxRequestSize);
  while (hi - lo > 1) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (size_at(mid) <= kMaxRequestSize) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  std::size_t total = rest;
  for (Cut& c : cuts) {
    c.keep = c.Prefix(lo);
    total += TextSize(c.keep);
  }
  // Longest first; a stable sort keeps the field order among equals.
  std::array<Cut*, 5> order{};
  for (std::size_t i = 0; i < cuts.size(); ++i) order[i] = &cuts[i];
  std::stable_sort(order.begin(), order.end(),
                   [](const Cut* a, const Cut* b) { return a->text->size() > b->text->size(); });
  for (bool grew = true; grew;) {
    grew = false;
    for (Cut* c : order) {
      const std::size_t next = c->Next();
      if (next == c->keep) continue;
      const std::size_t grown = total - TextSize(c->keep) + TextSize(next);
      if (grown > kMaxRequestSize) continue;
      total = grown;
      c->keep = next;
      grew = true;
    }
  }
  std::size_t cut = 0;
  for (Cut& c : cuts) {
    if (c.keep == c.text->size()) continue;
    c.text->resize(c.keep);
    ++cut;
  }
  assert(static_cast<std::size_t>(out->Size()) == total);
  return cut;
}

}  // namespace

MapInfo MapRequest(const RequestConfig& config, const Endpoint& endpoint,
                   const HttpRequest& request, msg::Request* out) {
  out->Reset();
  MapInfo info;
  const std::span<const Field> fields = request.fields;

  // Who is asking decides what is believed.
  std::optional<IpAddress> peer_ip;
  if (request.peer.kind == PeerKind::kUnix) {
    info.peer_trusted = config.trust_unix;
  } else {
    peer_ip = ParseIp(AddressPart(request.peer.address));
    info.peer_trusted = peer_ip && Trusted(config, *peer_ip);
  }

  AddressResult address;
  if (info.peer_trusted) {
    for (const std::string& header : endpoint.address_headers) {
      if (!HasElements(fields, header)) continue;
      address = FromChain(config, fields, header);
      break;
    }
  } else if (peer_ip) {
    address = {AddressFrom::kPeer, AddressPart(request.peer.address), {}, *peer_ip};
  } else if (request.peer.kind == PeerKind::kInet) {
    address.from = AddressFrom::kMalformed;
  }
  info.address_from = address.from;
  info.address_header = address.header;
  out->Ip.assign(address.address);

  std::string_view url = request.target;
  bool url_from_header = false;
  if (info.peer_trusted) {
    for (const std::string& header : endpoint.url_headers) {
      if (const auto line = LastLine(fields, header)) {
        url = *line;
        url_from_header = true;
        break;
      }
    }
    if (const auto proto = LastLine(fields, kForwardedProto)) info.proto = RightMost(*proto);
  }
  if (!url_from_header && endpoint.family == Family::kEnvoy && url.starts_with(endpoint.path)) {
    url.remove_prefix(endpoint.path.size());
    // The prefix alone asks for the visitor's "/".
    if (url.empty() || url.front() != '/') out->Url.assign("/");
  }
  out->Url.append(url);

  std::string_view host;
  if (info.peer_trusted) {
    if (const auto line = LastLine(fields, kForwardedHost)) host = RightMost(*line);
  }
  if (host.empty()) host = FirstLine(fields, "Host").value_or(std::string_view());
  out->Host.assign(host);

  out->Ua.assign(FirstLine(fields, "User-Agent").value_or(std::string_view()));
  ReadValue(config.uid, fields, out->Url, &out->Uid);
  ReadValue(config.captcha, fields, out->Url, &out->Captcha);
  ForEachLine(fields, "Accept-Language", [&](std::string_view line) {
    if (!out->Locale.empty()) out->Locale.append(", ");
    out->Locale.append(line);
    return true;
  });
  if (!config.forward_headers.empty()) ForwardHeaders(config.forward_headers, fields, &out->Header);
  // The replay store's key: only the proxy chooses it. A visitor who reaches
  // the gate itself must neither read another visitor's stored verdict (and
  // its Set-Cookie) nor plant one under an id that nginx will use.
  if (info.peer_trusted) {
    info.request_id = FirstLine(fields, config.request_id_header).value_or(std::string_view());
  }

  if (address.from != AddressFrom::kHeader && address.from != AddressFrom::kPeer) {
    info.status = MapStatus::kNoAddress;
    return info;
  }
  // Only the visitor as resolved above: a peer's own address only when it is
  // not trusted (it is then the visitor), a chain's only as the rule picks
  // it, so that a trusted proxy listed exempts nobody behind it.
  info.exempt = Exempt(config, address.ip);

  // Optional fields go, least telling first, until the request fits; then
  // the required texts are cut. A request never fails for its size: a refusal
  // must not turn into the failure policy's allow by padding.
  auto size = static_cast<std::size_t>(out->Size());
  while (size > kMaxRequestSize && !out->Header.empty()) {
    size -= EntrySize(out->Header.back());
    out->Header.pop_back();
    ++info.dropped_headers;
  }
  if (size > kMaxRequestSize && !out->Locale.empty()) {
    out->Locale.clear();
    info.dropped_locale = true;
    size = static_cast<std::size_t>(out->Size());
  }
  if (size > kMaxRequestSize) info.cut_fields = CutTexts(out, size);
  return info;
}

std::vector<std::string_view> BelievedHeaders(const RequestConfig& config,
                                              const Endpoint& endpoint) {
  std::vector<std::string_view> out;
  for (const std::string& h : endpoint.address_headers) out.emplace_back(h);
  for (const std::string& h : endpoint.url_headers) out.emplace_back(h);
  out.push_back(kForwardedHost);
  out.push_back(kForwardedProto);
  if (endpoint.family == Family::kNginx) out.emplace_back(config.request_id_header);
  return out;
}

const Endpoint* FindEndpoint(const Config& config, std::string_view target, bool* replay) {
  *replay = false;
  const std::string_view path = target.substr(0, target.find('?'));
  for (const Endpoint& e : config.endpoints) {
    if (e.family == Family::kEnvoy) {
      if (path.starts_with(e.path) &&
          (path.size() == e.path.size() || path[e.path.size()] == '/')) {
        return &e;
      }
      continue;
    }
    if (path == e.path) return &e;
    if (e.family == Family::kNginx && path == e.replay_path) {
      *replay = true;
      return &e;
    }
  }
  return nullptr;
}

}  // namespace gate
