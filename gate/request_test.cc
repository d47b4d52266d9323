#include "gate/request.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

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
  EXPECT_LE(m.request.Size(), 65535);
}

TEST_F(MapRequestSize, ThenTheLocaleThenTooLarge) {
  const std::string big(40000, 'x');
  Mapped m = MapWith({{"X-Big", "small"}, {"Accept-Language", big}, {"User-Agent", big}});
  EXPECT_EQ(m.info.status, MapStatus::kOk);
  EXPECT_EQ(m.info.dropped_headers, 1u);
  EXPECT_TRUE(m.info.dropped_locale);
  EXPECT_EQ(m.request.Ua, big);
  EXPECT_LE(m.request.Size(), 65535);

  m = MapWith({{"User-Agent", big}, {"X-Original-URI", big}});
  EXPECT_EQ(m.info.status, MapStatus::kTooLarge);
}

TEST_F(MapRequestSize, ExactlyTheFrameFits) {
  // Find the user agent length that makes the request exactly 65535 bytes.
  const std::vector<Field> base = {{"X-Big", "entry"}};
  std::vector<Field> fields = base;
  std::string ua(60000, 'u');
  fields.push_back({"User-Agent", ua});
  const int64_t size = MapWith(fields).request.Size();
  ua.resize(ua.size() + static_cast<std::size_t>(65535 - size));
  fields = base;
  fields.push_back({"User-Agent", ua});
  Mapped m = MapWith(fields);
  ASSERT_EQ(m.request.Size(), 65535);
  EXPECT_EQ(m.info.dropped_headers, 0u);

  ua.push_back('u');
  fields = base;
  fields.push_back({"User-Agent", ua});
  m = MapWith(fields);
  EXPECT_EQ(m.info.status, MapStatus::kOk);
  EXPECT_EQ(m.info.dropped_headers, 1u);
  EXPECT_LE(m.request.Size(), 65535);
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
