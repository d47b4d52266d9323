// The generic hooks of the message package: start-up registration, text form,
// JSON enumerations, merge, clean-up and both encoding paths; the text form and
// the merge also against libprotobuf over seeded random messages.
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "internal/msg/message.pb.h"
#include "internal/proto/message_info.h"
#include "internal/proto/registry.h"
#include "internal/testing/oracle_convert.h"
#include "internal/testing/random_messages.h"
#include "oracle_message.pb.h"

namespace msg {

// The message-info records, defined with the hooks.
extern proto::MessageInfo xxx_messageInfo_Header;
// The declarations stand outside the unnamed namespace below; inside it they would name separate
// objects with internal linkage, not the package's records. The tests use the addresses of these
// records as identities and read their Filled() state.
extern proto::MessageInfo xxx_messageInfo_Request;
extern proto::MessageInfo xxx_messageInfo_SplashRedirect;
extern proto::MessageInfo xxx_messageInfo_Response;

namespace {

using testing_util::FromOracle;
using testing_util::Presence;
using testing_util::ToOracle;
using Bytes = std::vector<uint8_t>;

// Fields other than these three keep their defaults, so the result has no redirect, no headers and
// otherwise empty texts. Tests that need more assign it afterwards.
Response ResponseWith(std::string ip, Response_Status status, Response_Action action) {
  Response r;
  r.Ip = std::move(ip);
  r.Status = status;
  r.Action = action;
  return r;
}

// ---- Start-up registration ----------------------------------------------------

TEST(Registration, EnumerationsUnderTheirNames) {
  // The expectations compare addresses, not contents: a lookup must hand back the package's own
  // tables, so a registry that stored copies would fail here even with equal entries.
  const proto::EnumRegistry& enums = proto::Enums();
  EXPECT_EQ(enums.FindValues("msg.Response_Status"), &Response_Status_value);
  EXPECT_EQ(enums.FindNames("msg.Response_Status"), &Response_Status_name);
  EXPECT_EQ(enums.FindValues("msg.Response_Action"), &Response_Action_value);
  EXPECT_EQ(enums.FindNames("msg.Response_Action"), &Response_Action_name);
  // The schema names, with a point, are not registration names.
  EXPECT_EQ(enums.FindNames("msg.Response.Action"), nullptr);
}

// Lookups are checked in both directions, name to record and record to name, because a
// registration has to fill both. The record's address is the key on the way back.
TEST(Registration, TypesBothWays) {
  const struct {
    const char* name;
    const proto::MessageInfo* type;
  } kCases[] = {
      {"msg.Header", &xxx_messageInfo_Header},
      {"msg.Request", &xxx_messageInfo_Request},
      {"msg.SplashRedirect", &xxx_messageInfo_SplashRedirect},
      {"msg.Response", &xxx_messageInfo_Response},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(proto::Types().FindType(c.name), c.type);
    EXPECT_EQ(proto::Types().FindName(c.type), c.name);
  }
}

// Even the same tables under the same name end the process, so registering an enumeration is not
// idempotent. The anchors in the pattern tie the message to the start and end of the child's error
// output, so extra output around it would fail the test as well.
TEST(RegistrationDeathTest, SecondEnumerationIsFatal) {
  const struct {
    const char* name;
    const proto::EnumValueTable& values;
    const proto::EnumNameTable& names;
  } kCases[] = {
      {"msg.Response_Status", Response_Status_value, Response_Status_name},
      {"msg.Response_Action", Response_Action_value, Response_Action_name},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(proto::Enums().Register(c.name, c.values, c.names),
                 std::string("^proto: duplicate enum registered: ") + c.name + "\n$");
  }
}

TEST(Registration, SecondTypeIsLoggedAndTheFirstKept) {
  // The capture has to begin before Register and end before the expectations, so that the log
  // holds what this one call printed.
  testing::internal::CaptureStderr();
  // The record of Request is offered under the name of Header. Both halves of the pair are already
  // registered, so the checks below can show that neither direction was altered: the name still
  // leads to Header's record, and Request's record still leads to its own name.
  const bool stored = proto::Types().Register(&xxx_messageInfo_Request, "msg.Header");
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(stored);
  EXPECT_EQ(log, "proto: duplicate proto type registered: msg.Header\n");
  EXPECT_EQ(proto::Types().FindType("msg.Header"), &xxx_messageInfo_Header);
  EXPECT_EQ(proto::Types().FindName(&xxx_messageInfo_Request), "msg.Request");
}

// ---- Compact text form ----------------------------------------------------------

TEST(String, CompactTextForm) {
  Response with_redirect = ResponseWith("1.2.3.4", Response_Status::FAIL, Response_Action::DENY);
  with_redirect.Splashredirect =
      std::make_unique<SplashRedirect>(SplashRedirect{"https://x/\n", "c=1"});
  Response with_headers;
  with_headers.Header = {{"A", "1"}, {"B", ""}};
  // A redirect that exists but holds two empty texts is different from an absent one: the text
  // form prints it with its empty fields, while a null pointer prints nothing at all.
  Response empty_redirect;
  empty_redirect.Splashredirect = std::make_unique<SplashRedirect>();
  Request request;
  request.Ip = "10.0.0.1";
  request.Header = {{"Host", "h"}};

  // The texts are computed while the table is built, so the messages above must be complete before
  // this point.
  const struct {
    const char* name;
    std::string got;
    std::string_view want;
  } kCases[] = {
      {"header with an empty value", Header{"Host", ""}.String(), R"(name:"Host" value:"" )"},
      {"new header", Header().String(), R"(name:"" value:"" )"},
      {"new response", Response().String(),
       R"(ip:"" status:OK action:PASS splashscreen:"" realIp:"" captchapage:"" )"},
      {"named enumerations",
       ResponseWith("", Response_Status::FAIL, Response_Action::COUNTRY_BLACK_DENY).String(),
       R"(ip:"" status:FAIL action:COUNTRY_BLACK_DENY splashscreen:"" realIp:"" captchapage:"" )"},
      {"unnamed action",
       ResponseWith("", Response_Status::OK, static_cast<Response_Action>(12)).String(),
       R"(ip:"" status:OK action:12 splashscreen:"" realIp:"" captchapage:"" )"},
      {"unnamed negative status",
       ResponseWith("", static_cast<Response_Status>(-2147483647 - 1), Response_Action::PASS)
           .String(),
       R"(ip:"" status:-2147483648 action:PASS splashscreen:"" realIp:"" captchapage:"" )"},
      {"redirect, newline escaped", with_redirect.String(),
       R"(ip:"1.2.3.4" status:FAIL action:DENY splashscreen:"" )"
       R"(splashredirect:<location:"https://x/\n" cookie:"c=1" > realIp:"" captchapage:"" )"},
      {"empty redirect is present", empty_redirect.String(),
       R"(ip:"" status:OK action:PASS splashscreen:"" splashredirect:<location:"" cookie:"" > )"
       R"(realIp:"" captchapage:"" )"},
      {"headers in list order", with_headers.String(),
       R"(ip:"" status:OK action:PASS splashscreen:"" realIp:"" )"
       R"(header:<name:"A" value:"1" > header:<name:"B" value:"" > captchapage:"" )"},
      {"request", request.String(),
       R"(ip:"10.0.0.1" ua:"" url:"" uid:"" header:<name:"Host" value:"h" > captcha:"" )"
       R"(host:"" locale:"" )"},
      {"splash redirect", SplashRedirect{"a\"b", "c\\d"}.String(),
       R"(location:"a\"b" cookie:"c\\d" )"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// Each byte is escaped by itself. 0x1b is 27, or 3 * 8 + 3, and gives \033; the two bytes of one
// UTF-8 character, 0xc3 and 0xa9, give \303\251. Octal escapes have three digits, so a digit that
// follows in the text cannot be read as part of them. The case with a leading zero byte passes its
// length, since a plain literal would end there.
TEST(String, EscapesBytesNotCharacters) {
  const struct {
    const char* name;
    std::string value;
    std::string_view want;  // inside the quotes
  } kCases[] = {
      {"quote and backslash", "\"\\", R"(\"\\)"},
      {"short escapes", "\n\r\t", R"(\n\r\t)"},
      {"other controls as octal", std::string("\x00\x01\x07\x1b\x1f", 5),
       R"(\000\001\007\033\037)"},
      {"DEL and above", "\x7f\x80\xff", R"(\177\200\377)"},
      {"UTF-8 is not decoded", "\xc3\xa9", R"(\303\251)"},
      {"printable edges unchanged", " ~'<>{}:", R"( ~'<>{}:)"},
      {"run around escapes", "ab\ncd\te", R"(ab\ncd\te)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The value under test goes into the name, which leaves the rest of the expected line fixed.
    // An escape that ran past its closing quote would disturb that tail.
    const Header h{c.value, ""};
    EXPECT_EQ(h.String(), "name:\"" + std::string(c.want) + "\" value:\"\" ");
  }
}

// The free function is used because there is no object to call the method on; the casts pick the
// overload. A non-null pointer must give the same text as the method.
TEST(String, NullMessages) {
  EXPECT_EQ(String(static_cast<const Header*>(nullptr)), "<nil>");
  EXPECT_EQ(String(static_cast<const Request*>(nullptr)), "<nil>");
  EXPECT_EQ(String(static_cast<const SplashRedirect*>(nullptr)), "<nil>");
  EXPECT_EQ(String(static_cast<const Response*>(nullptr)), "<nil>");
  // The getter accepts a null message and its result goes straight to the printer, so the two can
  // be chained without a check in between.
  EXPECT_EQ(String(GetSplashredirect(nullptr)), "<nil>");
  const Header h{"n", "v"};
  EXPECT_EQ(String(&h), h.String());
}

// ---- Enumerations from JSON -------------------------------------------------------

TEST(UnmarshalJSON, Action) {
  constexpr auto kStart = static_cast<Response_Action>(7);
  // The first byte decides how the text is read. A leading quote means a name, and a failure is
  // then "unrecognized enum"; anything else is read as a number or null, and a failure is "cannot
  // unmarshal". So a blank before a number is accepted, but a blank before "DENY" gives the second
  // error although the name is known. A name that looks like a number, "2" in quotes, is not
  // converted.
  const struct {
    const char* name;
    std::string_view json;
    int32_t want;            // the value afterwards
    std::string_view error;  // empty: none
  } kCases[] = {
      {"quoted name", R"("DENY")", 2, ""},
      {"quoted last name", R"("COUNTRY_BLACK_DENY")", 9, ""},
      {"name with escapes", R"("\u0044E\u004eY")", 2, ""},
      {"bare number", "2", 2, ""},
      {"unnamed number", "42", 42, ""},
      {"negative number", "-1", -1, ""},
      {"int32 extremes", "-2147483648", -2147483647 - 1, ""},
      {"null", "null", 0, ""},
      {"integral fraction", "3.0", 3, ""},
      {"integral exponent", "1e1", 10, ""},
      {"white space around a number", " 4\n", 4, ""},
      {"white space after a string", "\"SPLASH\" ", 1, ""},
      {"lower-case name", R"("deny")", 7, R"(unrecognized enum Response_Action value "deny")"},
      {"number as a string", R"("2")", 7, R"(unrecognized enum Response_Action value "2")"},
      {"empty string", R"("")", 7, R"(unrecognized enum Response_Action value "")"},
      {"decoded string in the error", R"("a\nb")", 7,
       R"(unrecognized enum Response_Action value "a\nb")"},
      {"fraction", "1.5", 7, "cannot unmarshal `1.5` into enum Response_Action"},
      {"space before a quoted name", R"( "DENY")", 7,
       R"(cannot unmarshal ` "DENY"` into enum Response_Action)"},
      {"out of range", "2147483648", 7, "cannot unmarshal `2147483648` into enum Response_Action"},
      {"true", "true", 7, "cannot unmarshal `true` into enum Response_Action"},
      {"object", R"({"a":1})", 7, R"(cannot unmarshal `{"a":1}` into enum Response_Action)"},
      {"bare name", "DENY", 7, "cannot unmarshal `DENY` into enum Response_Action"},
      {"backquote forces double quotes", "`1", 7,
       R"(cannot unmarshal "`1" into enum Response_Action)"},
      {"newline forces double quotes", "1\n2", 7,
       R"(cannot unmarshal "1\n2" into enum Response_Action)"},
      {"empty text", "", 7, "cannot unmarshal `` into enum Response_Action"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // No successful case expects 7, so a 7 afterwards shows that the target was not written. The
    // null case expects 0, which shows that null does write the zero value and does not leave the
    // target alone.
    Response_Action v = kStart;
    const base::Error err = UnmarshalJSON(&v, c.json);
    EXPECT_EQ(err.Message(), c.error);
    // Checked apart from the message, so that an error with an empty text cannot pass for success.
    EXPECT_EQ(static_cast<bool>(err), !c.error.empty());
    EXPECT_EQ(static_cast<int32_t>(v), c.want);
  }
}

// The name DENY belongs to the other enumeration and must be refused, which shows that each type
// looks in its own table. The start value 5 plays the part that 7 plays above: no successful case
// expects it.
TEST(UnmarshalJSON, Status) {
  const struct {
    const char* name;
    std::string_view json;
    int32_t want;
    std::string_view error;
  } kCases[] = {
      {"quoted name", R"("FAIL")", 1, ""},
      {"OK", R"("OK")", 0, ""},
      {"unnamed number", "2", 2, ""},
      {"null", "null", 0, ""},
      {"action's name", R"("DENY")", 5, R"(unrecognized enum Response_Status value "DENY")"},
      {"fraction", "0.5", 5, "cannot unmarshal `0.5` into enum Response_Status"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto v = static_cast<Response_Status>(5);
    const base::Error err = UnmarshalJSON(&v, c.json);
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_EQ(static_cast<int32_t>(v), c.want);
  }
}

TEST(UnmarshalJSON, BadJsonStringGivesTheReadersError) {
  for (std::string_view json : {R"("DENY)", R"("\x")", "\"a\tb\"", R"("DENY" x)", R"("\u12")"}) {
    SCOPED_TRACE(json);
    // The start value is not zero, so a target that was cleared on failure would be noticed as
    // well as one that was assigned.
    Response_Action v = Response_Action::CAPTCHA;
    const base::Error err = UnmarshalJSON(&v, json);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with("proto: invalid JSON string: ")) << err.Message();
    EXPECT_EQ(v, Response_Action::CAPTCHA);
  }
}

// The text "1" is valid for both enumerations, so the error can come from nothing but the pointer.
TEST(UnmarshalJSON, NullTargetIsAnError) {
  EXPECT_TRUE(UnmarshalJSON(static_cast<Response_Action*>(nullptr), "1"));
  EXPECT_TRUE(UnmarshalJSON(static_cast<Response_Status*>(nullptr), "1"));
}

// ---- Merge ------------------------------------------------------------------------

TEST(Merge, Rules) {
  // Fills the message with non-zero values throughout, so that any field wrongly overwritten or
  // cleared shows in the comparison. Each call builds a new message, which lets a case use one as
  // destination and another as the expected result without sharing a redirect.
  auto full = [] {
    Response r = ResponseWith("dst-ip", Response_Status::FAIL, Response_Action::DENY);
    r.Splashscreen = "dst-screen";
    r.Splashredirect = std::make_unique<SplashRedirect>(SplashRedirect{"dst-loc", "dst-cookie"});
    r.RealIp = "dst-real";
    r.Header = {{"d", "1"}};
    r.Captchapage = "dst-page";
    return r;
  };
  struct Case {
    const char* name;
    Response dst;
    Response src;
    Response want;
  };
  std::vector<Case> cases;
  {
    Case c{"zero source changes nothing", full(), Response(), full()};
    cases.push_back(std::move(c));
  }
  {
    // Assigning OK and PASS leaves the source equal to a new Response. There is no record of
    // whether a field was set, so a merge cannot carry a deliberate zero over to the destination.
    Case c{"OK and PASS never replace", full(),
           ResponseWith("", Response_Status::OK, Response_Action::PASS), full()};
    cases.push_back(std::move(c));
  }
  {
    // The status -3 is negative and has no name, yet it must be copied: the condition is "not
    // zero", not "greater than zero" and not "known".
    Case c{"non-empty texts and non-zero enumerations are copied", full(),
           ResponseWith("src-ip", static_cast<Response_Status>(-3), Response_Action::CAPTCHA),
           full()};
    c.src.Captchapage = "src-page";
    c.want.Ip = "src-ip";
    c.want.Status = static_cast<Response_Status>(-3);
    c.want.Action = Response_Action::CAPTCHA;
    c.want.Captchapage = "src-page";
    cases.push_back(std::move(c));
  }
  {
    // The source's empty Location leaves "dst-loc" in place and its Cookie replaces the old one.
    // Replacing the whole redirect would lose the location.
    Case c{"redirect merged field by field", full(), Response(), full()};
    c.src.Splashredirect = std::make_unique<SplashRedirect>(SplashRedirect{"", "src-cookie"});
    c.want.Splashredirect->Cookie = "src-cookie";
    cases.push_back(std::move(c));
  }
  {
    Case c{"redirect made when absent", Response(), Response(), Response()};
    c.src.Splashredirect = std::make_unique<SplashRedirect>(SplashRedirect{"loc", ""});
    c.want.Splashredirect = std::make_unique<SplashRedirect>(SplashRedirect{"loc", ""});
    cases.push_back(std::move(c));
  }
  {
    // The presence of the redirect is carried over by itself, even when there is no text to copy
    // into it. A merge that looked just at the texts would leave the pointer null.
    Case c{"empty source redirect still makes one", Response(), Response(), Response()};
    c.src.Splashredirect = std::make_unique<SplashRedirect>();
    c.want.Splashredirect = std::make_unique<SplashRedirect>();
    cases.push_back(std::move(c));
  }
  {
    // Entries are appended in source order and are not matched by name. The rule that skips empty
    // texts does not drop entries or parts of them: {"s1", ""} and {"", "v2"} both arrive as they
    // are.
    Case c{"headers copied and appended", full(), Response(), full()};
    c.src.Header = {{"s1", ""}, {"", "v2"}};
    c.want.Header = {{"d", "1"}, {"s1", ""}, {"", "v2"}};
    cases.push_back(std::move(c));
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.dst.XXX_Merge(&c.src);
    EXPECT_EQ(c.dst, c.want) << c.dst.String();
  }
}

TEST(Merge, StatusZeroKeepsOneAndHeadersAddUp) {
  Response dst = ResponseWith("a", Response_Status::FAIL, Response_Action::PASS);
  dst.Header = {{"x", ""}};
  Response src = ResponseWith("", Response_Status::OK, Response_Action::PASS);
  src.Header = {{"y", ""}, {"z", ""}};
  dst.XXX_Merge(&src);
  EXPECT_EQ(dst.Status, Response_Status::FAIL);
  EXPECT_EQ(dst.Header.size(), 3u);
}

// A merge must copy deeply. The source is changed afterwards, in its redirect and in its list, and
// the destination has to keep the old texts; sharing either would also tie its lifetime to the
// source.
TEST(Merge, CopiesAreOwnedByTheDestination) {
  Response src;
  src.Splashredirect = std::make_unique<SplashRedirect>(SplashRedirect{"loc", "c"});
  src.Header = {{"n", "v"}};
  Response dst;
  dst.XXX_Merge(&src);
  ASSERT_NE(dst.Splashredirect, nullptr);
  EXPECT_NE(dst.Splashredirect.get(), src.Splashredirect.get());
  src.Splashredirect->Location = "changed";
  src.Header[0].Name = "changed";
  EXPECT_EQ(dst.Splashredirect->Location, "loc");
  EXPECT_EQ(dst.Header[0].Name, "n");
}

TEST(Merge, NullSourceChangesNothing) {
  Response r = ResponseWith("ip", Response_Status::FAIL, Response_Action::SPLASH);
  r.Header = {{"n", "v"}};
  const Response before = r;
  r.XXX_Merge(nullptr);
  EXPECT_EQ(r, before);
  Request q;
  q.Ip = "x";
  q.XXX_Merge(nullptr);
  EXPECT_EQ(q.Ip, "x");
  Header h{"n", "v"};
  h.XXX_Merge(nullptr);
  EXPECT_EQ(h, (Header{"n", "v"}));
  SplashRedirect s{"l", "c"};
  s.XXX_Merge(nullptr);
  EXPECT_EQ(s, (SplashRedirect{"l", "c"}));
}

TEST(Merge, IntoItselfDoublesTheListOnce) {
  // The list grows while it is read; each old entry is copied once, and the
  // growth must not leave the reader on moved storage (ASan checks).
  Request q;
  q.Ip = "ip";
  for (int i = 0; i < 5; ++i) q.Header.push_back({"n" + std::to_string(i), "v"});
  q.XXX_Merge(&q);
  ASSERT_EQ(q.Header.size(), 10u);
  // New entry i + 5 must equal old entry i, so the copies keep their order as well as their
  // number: 5 entries become 10, not more.
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(q.Header[i + 5], q.Header[i]);
  EXPECT_EQ(q.Ip, "ip");

  Response r = ResponseWith("ip", Response_Status::FAIL, Response_Action::DENY);
  r.Splashredirect = std::make_unique<SplashRedirect>(SplashRedirect{"loc", "c"});
  // Source and destination redirect are the same object here, so each text is merged into itself
  // and must survive unchanged.
  r.XXX_Merge(&r);
  ASSERT_NE(r.Splashredirect, nullptr);
  EXPECT_EQ(*r.Splashredirect, (SplashRedirect{"loc", "c"}));
}

TEST(Merge, OtherTypes) {
  Request dst;
  dst.Ip = "keep";
  dst.Ua = "old";
  Request src;
  src.Ua = "new";
  src.Locale = "de";
  dst.XXX_Merge(&src);
  EXPECT_EQ(dst.Ip, "keep");
  EXPECT_EQ(dst.Ua, "new");
  EXPECT_EQ(dst.Locale, "de");
  Header h{"n", "v"};
  const Header src_h{"", "w"};
  h.XXX_Merge(&src_h);
  EXPECT_EQ(h, (Header{"n", "w"}));
}

// ---- Records, clean-up, size, decoding ------------------------------------------

TEST(MessageInfoDeathTest, RecordsFillOnFirstGenericUse) {
  // Run in a fresh process, where nothing has used the records yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in a child process, so its findings are gathered in one flag and passed
  // back as the exit code. The order of the steps matters: each one uses a further record and then
  // checks that a later one is still unfilled. The merge fills Response alone because its source
  // has no entries; discarding walks the one entry and so fills Header; the deterministic encoding
  // fills SplashRedirect; Request is left to the end.
  EXPECT_EXIT(
      {
        bool ok = !xxx_messageInfo_Header.Filled() && !xxx_messageInfo_Request.Filled() &&
                  !xxx_messageInfo_SplashRedirect.Filled() && !xxx_messageInfo_Response.Filled();
        // Neither the text form nor the plain encoding fills a record.
        Response r;
        r.Header.emplace_back();
        (void)r.String();
        (void)r.XXX_Marshal({}, false);
        ok = ok && !xxx_messageInfo_Response.Filled();
        Response src;
        r.XXX_Merge(&src);  // no redirect and no entries reached
        ok = ok && xxx_messageInfo_Response.Filled() && !xxx_messageInfo_Header.Filled();
        r.XXX_DiscardUnknown();  // reaches the entry
        ok = ok && xxx_messageInfo_Header.Filled() && !xxx_messageInfo_SplashRedirect.Filled();
        (void)SplashRedirect().XXX_Marshal({}, true);
        ok = ok && xxx_messageInfo_SplashRedirect.Filled() && !xxx_messageInfo_Request.Filled();
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(DiscardUnknown, ChangesNothing) {
  Response r = ResponseWith("ip", Response_Status::FAIL, Response_Action::DENY);
  r.Splashredirect = std::make_unique<SplashRedirect>(SplashRedirect{"l", "c"});
  r.Header = {{"n", "v"}};
  // The copy has its own redirect and list, so a change made inside either of them would show in
  // the comparison.
  const Response before = r;
  r.XXX_DiscardUnknown();
  EXPECT_EQ(r, before);
  Request q;
  q.Header = {{"n", "v"}};
  q.XXX_DiscardUnknown();
  EXPECT_EQ(q.Header.size(), 1u);
}

// ---- Seeded random messages -------------------------------------------------------

// Texts that the text form treats differently; named enumeration values only,
// since the oracle's closed enumerations cannot hold others (their text form is
// covered by the tables above).
testing_util::RandomMessages TextShaped(uint64_t seed) {
  return testing_util::RandomMessages(seed, testing_util::RandomMessages::Shape::kText);
}

// libprotobuf's single-line text form in ours: `name: v ` becomes `name:v `,
// `name { ... } ` becomes `name:<... > `, and the escape \' becomes a plain
// quote, which ours leaves unescaped. Everything else (names, octal escapes,
// enumeration names, field order) must already agree.
std::string FromOracleText(std::string_view s) {
  // Walks the text token by token. For `header { name: "A" } ` it copies "header" up to index 6,
  // turns " { " into ":<" and goes on at 9, copies "name", turns ": " into ":", copies the quoted
  // text and its blank, then turns "} " into "> ". The result is `header:<name:"A" > `.
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    // Tested first because a closing brace stands where a name would. Braces inside a quoted text
    // do not get here, since the loop below takes such a text in one piece.
    if (s.substr(i, 2) == "} ") {
      out += "> ";
      i += 2;
      continue;
    }
    const size_t name_end = s.find_first_of(" :", i);
    // Input that does not fit is put into the result behind a marker. The caller's comparison then
    // fails and shows where the reading stopped.
    if (name_end == std::string_view::npos) return out + "<unparsed:" + std::string(s.substr(i));
    out.append(s, i, name_end - i);
    i = name_end;
    if (s.substr(i, 3) == " { ") {
      out += ":<";
      i += 3;
      continue;
    }
    if (s.substr(i, 2) != ": ") return out + "<unparsed:" + std::string(s.substr(i));
    out += ':';
    i += 2;
    if (i < s.size() && s[i] == '"') {
      out += '"';
      for (++i; i < s.size() && s[i] != '"'; ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
          if (s[i + 1] != '\'') out += '\\';
          out += s[++i];
        } else {
          out += s[i];
        }
      }
      out += '"';
      ++i;
    } else {
      // An unquoted value, here an enumeration name, runs to the next blank. If there is none, end
      // is npos: append then takes the rest of the text and the outer loop ends.
      const size_t end = s.find(' ', i);
      out.append(s, i, end - i);
      i = end;
    }
    if (i < s.size() && s[i] == ' ') {
      out += ' ';
      ++i;
    }
  }
  return out;
}

// Single-line mode puts blanks between the fields where the default layout has line breaks and
// indentation; FromOracleText relies on those blanks to find its tokens.
std::string OracleText(const google::protobuf::Message& m) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  std::string out;
  printer.PrintToString(m, &out);
  return out;
}

TEST(String, AgreesWithLibprotobuf) {
  // Differences that the text form prescribes and the conversion above undoes:
  // no blank after the colon, <> instead of braces, and no escape for the
  // single quote. libprotobuf prints only fields that are set; every field of
  // the oracle is set here, since ours always writes texts and enumerations.
  testing_util::RandomMessages rnd = TextShaped(20261218);
  for (int i = 0; i < 500; ++i) {
    const Response r = rnd.Response();
    // The trace holds the message itself, so a failure shows the input and not just the round.
    SCOPED_TRACE(r.String());
    EXPECT_EQ(r.String(), FromOracleText(OracleText(ToOracle(r))));
    const Request q = rnd.Request();
    EXPECT_EQ(q.String(), FromOracleText(OracleText(ToOracle(q))));
  }
}

TEST(Merge, AgreesWithLibprotobufWhenPresenceMeansNotZero) {
  // libprotobuf copies every field that is set in the source, also an empty text
  // or a zero enumeration; ours never copies those. With the source's fields set
  // only where they are not zero, the two merges must agree once presence is
  // read away (an unset field is the zero value).
  testing_util::RandomMessages rnd = TextShaped(7);
  for (int i = 0; i < 500; ++i) {
    Response dst = rnd.Response();
    const Response src = rnd.Response();
    // Converted before XXX_Merge runs, because that call changes dst in place and both merges must
    // start from the same state.
    oracle::Response want = ToOracle(dst);
    want.MergeFrom(ToOracle(src, Presence::kNotZero));

    dst.XXX_Merge(&src);
    EXPECT_EQ(dst, FromOracle(want)) << dst.String();
  }
}

TEST(Merge, LibprotobufCopiesEmptyTextsOursDoesNot) {
  // The documented difference, shown once.
  Response dst = ResponseWith("keep", Response_Status::FAIL, Response_Action::DENY);
  const Response src;  // every text empty, both enumerations 0
  oracle::Response o = ToOracle(dst);
  // Called without a presence argument, ToOracle sets every field, also those that are empty or
  // zero. libprotobuf therefore copies them over "keep" and FAIL.
  o.MergeFrom(ToOracle(src));
  EXPECT_EQ(o.ip(), "");
  EXPECT_EQ(o.status(), oracle::Response_Status_OK);
  dst.XXX_Merge(&src);
  EXPECT_EQ(dst.Ip, "keep");
  EXPECT_EQ(dst.Status, Response_Status::FAIL);
}

// ---- Encoding hooks ---------------------------------------------------------------

template <typename M>
void ExpectBothPathsAgree(const M& m) {
  // Marshal serves as the reference for both paths. An ASSERT that fails here leaves this helper
  // and not the test that called it, so the caller goes on with its next message.
  const auto [plain_want, err] = m.Marshal();
  ASSERT_FALSE(err);
  const auto size = static_cast<size_t>(m.XXX_Size());
  ASSERT_EQ(size, plain_want.size());

  // What the runtime passes: an empty buffer with capacity XXX_Size().
  Bytes given;
  given.reserve(size);
  // Taken before the move. Moving a vector keeps its storage, so an equal address in the result
  // shows that the encoding fitted the reserved capacity and was not written to a new allocation.
  const uint8_t* storage = given.data();
  MarshalResult plain = m.XXX_Marshal(std::move(given), false);
  ASSERT_FALSE(plain.err);
  EXPECT_EQ(plain.data, plain_want);
  // An empty encoding writes nothing, and the address of an empty vector says nothing about its
  // use.
  if (size > 0) {
    EXPECT_EQ(plain.data.data(), storage) << "the given storage is used";
  }

  // The deterministic path gets the same kind of buffer, but just its bytes are compared; reuse of
  // the storage is not demanded of it.
  Bytes given_d;
  given_d.reserve(size);
  MarshalResult det = m.XXX_Marshal(std::move(given_d), true);
  ASSERT_FALSE(det.err);
  EXPECT_EQ(det.data, plain_want);

  // Other buffers: the encoding follows what they hold, on both paths.
  const struct {
    const char* name;
    Bytes prefix;
    size_t extra_capacity;
  } kBuffers[] = {
      {"larger capacity", {}, 64},
      {"not empty", {0xAA, 0xBB}, 0},
      {"not empty, larger capacity", {0xCC}, 100},
  };
  for (const auto& b : kBuffers) {
    SCOPED_TRACE(b.name);
    // The encoding is appended: with prefix AA BB the result is those two bytes and then the plain
    // encoding. Spare capacity must not count as content, so 64 further bytes of room must not
    // change the result's length or where the encoding starts.
    Bytes want = b.prefix;
    want.insert(want.end(), plain_want.begin(), plain_want.end());
    for (bool deterministic : {false, true}) {
      Bytes buf = b.prefix;
      buf.reserve(b.prefix.size() + size + b.extra_capacity);
      MarshalResult r = m.XXX_Marshal(std::move(buf), deterministic);
      ASSERT_FALSE(r.err);
      EXPECT_EQ(r.data, want) << "deterministic=" << deterministic;
    }
  }
}

TEST(XXX_Marshal, BothPathsGiveTheSameBytes) {
  testing_util::RandomMessages rnd = TextShaped(42);
  ExpectBothPathsAgree(Header());
  ExpectBothPathsAgree(Response());
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(i);
    ExpectBothPathsAgree(rnd.Header());
    ExpectBothPathsAgree(rnd.Request());
    ExpectBothPathsAgree(SplashRedirect{rnd.Text(), rnd.Text()});
    Response r = rnd.Response();
    // With draws below 2^31 the cast fits int32_t, and taking away 1000 gives values from -1000 to
    // 2147482647 without overflow. Negative and unnamed actions are welcome here because the
    // oracle takes no part in this test.
    r.Action = static_cast<Response_Action>(static_cast<int32_t>(rnd.Below(1u << 31)) - 1000);
    ExpectBothPathsAgree(r);
  }
}

TEST(XXX_Unmarshal, IsUnmarshal) {
  testing_util::RandomMessages rnd = TextShaped(3);
  for (int i = 0; i < 100; ++i) {
    const Response r = rnd.Response();
    auto [bytes, err] = r.XXX_Marshal({}, false);
    ASSERT_FALSE(err);
    Response back;
    ASSERT_FALSE(back.XXX_Unmarshal(bytes));
    EXPECT_EQ(back, r);
    // Errors are the decoder's own values.
    for (size_t cut = 0; cut < bytes.size(); cut += 7) {
      // Both messages are new in each round, so neither decoder starts with what an earlier cut
      // left behind.
      Response a;
      Response b;
      // The cuts fall at 0, 7, 14 and so on, inside fields or between them. A prefix may thus
      // decode or fail; what counts is that both calls agree.
      const std::span<const uint8_t> part(bytes.data(), cut);
      const base::Error e1 = a.XXX_Unmarshal(part);
      const base::Error e2 = b.Unmarshal(part);
      EXPECT_EQ(e1.Message(), e2.Message());
      // Equal messages do not prove equal error values. Callers can compare with ErrUnexpectedEof
      // directly, so the hook must pass that value on and not wrap it in another with the same
      // text.
      EXPECT_EQ(e1 == base::ErrUnexpectedEof, e2 == base::ErrUnexpectedEof);
    }
  }
}

// The runtime sizes its buffer by XXX_Size(), so a difference from Size() would make the reserved
// capacity wrong for the encoding that follows.
TEST(XXX_Size, IsSize) {
  testing_util::RandomMessages rnd = TextShaped(5);
  for (int i = 0; i < 50; ++i) {
    const Request q = rnd.Request();
    EXPECT_EQ(q.XXX_Size(), q.Size());
    const Response r = rnd.Response();
    EXPECT_EQ(r.XXX_Size(), r.Size());
  }
}

}  // namespace
}  // namespace msg
