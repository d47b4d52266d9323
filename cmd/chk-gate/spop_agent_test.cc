/*
 * Tests the mapping between the agent protocol and the gate's core, in both directions. On the way
 * in, Message and the typed-data helpers build a NOTIFY payload by hand, and Map runs it through
 * ReadNotify, AgentRequest::Http and gate::MapRequest, so the checks are on the request the core
 * ends up with. On the way out, a verdict from gate::Decide or gate::Fail goes through
 * WriteVerdictAck, and Vars reads the frame back into a map. A payload must outlive the
 * AgentRequest read from it, which holds views into it.
 */
#include "cmd/chk-gate/spop_agent.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "gate/answer.h"
#include "gate/config.h"
#include "gate/request.h"

namespace gatesrv {
namespace {

// A NOTIFY payload: one message "chk-check" with these arguments (already
// encoded typed data after each name).
std::string Message(const std::vector<std::pair<std::string, std::string>>& args) {
  std::string out;
  // The length 9 is written by hand and must change together with the name. The argument count
  // below is a single byte, so a list of more than 255 would wrap.
  spop::PutVarint(9, &out);
  out += "chk-check";
  out.push_back(static_cast<char>(args.size()));
  for (const auto& [name, data] : args) {
    spop::PutVarint(name.size(), &out);
    out += name;
    out += data;
  }
  return out;
}

std::string Text(std::string_view s) {
  std::string out(1, static_cast<char>(spop::DataType::kString));
  // PutVarint rather than a plain byte, since a length of 240 or more takes more than one byte on
  // the wire.
  spop::PutVarint(s.size(), &out);
  out += s;
  return out;
}

std::string Ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  // An address carries no length: the type byte alone fixes it at four bytes, so the result has
  // five.
  return std::string{static_cast<char>(spop::DataType::kIpv4), static_cast<char>(a),
                     static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)};
}

