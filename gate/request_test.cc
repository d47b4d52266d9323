#include "gate/request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "gate/http.h"
#include "internal/base/utf8.h"

namespace gate {
namespace {

Network Net(std::string_view text) {
  Network net;
  EXPECT_FALSE(ParseNetwork(text, &net)) << text;
  return net;
}

Peer Loopback() { return {PeerKind::kInet, "127.0.0.1"}; }

struct Mapped {
  MapInfo info;
  msg::Request request;
};

Mapped Map(const RequestConfig& config, const Endpoint& endpoint, const std::vector<Field>& fields,
           Peer peer = Loopback(), std::string_view target = "/auth") {
  Mapped m;
  m.info = MapRequest(config, endpoint, {"GET", target, fields, peer}, &m.request);
  return m;
}

TEST(MapRequest, TrustedProxyRule) {
  struct Case {
    std::string_view name;
    Peer peer;
    std::vector<Field> fields;
    std::string_view want_ip;  // empty: no address
    AddressFrom want_from;
    bool trust_unix = true;
    bool trust_loopback = true;
  };
  const Case cases[] = {
      {"real ip from loopback",
       Loopback(),
       {{"X-Real-IP", "203.0.113.5"}},
       "203.0.113.5",
       AddressFrom::kHeader},
      {"chain: right-most untrusted",
       Loopback(),
       {{"X-Forwarded-For", "203.0.113.5, 10.0.0.2"}},
       "203.0.113.5",
       AddressFrom::kHeader},
      {"forged entries left of the client are skipped",
       Loopback(),
       {{"X-Forwarded-For", "198.51.100.1, 203.0.113.5, 10.0.0.2"}},
       "203.0.113.5",
       AddressFrom::kHeader},
      {"several lines: one chain, the last line right-most",
       Loopback(),
       {{"X-Forwarded-For", "198.51.100.1"}, {"X-Forwarded-For", "203.0.113.5, 10.1.1.1"}},
       "203.0.113.5",
       AddressFrom::kHeader},
      {"a chain line split by another header",
       Loopback(),
       {{"X-Forwarded-For", "203.0.113.5"}, {"Host", "h"}, {"x-forwarded-for", "10.1.1.1"}},
       "203.0.113.5",
       AddressFrom::kHeader},
      {"all hops trusted: the left-most",
       Loopback(),
       {{"X-Forwarded-For", "10.0.0.3, 10.0.0.2"}},
       "10.0.0.3",
       AddressFrom::kHeader},
      {"no header from a trusted peer: never the proxy's address",
       Loopback(),
       {},
       "",
       AddressFrom::kNone},
      {"a trusted hop, then garbage",
       Loopback(),
       {{"X-Forwarded-For", "unknown, 10.0.0.2"}},
       "",
       AddressFrom::kMalformed},
      {"garbage right-most",
       Loopback(),
       {{"X-Forwarded-For", "203.0.113.5, unknown"}},
       "",
       AddressFrom::kMalformed},
      {"garbage left of the client is never reached",
       Loopback(),
       {{"X-Forwarded-For", "unknown, 203.0.113.5"}},
       "203.0.113.5",
       AddressFrom::kHeader},
      {"X-Real-IP before X-Forwarded-For",
       Loopback(),
       {{"X-Forwarded-For", "198.51.100.1"}, {"X-Real-IP", "203.0.113.5"}},
       "203.0.113.5",
       AddressFrom::kHeader},
      {"an empty X-Real-IP counts as absent",
       Loopback(),
       {{"X-Real-IP", " "}, {"X-Forwarded-For", "203.0.113.5"}},
       "203.0.113.5",
       AddressFrom::kHeader},
      {"empty list elements",
       Loopback(),
       {{"X-Forwarded-For", ", ,203.0.113.5 ,,"}},
       "203.0.113.5",
       AddressFrom::kHeader},
      {"untrusted peer: its headers ignored",
       {PeerKind::kInet, "198.51.100.7"},
       {{"X-Real-IP", "203.0.113.5"}},
       "198.51.100.7",
       AddressFrom::kPeer},
      {"untrusted peer without headers",
       {PeerKind::kInet, "198.51.100.7"},
       {},
       "198.51.100.7",
       AddressFrom::kPeer},
      {"peer in a configured network",
       {PeerKind::kInet, "10.0.0.9"},
       {{"X-Real-IP", "203.0.113.5"}},
       "203.0.113.5",
       AddressFrom::kHeader},
      {"IPv4-mapped peer in a configured network",
       {PeerKind::kInet, "::ffff:10.0.0.9"},
       {{"X-Real-IP", "203.0.113.5"}},
       "203.0.113.5",
       AddressFrom::kHeader},
      {"IPv4-mapped loopback peer",
       {PeerKind::kInet, "::ffff:127.0.0.1"},
       {{"X-Real-IP", "203.0.113.5"}},
       "203.0.113.5",
       AddressFrom::kHeader},
      {"Unix-socket peer",
       {PeerKind::kUnix, ""},
       {{"X-Real-IP", "203.0.113.5"}},
       "203.0.113.5",
       AddressFrom::kHeader},
      {"Unix-socket peer not trusted",
       {PeerKind::kUnix, ""},
       {{"X-Real-IP", "203.0.113.5"}},
       "",
       AddressFrom::kNone,
       false},
      {"loopback not trusted: the peer is the visitor",
       Loopback(),
       {{"X-Real-IP", "203.0.113.5"}},
       "127.0.0.1",
       AddressFrom::kPeer,
       true,
       false},
      {"IPv6 chain",
       {PeerKind::kInet, "::1"},
       {{"X-Forwarded-For", "2001:db8::5, 2001:db8:1::7"}},
       "2001:db8::5",
       AddressFrom::kHeader},
      {"ports and brackets",
       Loopback(),
       {{"X-Forwarded-For", "[2001:db8::5]:443, 10.0.0.2:80"}},
       "2001:db8::5",
       AddressFrom::kHeader},
      {"IPv4 with a port",
       Loopback(),
       {{"X-Forwarded-For", "203.0.113.5:5555"}},
       "203.0.113.5",
       AddressFrom::kHeader},
      {"peer address not an address",
       {PeerKind::kInet, "bogus"},
       {{"X-Real-IP", "203.0.113.5"}},
       "",
       AddressFrom::kMalformed},
      {"peer with a port",
       {PeerKind::kInet, "198.51.100.7:4000"},
       {},
       "198.51.100.7",
       AddressFrom::kPeer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestConfig config;
    config.trusted_networks = {Net("10.0.0.0/8"), Net("2001:db8:1::/48")};
    config.trust_unix = c.trust_unix;
    config.trust_loopback = c.trust_loopback;
    // A proxy that sets both headers, the one to try first and a chain.
    Endpoint endpoint = DefaultEndpoint(Family::kNginx);
    endpoint.address_headers = {"X-Real-IP", "X-Forwarded-For"};
    const Mapped m = Map(config, endpoint, c.fields, c.peer);
    EXPECT_EQ(m.info.address_from, c.want_from);
    EXPECT_EQ(m.request.Ip, c.want_ip);
    const bool found = c.want_from == AddressFrom::kHeader || c.want_from == AddressFrom::kPeer;
    EXPECT_EQ(m.info.status, found ? MapStatus::kOk : MapStatus::kNoAddress);
  }
}

// Exempt networks match the visitor as the trusted-proxy rule resolves it, and
// nothing else: neither an address a visitor writes into a header that is not
// believed, nor a trusted proxy's own address in front of its visitors.
TEST(MapRequest, ExemptOnlyTheVisitorAsResolved) {
  struct Case {
    std::string_view name;
    Peer peer;
    std::vector<Field> fields;
    bool want_exempt;
    MapStatus want_status = MapStatus::kOk;
  };
  const Case cases[] = {
      {"untrusted peer in the list", {PeerKind::kInet, "192.0.2.7"}, {}, true},
      {"untrusted peer with a port", {PeerKind::kInet, "192.0.2.7:4000"}, {}, true},
      {"IPv4-mapped untrusted peer", {PeerKind::kInet, "::ffff:192.0.2.7"}, {}, true},
      {"IPv6 peer in the list", {PeerKind::kInet, "2001:db8:e::1"}, {}, true},
      {"untrusted peer outside", {PeerKind::kInet, "198.51.100.7"}, {}, false},
      {"untrusted peer forging X-Forwarded-For",
       {PeerKind::kInet, "198.51.100.7"},
       {{"X-Forwarded-For", "192.0.2.7"}},
       false},
      {"untrusted peer forging X-Real-IP",
       {PeerKind::kInet, "198.51.100.7"},
       {{"X-Real-IP", "192.0.2.7"}},
       false},
      {"trusted proxy, visitor in the list",
       {PeerKind::kInet, "10.0.0.9"},
       {{"X-Forwarded-For", "192.0.2.7"}},
       true},
      {"trusted proxy, visitor outside",
       {PeerKind::kInet, "10.0.0.9"},
       {{"X-Forwarded-For", "198.51.100.1"}},
       false},
      // 10.0.0.5 is both trusted and listed: the visitors behind it are not.
      {"listed trusted proxy, visitor outside",
       {PeerKind::kInet, "10.0.0.5"},
       {{"X-Forwarded-For", "198.51.100.1"}},
       false},
      {"listed trusted proxy in the chain, visitor outside",
       {PeerKind::kInet, "10.0.0.9"},
       {{"X-Forwarded-For", "198.51.100.1, 10.0.0.5"}},
       false},
      {"listed trusted proxy without a header: no address, not exempt",
       {PeerKind::kInet, "10.0.0.5"},
       {},
       false,
       MapStatus::kNoAddress},
      {"a forged listed address left of the visitor",
       {PeerKind::kInet, "10.0.0.9"},
       {{"X-Forwarded-For", "192.0.2.7, 198.51.100.1"}},
       false},
      {"a chain that turns malformed",
       {PeerKind::kInet, "10.0.0.9"},
       {{"X-Forwarded-For", "192.0.2.7, junk"}},
       false,
       MapStatus::kNoAddress},
      {"every hop trusted: the left-most is the visitor",
       {PeerKind::kInet, "10.0.0.9"},
       {{"X-Forwarded-For", "10.0.0.5"}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestConfig config;
    config.trusted_networks = {Net("10.0.0.0/8")};
    config.exempt_networks = {Net("192.0.2.0/24"), Net("10.0.0.5"), Net("2001:db8:e::/48")};
    const Mapped m = Map(config, DefaultEndpoint(Family::kForwardAuth), c.fields, c.peer);
    EXPECT_EQ(m.info.status, c.want_status);
    EXPECT_EQ(m.info.exempt, c.want_exempt) << m.request.Ip;
  }
  // Nothing listed: nobody exempt.
  EXPECT_FALSE(Map(RequestConfig{}, DefaultEndpoint(Family::kForwardAuth), {},
                   {PeerKind::kInet, "192.0.2.7"})
                   .info.exempt);
}

// nginx passes a visitor's own headers on to the check. Falling back from
// X-Real-IP to X-Forwarded-For would let a visitor choose the address at an
// nginx that sets only X-Forwarded-For (by sending X-Real-IP); reading only
// X-Real-IP makes that nginx find no address for anyone, which is counted.
TEST(MapRequest, NginxReadsOnlyTheHeaderItsSnippetSets) {
  const Mapped chain_only =
      Map(RequestConfig{}, DefaultEndpoint(Family::kNginx), {{"X-Forwarded-For", "203.0.113.5"}});
  EXPECT_EQ(chain_only.info.status, MapStatus::kNoAddress);
  EXPECT_EQ(chain_only.request.Ip, "");
  const Mapped set = Map(RequestConfig{}, DefaultEndpoint(Family::kNginx),
                         {{"X-Forwarded-For", "6.6.6.6"}, {"X-Real-IP", "203.0.113.5"}});
  EXPECT_EQ(set.request.Ip, "203.0.113.5");
}

TEST(MapRequest, ForwardedFieldsOnlyFromTrustedPeers) {
  const std::vector<Field> fields = {
      {"Host", "gate.internal"},
      {"X-Forwarded-Host", "forged.example, www.example"},
      {"X-Forwarded-Proto", "https"},
      {"X-Original-URI", "/shop?item=1"},
      {"X-Forwarded-Uri", "/fa/path?x=1,2"},
      {"X-Real-IP", "203.0.113.5"},
      {"X-Forwarded-For", "203.0.113.5"},
      {"X-Request-Id", "0123abcd"},
  };
  struct Case {
    std::string_view name;
    Family family;
    Peer peer;
    std::string_view target;
    std::string_view url, host, proto;
    // The replay store's key: a stranger's would read or plant another visitor's verdict.
    std::string_view request_id = "0123abcd";
  };
  const Peer stranger{PeerKind::kInet, "198.51.100.7"};
  const Case cases[] = {
      {"nginx, trusted", Family::kNginx, Loopback(), "/auth", "/shop?item=1", "www.example",
       "https"},
      {"nginx, untrusted", Family::kNginx, stranger, "/auth", "/auth", "gate.internal", "", ""},
      // Commas are part of a URI: the URL header is never split.
      {"forward-auth, trusted", Family::kForwardAuth, Loopback(), "/forward-auth", "/fa/path?x=1,2",
       "www.example", "https"},
      {"forward-auth, untrusted", Family::kForwardAuth, stranger, "/forward-auth", "/forward-auth",
       "gate.internal", "", ""},
      // Envoy's URL is the path after the prefix, whoever asks; headers do not change it.
      {"envoy, trusted", Family::kEnvoy, Loopback(), "/envoy/a/b?q=1", "/a/b?q=1", "www.example",
       "https"},
      {"envoy, untrusted", Family::kEnvoy, stranger, "/envoy/a/b?q=1", "/a/b?q=1", "gate.internal",
       "", ""},
      {"envoy, the prefix alone", Family::kEnvoy, Loopback(), "/envoy", "/", "www.example",
       "https"},
      {"envoy, the prefix and a query", Family::kEnvoy, Loopback(), "/envoy?q=1", "/?q=1",
       "www.example", "https"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Mapped m = Map(RequestConfig{}, DefaultEndpoint(c.family), fields, c.peer, c.target);
    EXPECT_EQ(m.request.Url, c.url);
    EXPECT_EQ(m.request.Host, c.host);
    EXPECT_EQ(m.info.proto, c.proto);
    EXPECT_EQ(m.info.request_id, c.request_id);
  }

  // No X-Forwarded-Host from a trusted peer: Host.
  const Mapped m = Map(RequestConfig{}, DefaultEndpoint(Family::kNginx),
                       {{"Host", "www.example"}, {"X-Real-IP", "203.0.113.5"}});
  EXPECT_EQ(m.request.Host, "www.example");
  EXPECT_EQ(m.request.Url, "/auth");
}

TEST(MapRequest, UidAndCaptcha) {
  struct Case {
    std::string_view name;
    ValueSource uid;
    std::vector<Field> fields;
    std::string_view url;
    std::string_view want_uid;
  };
  const Case cases[] = {
      {"cookie", {"uid", ""}, {{"Cookie", "a=1; uid=abc; uid=zzz"}}, "/", "abc"},
      {"cookie on a later line",
       {"uid", ""},
       {{"Cookie", "a=1"}, {"Cookie", "uid=abc"}},
       "/",
       "abc"},
      {"a longer name is not the cookie", {"uid", ""}, {{"Cookie", "xuid=1; uidx=2"}}, "/", ""},
      {"quoted value kept as sent", {"uid", ""}, {{"Cookie", "uid=\"a b\""}}, "/", "\"a b\""},
      {"cookie names are case-sensitive", {"uid", ""}, {{"Cookie", "UID=abc"}}, "/", ""},
      {"the cookie before the query", {"uid", "u"}, {{"Cookie", "uid=c"}}, "/p?u=q", "c"},
      {"the query without the cookie", {"uid", "u"}, {}, "/p?a=1&u=q%20r&u=2", "q%20r"},
      {"the fragment is not the query", {"", "u"}, {}, "/p?a=1#u=2", ""},
      {"a parameter without a value", {"", "u"}, {}, "/p?u", ""},
      {"nothing configured", {"", ""}, {{"Cookie", "uid=abc"}}, "/p?uid=x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestConfig config;
    config.uid = c.uid;
    config.captcha = c.uid;  // the same reader
    std::vector<Field> fields = c.fields;
    fields.push_back({"X-Real-IP", "203.0.113.5"});
    fields.push_back({"X-Original-URI", c.url});
    const Mapped m = Map(config, DefaultEndpoint(Family::kNginx), fields);
    EXPECT_EQ(m.request.Uid, c.want_uid);
    EXPECT_EQ(m.request.Captcha, c.want_uid);
  }

  // The defaults: uid from the cookie "uid", captcha from the query parameter "captcha".
  const Mapped m = Map(RequestConfig{}, DefaultEndpoint(Family::kNginx),
                       {{"X-Real-IP", "203.0.113.5"},
                        {"Cookie", "uid=u1; captcha=no"},
                        {"X-Original-URI", "/c?uid=no&captcha=42"}});
  EXPECT_EQ(m.request.Uid, "u1");
  EXPECT_EQ(m.request.Captcha, "42");
}

TEST(MapRequest, TextsAndHeaderEntries) {
  RequestConfig config;
  config.forward_headers = {"X-Foo", "Referer", "X-Bar", "Keep-Alive"};
  const std::string odd_ua("Mozilla \xff\x80 \"x\"");
  const Mapped m = Map(config, DefaultEndpoint(Family::kNginx),
                       {{"X-Real-IP", "203.0.113.5"},
                        {"User-Agent", odd_ua},
                        {"User-Agent", "second"},
                        {"Accept-Language", "de-CH"},
                        {"accept-language", "en;q=0.5"},
                        {"x-foo", "1"},
                        {"Referer", "https://a.example/"},
                        {"X-Bar", "named by Connection"},
                        {"Keep-Alive", "timeout=5"},
                        {"Connection", "close, x-bar"},
                        {"X-Foo", "2"},
                        {"X-Other", "not listed"},
                        {"X-Request-Id", "0123abcd"}});
  EXPECT_EQ(m.request.Ua, odd_ua);  // bytes unchanged
  EXPECT_EQ(m.request.Locale, "de-CH, en;q=0.5");
  const std::vector<msg::Header> want = {
      {"x-foo", "1"}, {"Referer", "https://a.example/"}, {"X-Foo", "2"}};
  EXPECT_EQ(m.request.Header, want);
  EXPECT_EQ(m.info.request_id, "0123abcd");
}

// Go's servers (Caddy, Traefik) pass on a megabyte of a visitor's headers:
// 100,000 listed ones, and a Connection line of as many tokens, must map in one
// pass each (a check per header over all others would hold the loop for
// minutes), and Connection still names what is not forwarded.
TEST(MapRequest, ManySmallHeadersMapInOnePass) {
  RequestConfig config;
  config.forward_headers = {"X-A", "X-B"};
  constexpr std::size_t kCount = 100'000;
  std::string connection;
  for (std::size_t i = 0; i < kCount; ++i) connection += "t,";
  connection += "x-b";
  std::vector<Field> fields(kCount, Field{"X-A", "1"});
  fields.push_back({"X-B", "named by Connection"});
  fields.push_back({"Connection", connection});
  fields.push_back({"X-Real-IP", "203.0.113.5"});
  const Mapped m = Map(config, DefaultEndpoint(Family::kNginx), fields);
  EXPECT_EQ(m.info.status, MapStatus::kOk);
  ASSERT_FALSE(m.request.Header.empty());
  for (const msg::Header& h : m.request.Header) ASSERT_EQ(h.Name, "X-A");
  // What does not fit the frame goes, the last first.
  EXPECT_EQ(m.request.Header.size() + m.info.dropped_headers, kCount);
  EXPECT_LE(m.request.Size(), kMaxRequestSize);
}

class MapRequestSize : public testing::Test {
 protected:
  void SetUp() override { config_.forward_headers = {"X-Big"}; }
  Mapped MapWith(std::vector<Field> fields) {
    fields.push_back({"X-Real-IP", "203.0.113.5"});
    return Map(config_, DefaultEndpoint(Family::kNginx), fields);
  }
  RequestConfig config_;
};

TEST_F(MapRequestSize, DropsHeaderEntriesFromTheLast) {
  const std::string a(20000, 'a'), b(20000, 'b'), c(20000, 'c'), d(20000, 'd');
  const Mapped m =
      MapWith({{"X-Big", a}, {"X-Big", b}, {"X-Big", c}, {"X-Big", d}, {"Accept-Language", "de"}});
  EXPECT_EQ(m.info.status, MapStatus::kOk);
  EXPECT_EQ(m.info.dropped_headers, 1u);
  EXPECT_FALSE(m.info.dropped_locale);
  ASSERT_EQ(m.request.Header.size(), 3u);
  EXPECT_EQ(m.request.Header[2].Value, c);
  EXPECT_EQ(m.request.Locale, "de");
  EXPECT_LE(m.request.Size(), kMaxRequestSize);
}

TEST_F(MapRequestSize, ThenTheLocaleThenTheTexts) {
  const std::string big(40000, 'x');
  Mapped m = MapWith({{"X-Big", "small"}, {"Accept-Language", big}, {"User-Agent", big}});
  EXPECT_EQ(m.info.status, MapStatus::kOk);
  EXPECT_EQ(m.info.dropped_headers, 1u);
  EXPECT_TRUE(m.info.dropped_locale);
  EXPECT_EQ(m.info.cut_fields, 0u);
  EXPECT_EQ(m.request.Ua, big);
  EXPECT_LE(m.request.Size(), kMaxRequestSize);

  // Two texts over the frame together: both cut to the same length, never a
  // failure.
  m = MapWith({{"User-Agent", big}, {"X-Original-URI", big}});
  EXPECT_EQ(m.info.status, MapStatus::kOk);
  EXPECT_EQ(m.info.cut_fields, 2u);
  EXPECT_LE(std::max(m.request.Ua.size(), m.request.Url.size()),
            std::min(m.request.Ua.size(), m.request.Url.size()) + 1);
  EXPECT_LE(m.request.Size(), kMaxRequestSize);
}

TEST_F(MapRequestSize, ExactlyTheFrameFits) {
  // Find the user agent length that makes the request exactly kMaxRequestSize bytes.
  const std::vector<Field> base = {{"X-Big", "entry"}};
  std::vector<Field> fields = base;
  std::string ua(60000, 'u');
  fields.push_back({"User-Agent", ua});
  const auto size = static_cast<std::size_t>(MapWith(fields).request.Size());
  ua.resize(ua.size() + (kMaxRequestSize - size));
  fields = base;
  fields.push_back({"User-Agent", ua});
  Mapped m = MapWith(fields);
  ASSERT_EQ(m.request.Size(), kMaxRequestSize);
  EXPECT_EQ(m.info.dropped_headers, 0u);
  EXPECT_EQ(m.info.cut_fields, 0u);

  ua.push_back('u');
  fields = base;
  fields.push_back({"User-Agent", ua});
  m = MapWith(fields);
  EXPECT_EQ(m.info.status, MapStatus::kOk);
  EXPECT_EQ(m.info.dropped_headers, 1u);
  EXPECT_EQ(m.info.cut_fields, 0u);
  EXPECT_LE(m.request.Size(), kMaxRequestSize);

  // Without the entry to drop, one byte of the user agent goes.
  m = MapWith({{"User-Agent", ua + std::string(20, 'u')}});
  EXPECT_EQ(m.info.cut_fields, 1u);
  EXPECT_EQ(m.request.Size(), kMaxRequestSize);
}

// The required texts of a mapped request, in the order CutTexts weighs them.
struct Texts {
  std::string ua, url, uid, captcha, host;
};

Texts TextsOf(const msg::Request& r) { return {r.Ua, r.Url, r.Uid, r.Captcha, r.Host}; }

bool ValidUtf8(std::string_view s) {
  while (!s.empty()) {
    const base::DecodedRune r = base::DecodeRune(s);
    if (!r.valid) return false;
    s.remove_prefix(r.width);
  }
  return true;
}

// What every fitted request must be: within the frame, the address whole, each
// text either as mapped or a shorter prefix of it (a character boundary when
// it was UTF-8), the counts those of the texts cut, none cut further than
// another text's length (the longest go first), and no more cut than needed
// (one more character of any cut text would not fit).
void ExpectFitted(const Mapped& m, const Texts& want, std::string_view ip, std::size_t want_cut) {
  EXPECT_EQ(m.info.status, MapStatus::kOk);
  const auto size = static_cast<std::size_t>(m.request.Size());
  EXPECT_LE(size, kMaxRequestSize);
  const msg::MarshalResult encoded = m.request.Marshal();
  ASSERT_FALSE(encoded.err);
  EXPECT_EQ(encoded.data.size(), size);
  EXPECT_EQ(m.request.Ip, ip);

  const Texts got = TextsOf(m.request);
  const std::pair<const std::string*, const std::string*> pairs[] = {{&got.ua, &want.ua},
                                                                     {&got.url, &want.url},
                                                                     {&got.uid, &want.uid},
                                                                     {&got.captcha, &want.captcha},
                                                                     {&got.host, &want.host}};
  std::size_t cut = 0;
  std::size_t shortest_cut = SIZE_MAX;
  std::size_t longest = 0;
  for (const auto& [g, w] : pairs) {
    longest = std::max(longest, g->size());
    if (*g == *w) continue;
    ++cut;
    shortest_cut = std::min(shortest_cut, g->size());
    EXPECT_LT(g->size(), w->size());
    EXPECT_TRUE(std::string_view(*w).starts_with(*g)) << "not a prefix";
    if (ValidUtf8(*w)) {
      EXPECT_TRUE(ValidUtf8(*g)) << "cut inside a character";
    }
  }
  EXPECT_EQ(m.info.cut_fields, cut);
  EXPECT_EQ(cut, want_cut);
  if (cut > 0) {
    // A character is at most 4 bytes: a fair cut leaves no text cut more than
    // one character below any other text.
    EXPECT_LE(longest, shortest_cut + 4);
    // Each cut text's next character (4 bytes at most, and a length byte)
    // would not have fitted.
    EXPECT_GT(size + 5, kMaxRequestSize);
  }
}

TEST_F(MapRequestSize, PaddedRequestsAreCutNeverRefused) {
  const std::string ip = "203.0.113.5";
  const Peer stranger{PeerKind::kInet, "198.51.100.7"};
  std::string e_acute;
  for (int i = 0; i < 40000; ++i) e_acute += "\xc3\xa9";  // é, 2 bytes
  std::string emoji;
  for (int i = 0; i < 20000; ++i) emoji += "\xf0\x9f\x98\x80";  // 4 bytes
  const std::string not_utf8 = "a" + std::string(70000, '\x80');
  // Owned: a Field only views its text.
  using Owned = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name;
    Owned fields;  // beside X-Real-IP
    Texts want;    // the texts as mapped before any cut
    std::size_t want_cut;
    std::size_t want_dropped = 0;
    bool want_dropped_locale = false;
    Peer peer = Loopback();
    std::string target = "/auth";
  };
  const std::string ua_65532(65532, 'u');
  const std::string target_66000 = "/" + std::string(65999, 'p');
  const std::string uid(70000, 'i');
  const std::string captcha(70000, 'c');
  const std::string host(70000, 'h');
  Owned many;
  for (int i = 0; i < 100; ++i) many.emplace_back("X-Big", std::string(1000, 'b'));
  Owned many_and_huge = many;
  many_and_huge.push_back({"Accept-Language", "de"});
  many_and_huge.push_back({"User-Agent", ua_65532});
  const std::string several_ua(70000, 'u');
  const std::string several_url = "/" + std::string(49999, 'p');
  const std::string several_uid(20000, 'i');
  const Owned ua_fields = {
      {"User-Agent", ua_65532}, {"Host", "www.example"}, {"X-Original-URI", "/page?x=1"}};
  const Case cases[] = {
      {"a 65,532-byte user agent", ua_fields, {ua_65532, "/page?x=1", "", "", "www.example"}, 1},
      {"a 66,000-byte URL from the proxy",
       {{"X-Original-URI", target_66000}, {"User-Agent", "Mozilla"}},
       {"Mozilla", target_66000, "", "", ""},
       1},
      {"a 66,000-byte target from a stranger",
       {{"User-Agent", "Mozilla"}, {"Host", "www.example"}},
       {"Mozilla", target_66000, "", "", "www.example"},
       1,
       0,
       false,
       stranger,
       target_66000},
      {"a huge uid cookie",
       {{"Cookie", "a=1; uid=" + uid}, {"X-Original-URI", "/p"}},
       {"", "/p", uid, "", ""},
       1},
      // The captcha is read from the whole URL, then both are cut alike.
      {"a huge captcha query",
       {{"X-Original-URI", "/p?captcha=" + captcha}},
       {"", "/p?captcha=" + captcha, "", captcha, ""},
       2},
      {"a huge forwarded host",
       {{"X-Forwarded-Host", "h.example, " + host}, {"X-Original-URI", "/p"}},
       {"", "/p", "", "", host},
       1},
      {"a huge Host from a stranger",
       {{"Host", host}},
       {"", "/auth", "", "", host},
       1,
       0,
       false,
       stranger},
      {"many forwarded headers: dropped, nothing cut", many, {"", "/auth", "", "", ""}, 0, 36},
      {"many forwarded headers, a locale and a huge user agent",
       many_and_huge,
       {ua_65532, "/auth", "", "", ""},
       1,
       100,
       true},
      {"a two-byte UTF-8 user agent", {{"User-Agent", e_acute}}, {e_acute, "/auth", "", "", ""}, 1},
      {"a four-byte UTF-8 user agent", {{"User-Agent", emoji}}, {emoji, "/auth", "", "", ""}, 1},
      {"bytes that are not UTF-8, cut anywhere",
       {{"User-Agent", not_utf8}},
       {not_utf8, "/auth", "", "", ""},
       1},
      // The short uid stays whole; the two longest share the rest.
      {"several texts huge at once",
       {{"User-Agent", several_ua},
        {"X-Original-URI", several_url},
        {"Cookie", "uid=" + several_uid},
        {"Host", "www.example"}},
       {several_ua, several_url, several_uid, "", "www.example"},
       2},
      {"every text huge",
       {{"User-Agent", several_ua},
        {"X-Original-URI", "/p?captcha=" + captcha},
        {"Cookie", "uid=" + uid},
        {"Host", host}},
       {several_ua, "/p?captcha=" + captcha, uid, captcha, host},
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Field> fields;
    for (const auto& [name, value] : c.fields) fields.push_back({name, value});
    fields.push_back({"X-Real-IP", ip});
    const Mapped m = Map(config_, DefaultEndpoint(Family::kNginx), fields, c.peer, c.target);
    ExpectFitted(m, c.want, c.peer.address == stranger.address ? stranger.address : ip, c.want_cut);
    EXPECT_EQ(m.info.dropped_headers, c.want_dropped);
    EXPECT_EQ(m.info.dropped_locale, c.want_dropped_locale);
  }

  // Bytes that are not UTF-8 are cut at the byte: exactly the frame.
  const Mapped m =
      Map(config_, DefaultEndpoint(Family::kNginx), {{"User-Agent", not_utf8}, {"X-Real-IP", ip}});
  EXPECT_EQ(m.request.Size(), kMaxRequestSize);
  // The uid stays whole beside two texts cut to the same length.
  const std::string uid_cookie = "uid=" + several_uid;
  const Mapped several = Map(config_, DefaultEndpoint(Family::kNginx),
                             {{"User-Agent", several_ua},
                              {"X-Original-URI", several_url},
                              {"Cookie", uid_cookie},
                              {"X-Real-IP", ip}});
  EXPECT_EQ(several.request.Uid, several_uid);
  EXPECT_LE(std::max(several.request.Ua.size(), several.request.Url.size()) -
                std::min(several.request.Ua.size(), several.request.Url.size()),
            1u);
}

// Sizes around every length the encoding changes at (a length's varint from 2
// to 3 bytes at 16,384, and the frame's edge), over one to five texts and the
// Envoy prefix: every request fits, and no more than needed is cut.
TEST_F(MapRequestSize, EveryShapeFits) {
  const std::size_t lengths[] = {0,     1,     127,   128,   16383, 16384, 16385, 21844,
                                 21845, 32767, 32768, 65000, 65519, 65520, 65534, 70000};
  uint32_t seed = 1;
  const auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  for (int round = 0; round < 300; ++round) {
    Texts want;
    std::string* texts[] = {&want.ua, &want.url, &want.uid, &want.captcha, &want.host};
    for (std::string* t : texts) {
      std::size_t n = lengths[next() % std::size(lengths)];
      const uint32_t pick = next() % 4;
      if (pick == 0) n = next() % 70000;
      if (pick == 1) n = next() % 16000;
      t->assign(n, static_cast<char>('a' + next() % 26));
    }
    // A multi-byte text now and then.
    if (next() % 4 == 0) {
      std::string u;
      while (u.size() < want.ua.size()) u += "\xe2\x82\xac";  // €, 3 bytes
      want.ua = u;
    }
    want.url.insert(0, "/");
    const bool envoy = next() % 2 == 0;
    const std::string uid_cookie = "uid=" + want.uid;
    const std::string captcha_cookie = "c=" + want.captcha;
    const std::vector<Field> fields = {{"X-Forwarded-For", "2001:db8::1234:5678:9abc:def0"},
                                       {"User-Agent", want.ua},
                                       {"Cookie", uid_cookie},
                                       {"Host", want.host},
                                       {"X-Forwarded-Uri", want.url},
                                       {"Cookie", captcha_cookie}};
    RequestConfig config;
    config.captcha = {"c", ""};
    const Peer stranger{PeerKind::kInet, "2001:db8::1234:5678:9abc:def0"};
    const Mapped m =
        envoy ? Map(config, DefaultEndpoint(Family::kEnvoy), fields, stranger, "/envoy" + want.url)
              : Map(config, DefaultEndpoint(Family::kForwardAuth), fields);
    SCOPED_TRACE(testing::Message()
                 << "round " << round << (envoy ? " envoy" : "") << " sizes " << want.ua.size()
                 << " " << want.url.size() << " " << want.uid.size() << " " << want.captcha.size()
                 << " " << want.host.size());
    // What the request would be uncut: cut only when that does not fit.
    msg::Request whole;
    whole.Ip = stranger.address;
    whole.Ua = want.ua;
    whole.Url = want.url;
    whole.Uid = want.uid;
    whole.Captcha = want.captcha;
    whole.Host = want.host;
    const Texts got = TextsOf(m.request);
    std::size_t differ = 0;
    for (const bool d : {got.ua != want.ua, got.url != want.url, got.uid != want.uid,
                         got.captcha != want.captcha, got.host != want.host}) {
      differ += d ? 1 : 0;
    }
    EXPECT_EQ(differ == 0, static_cast<std::size_t>(whole.Size()) <= kMaxRequestSize);
    ExpectFitted(m, want, stranger.address, differ);
    if (HasFailure()) return;
  }
}

TEST(MapRequest, ReusesTheRequest) {
  msg::Request request;
  RequestConfig config;
  config.forward_headers = {"X-Foo"};
  const std::vector<Field> first = {
      {"X-Real-IP", "203.0.113.5"}, {"X-Foo", "1"}, {"Accept-Language", "de"}, {"Cookie", "uid=1"}};
  MapRequest(config, DefaultEndpoint(Family::kNginx), {"GET", "/auth", first, Loopback()},
             &request);
  const std::vector<Field> second = {{"X-Real-IP", "203.0.113.6"}};
  MapRequest(config, DefaultEndpoint(Family::kNginx), {"GET", "/auth", second, Loopback()},
             &request);
  EXPECT_EQ(request.Ip, "203.0.113.6");
  EXPECT_TRUE(request.Header.empty());
  EXPECT_TRUE(request.Locale.empty());
  EXPECT_TRUE(request.Uid.empty());
}

// Each header named is believed from a trusted peer (it changes the mapping)
// and from nobody else; headers the list leaves out change nothing even from a
// trusted peer, so a proxy that sets the listed ones leaves a visitor nothing
// to forge.
struct Signature {
  msg::Request request;
  std::string proto, request_id;
  bool operator==(const Signature&) const = default;
  friend void PrintTo(const Signature& s, std::ostream* os) {
    *os << s.request.String() << " proto=" << s.proto << " id=" << s.request_id;
  }
};

TEST(BelievedHeaders, ExactlyWhatTheMappingBelieves) {
  const RequestConfig config;
  const Peer stranger{PeerKind::kInet, "198.51.100.7"};
  const std::string_view others[] = {"X-Real-IP",          "X-Forwarded-For",  "X-Original-URI",
                                     "X-Forwarded-Uri",    "Forwarded",        "X-Forwarded-Port",
                                     "X-Forwarded-Prefix", "X-Request-Id",     "X-Host",
                                     "X-Forwarded-Host",   "X-Forwarded-Proto"};
  for (const Family family : {Family::kNginx, Family::kForwardAuth, Family::kEnvoy}) {
    const Endpoint endpoint = DefaultEndpoint(family);
    SCOPED_TRACE(endpoint.path);
    const std::vector<std::string_view> believed = BelievedHeaders(config, endpoint);
    const auto sign = [&](Peer peer, std::string_view extra) {
      std::vector<Field> fields = {{"Host", "www.example"},
                                   {endpoint.address_headers.front(), "203.0.113.5"}};
      // An address, a URL, a host, a scheme and an id alike.
      if (!extra.empty()) fields.push_back({extra, "198.51.100.99"});
      const std::string target = endpoint.path + "/a";
      const Mapped m = Map(config, endpoint, fields, peer, target);
      // Only nginx keys its replay store by the id.
      return Signature{m.request, std::string(m.info.proto),
                       family == Family::kNginx ? std::string(m.info.request_id) : ""};
    };
    const Signature trusted = sign(Loopback(), {});
    const Signature untrusted = sign(stranger, {});
    for (const std::string_view h : believed) {
      SCOPED_TRACE(h);
      EXPECT_NE(sign(Loopback(), h), trusted) << "listed but not believed";
      EXPECT_EQ(sign(stranger, h), untrusted) << "believed from a stranger";
    }
    for (const std::string_view h : others) {
      bool listed = false;
      for (const std::string_view b : believed) listed = listed || EqualsIgnoreCase(b, h);
      if (listed) continue;
      SCOPED_TRACE(h);
      EXPECT_EQ(sign(Loopback(), h), trusted) << "believed but not listed";
    }
  }
  const Endpoint nginx = DefaultEndpoint(Family::kNginx);
  const std::vector<std::string_view> want = {"X-Real-IP", "X-Original-URI", "X-Forwarded-Host",
                                              "X-Forwarded-Proto", "X-Request-Id"};
  EXPECT_EQ(BelievedHeaders(config, nginx), want);
}

TEST(FindEndpoint, PathsAndPrefix) {
  const Config config = DefaultConfig();
  struct Case {
    std::string_view target;
    Family family;
    bool found;
    bool replay;
  };
  const Case cases[] = {
      {"/auth", Family::kNginx, true, false},
      {"/auth?x=1", Family::kNginx, true, false},
      {"/verdict", Family::kNginx, true, true},
      {"/forward-auth", Family::kForwardAuth, true, false},
      {"/envoy", Family::kEnvoy, true, false},
      {"/envoy/any/path?q", Family::kEnvoy, true, false},
      {"/envoyx", Family::kEnvoy, false, false},
      {"/auth/x", Family::kNginx, false, false},
      {"/", Family::kNginx, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    bool replay = true;
    const Endpoint* e = FindEndpoint(config, c.target, &replay);
    ASSERT_EQ(e != nullptr, c.found);
    EXPECT_EQ(replay, c.replay);
    if (e) {
      EXPECT_EQ(e->family, c.family);
    }
  }
}

}  // namespace
}  // namespace gate