std::span<const uint8_t> Span(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

struct Mapped {
  gate::MapInfo info;
  std::string request_id;  // info's view is into the payload, gone after Map
  msg::Request request;
};

Mapped Map(const gate::RequestConfig& config, const std::string& payload, gate::Peer peer) {
  AgentRequest ar;
  EXPECT_TRUE(ReadNotify(config, Span(payload), &ar));
  Mapped m;
  m.info = gate::MapRequest(config, AgentEndpoint(), ar.Http(peer), &m.request);
  // Copy first, then clear: the other order would copy an empty view, and without the clearing the
  // returned info would keep a view that can outlive its bytes.
  m.request_id.assign(m.info.request_id);
  m.info.request_id = {};
  return m;
}

TEST(ReadNotify, ArgumentsThroughTheCore) {
  gate::RequestConfig config;
  config.forward_headers = {"Referer"};
  // Fifteen zero bytes and a final 1 are the address ::1, sixteen bytes after the type.
  const std::string ipv6 = std::string{static_cast<char>(spop::DataType::kIpv6)} +
                           std::string(15, '\0') + std::string(1, '\x01');
  const gate::Peer haproxy{gate::PeerKind::kUnix, ""};
  const gate::Peer stranger{gate::PeerKind::kInet, "198.51.100.7"};
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> args;
    gate::Peer peer;
    std::string ip, url, host, ua, uid, request_id;
    // Entries wanted in the request's Header list. The url, host, ua and cookie arguments do not
    // count there: the first case gives them all and wants 0.
    std::size_t headers;
  } const cases[] = {
      {"typed IPv4 and every text",
       {{"ip", Ipv4(192, 0, 2, 1)},
        {"url", Text("/a?b=1")},
        {"host", Text("shop.example")},
        {"ua", Text("curl/8")},
        {"cookie", Text("x=1; uid=u7")},
        {"unique_id", Text("id-1")}},
       haproxy,
       "192.0.2.1",
       "/a?b=1",
       "shop.example",
       "curl/8",
       "u7",
       "id-1",
       0},
      {"typed IPv6", {{"ip", ipv6}}, haproxy, "::1", "/", "", "", "", "", 0},
      {"address as text",
       {{"ip", Text("203.0.113.5")}},
       haproxy,
       "203.0.113.5",
       "/",
       "",
       "",
       "",
       "",
       0},
      {"only the first of a repeated argument",
       {{"ip", Ipv4(192, 0, 2, 1)}, {"ip", Ipv4(6, 6, 6, 6)}},
       haproxy,
       "192.0.2.1",
       "/",
       "",
       "",
       "",
       "",
       0},
      {"xff without ip",
       {{"xff", Text("6.6.6.6, 192.0.2.9")}},
       haproxy,
       "192.0.2.9",
       "/",
       "",
       "",
       "",
       "",
       0},
      // An untrusted peer is the visitor itself: nothing it forwards is believed.
      {"stranger",
       {{"ip", Ipv4(192, 0, 2, 1)}, {"unique_id", Text("id-2")}},
       stranger,
       "198.51.100.7",
       "/",
       "",
       "",
       "",
       "",
       0},
      // A header argument is taken only when listed, and never as one of the
      // fields above: it cannot stand in for the address, URL or request id.
      {"listed header",
       {{"ip", Ipv4(192, 0, 2, 1)}, {"hdr_referer", Text("https://a.example/")}},
       haproxy,
       "192.0.2.1",
       "/",
       "",
       "",
       "",
       "",
       1},
      {"headers that would forge",
       {{"hdr_x_real_ip", Text("6.6.6.6")},
        {"hdr_x_original_uri", Text("/forged")},
        {"hdr_x_request_id", Text("forged")},
        {"hdr_user_agent", Text("forged")},
        {"ip", Ipv4(192, 0, 2, 1)}},
       haproxy,
       "192.0.2.1",
       "/",
       "",
       "",
       "",
       "",
       0},
      {"null sample ignored",
       {{"ip", Ipv4(192, 0, 2, 1)}, {"ua", std::string(1, '\0')}},
       haproxy,
       "192.0.2.1",
       "/",
       "",
       "",
       "",
       "",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Mapped m = Map(config, Message(c.args), c.peer);
    ASSERT_EQ(m.info.status, gate::MapStatus::kOk);
    EXPECT_EQ(m.request.Ip, c.ip);
    // Cases without a url argument want "/", so a missing URL maps to the root path, not to an
    // empty text.
    EXPECT_EQ(m.request.Url, c.url);
    EXPECT_EQ(m.request.Host, c.host);
    EXPECT_EQ(m.request.Ua, c.ua);
    EXPECT_EQ(m.request.Uid, c.uid);
    // The stranger sends id-2 and still no request id is wanted: the id is believed on the same
    // terms as the address.
    EXPECT_EQ(m.request_id, c.request_id);
    EXPECT_EQ(m.request.Header.size(), c.headers);
  }
  // The unique id keys the store under whatever request id header is configured.
  gate::RequestConfig renamed;
  renamed.request_id_header = "X-Trace";
  EXPECT_EQ(Map(renamed, Message({{"ip", Ipv4(192, 0, 2, 1)}, {"unique_id", Text("t-1")}}), haproxy)
                .request_id,
            "t-1");
  // HAProxy's peer without an address is no visitor: the no-address policy.
  const Mapped none = Map(config, Message({{"ua", Text("x")}}), haproxy);
  EXPECT_EQ(none.info.status, gate::MapStatus::kNoAddress);
}

TEST(ReadNotify, RefusesMalformedPayloads) {
  gate::RequestConfig config;
  const std::string good = Message({{"ip", Ipv4(192, 0, 2, 1)}, {"ua", Text("x")}});
  AgentRequest ar;
  // The count byte announces two arguments, so a cut exactly after the ip argument must fail too,
  // not pass as a shorter message. The loop starts at 1 because an empty payload has no message to
  // cut.
  for (std::size_t n = 1; n < good.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(ReadNotify(config, Span(good).first(n), &ar));
  }
  EXPECT_TRUE(ReadNotify(config, Span(good), &ar));
}

// The variables of an ACK, read back with the protocol's own reader.
std::map<std::string, std::string> Vars(const std::string& frame, uint64_t* stream_id) {
  spop::Frame f;
  std::size_t used = 0;
  spop::Status st = spop::Status::kNormal;
  // The limit of 1 MiB is far above the frames built here, so reading back does not judge their
  // size; the tests compare out.size() for that.
  EXPECT_EQ(spop::ScanFrame(Span(frame), 1u << 20, &f, &used, &st), spop::Scan::kFrame);
  EXPECT_EQ(f.type, spop::FrameType::kAck);
  *stream_id = f.stream_id;
  std::map<std::string, std::string> out;
  spop::Reader r(f.payload);
  // The failed() check is needed to end the loop on malformed bytes, as a reader that has failed
  // need not be empty.
  while (!r.empty() && !r.failed()) {
    uint8_t action = 0, nargs = 0, scope = 0;
    std::string_view name;
    spop::Value v;
    EXPECT_TRUE(r.Byte(&action) && r.Byte(&nargs) && r.Byte(&scope) && r.Bytes(&name) &&
                r.Data(&v));
    EXPECT_EQ(action, 1);
    EXPECT_EQ(scope, static_cast<uint8_t>(spop::VarScope::kTransaction));
    // Numbers become decimal text so that one map type holds every variable. A name set twice
    // would show only its last value.
    out[std::string(name)] =
        v.type == spop::DataType::kUint32 ? std::to_string(v.u) : std::string(v.bytes);
  }
  EXPECT_FALSE(r.failed());
  return out;
}

TEST(WriteVerdictAck, VariablesOfEachShape) {
  gate::AnswerConfig config;
  config.daemon_headers = {{"X-Chk-Score", ""}, {"Odd.Name", ""}};
  msg::Response allow;
  allow.Status = msg::Response_Status::OK;
  allow.Action = msg::Response_Action::PASS;
  allow.RealIp = "203.0.113.9";
  allow.Header.emplace_back();
  allow.Header.back().Name = "X-Chk-Score";
  allow.Header.back().Value = "7";
  allow.Header.emplace_back();
  allow.Header.back().Name = "Odd.Name";
  allow.Header.back().Value = "1";
  std::string out;
  // Starts as true so that the check below proves the flag is written even when there is nothing
  // to store.
  bool store = true;
  EXPECT_EQ(WriteVerdictAck(config, gate::Decide(config, allow), 5, 9, 16380, "id", &out, &store),
            1u);  // Odd.Name has no variable name
  EXPECT_FALSE(store);
  uint64_t stream = 0;
  std::map<std::string, std::string> want = {{"outcome", "allow"},
                                             {"action", "PASS"},
                                             {"real_ip", "203.0.113.9"},
                                             {"hdr_x_chk_score", "7"}};
  // Comparing the whole map also catches extra variables: an allow has no status here, and
  // Odd.Name leaves no trace.
  EXPECT_EQ(Vars(out, &stream), want);
  EXPECT_EQ(stream, 5u);

  // A page: its status, type and the token; never the page itself, which the
  // replay serves with the daemon's status.
  msg::Response page;
  page.Action = msg::Response_Action::SPLASH;
  page.Splashscreen = "<h1>wait</h1>";
  // WriteVerdictAck appends, so without this Vars would read the earlier frame again.
  out.clear();
  (void)WriteVerdictAck(config, gate::Decide(config, page), 1, 1, 16380, "id-9", &out, &store);
  EXPECT_TRUE(store);
  const auto vars = Vars(out, &stream);
  EXPECT_EQ(vars.at("outcome"), "page");
  EXPECT_EQ(vars.at("token"), "id-9");
  EXPECT_EQ(vars.count("page"), 0u);
  EXPECT_EQ(vars.at("content_type"), "text/html; charset=utf-8");
  EXPECT_FALSE(vars.at("status").empty());

  // A page beyond the frame: by token only, the frame within its size.
  page.Splashscreen.assign(20000, 'p');
  out.clear();
  (void)WriteVerdictAck(config, gate::Decide(config, page), 1, 1, 16380, "id-9", &out, &store);
  // 16384 is the frame size of 16380 plus the four bytes of the length field, which that size does
  // not count.
  EXPECT_LE(out.size(), 16384u);
  EXPECT_TRUE(store);
  EXPECT_EQ(Vars(out, &stream).count("page"), 0u);

  // A frame too small for the variables: the outcome and status still, never an allow.
  gate::Verdict deny = gate::Decide(config, page);
  // The 400-byte value alone is larger than the 256-byte frame. The verdict is still the page one,
  // whatever the variable is called, so the outcome wanted is "page".
  deny.headers.push_back({"X-Chk-Score", std::string(400, 's')});
  out.clear();
  (void)WriteVerdictAck(config, deny, 1, 1, 256, "id-9", &out, &store);
  EXPECT_LE(out.size(), 260u);
  const auto small = Vars(out, &stream);
  EXPECT_EQ(small.at("outcome"), "page");
  EXPECT_EQ(small.count("token"), 0u);
  // The flag follows the token actually written, not the kind of verdict: with no token in the
  // ACK, HAProxy has no key to fetch a stored page with.
  EXPECT_FALSE(store);

  // Fail-open names its cause.
  out.clear();
  (void)WriteVerdictAck(config, gate::Fail(config, gate::Cause::kNoAnswer), 1, 1, 16380, "", &out,
                        &store);
  // The cause is named even though this call passes no unique-id.
  EXPECT_EQ(Vars(out, &stream).at("fail_open"), "no_answer");
}

TEST(VarNameOfHeader, NamingRule) {
  EXPECT_EQ(VarNameOfHeader("X-Chk-Score"), "hdr_x_chk_score");
  EXPECT_EQ(VarNameOfHeader("a9"), "hdr_a9");
  // An empty result means there is no usable name, so a bare "hdr_" must not come back for an
  // empty header name.
  EXPECT_EQ(VarNameOfHeader(""), "");
  EXPECT_EQ(VarNameOfHeader("x_y"), "");  // '_' would collide with '-'
  EXPECT_EQ(VarNameOfHeader("x.y"), "");
}

}  // namespace
}  // namespace gatesrv
