// Decoder: the wire rules, every error text and identity, merging, and what a
// message holds after a failure.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/msg/message.pb.h"
#include "internal/msg/reuse_check.h"
#include "internal/testing/hex.h"

namespace msg {
namespace {

using testing_util::FromHex;

// What a decode should give: no error, a fixed error (compared by identity),
// or a fresh error with a given text.
struct Want {
  // ExpectError tests this first. When it is set, text plays no part in the comparison, so a newly
  // made error with the same words does not pass for it.
  base::Error fixed;
  // When this and fixed are both empty the row wants success, so a row cannot ask for a fresh
  // error whose text is empty.
  std::string text;
};
Want Ok() { return {}; }
// The value is held by copy, so the check relies on a copied error still comparing equal to its
// source. The text is filled in too, although ExpectError decides by fixed.
Want Is(const base::Error& e) { return {e, std::string(e.Message())}; }
Want Text(std::string text) { return {{}, std::move(text)}; }
// Takes the field name as the schema spells it, such as ip, whereas the wrong wire type errors
// name the C++ member, Ip.
Want Required(std::string_view field) {
  return Text("proto: required field \"" + std::string(field) + "\" not set");
}

// Picks one of three checks from what want holds: identity when fixed is set, no error when both
// parts are empty, and otherwise the text. The order matters because Is() fills text as well, so
// testing the text first would let a different error with the same words pass.
void ExpectError(const base::Error& got, const Want& want) {
  if (want.fixed) {
    EXPECT_EQ(got, want.fixed) << "got " << got.Message();
  } else if (want.text.empty()) {
    EXPECT_FALSE(got) << "got " << got.Message();
  } else {
    // A failed ASSERT returns from this helper alone, so the calling loop still goes on to its
    // later checks for the same row. It also keeps the lines below from judging an error that is
    // not there.
    ASSERT_TRUE(got);
    EXPECT_EQ(got.Message(), want.text);
    // A formatted error is never one of the fixed values.
    EXPECT_NE(got, ErrIntOverflowMessage);
    EXPECT_NE(got, ErrInvalidLengthMessage);
    EXPECT_NE(got, base::ErrUnexpectedEof);
  }
}

// A Response prefix that satisfies the required fields: ip empty, status OK.
constexpr std::string_view kRequiredResponse = "0a 00 10 00 ";

// One row holds the input bytes, the error wanted and an optional look at the message afterwards.
// That look is taken whether or not the decode failed, so a row can also pin what a failed decode
// leaves behind.
struct ResponseCase {
  std::string name;
  std::string hex;
  Want want;
  // Null means that the error alone settles the row; the loop tests for null before calling.
  std::function<void(const Response&)> check = nullptr;
};

// Rows that begin with req already have both required fields in place, so their outcome depends on
// the bytes that follow. The other rows supply the required fields themselves or show which error
// comes out while one is missing: a malformed or cut off field is reported ahead of the missing
// one.
TEST(UnmarshalResponse, RequiredFieldsTagsLengthsEnumsAndUnknownFields) {
  const std::string req(kRequiredResponse);
  // A tag is the field number times 8 plus the wire type, and the number is cut to 32 signed bits.
  // 82 80 80 80 40 is 2^34 + 2, which gives field 2^31, read as -2147483648, and wire type 2. 8a
  // 80 80 80 80 01 is 2^35 + 10, which gives field 2^32 + 1, cut to 1, so the bytes after it fill
  // ip.
  const ResponseCase cases[] = {
      {"empty input", "", Required("ip")},
      {"only status", "10 00", Required("ip")},
      {"only ip", "0a 00", Required("status")},
      {"ip then status", "0a 01 61 10 01", Ok(),
       [](const Response& r) {
         // 0a is field 1 with wire type 2, then length 1 and the letter a; 10 is field 2 with wire
         // type 0, then the value 1. Action was not sent and reads as PASS.
         EXPECT_EQ(r.Ip, "a");
         EXPECT_EQ(r.Status, Response_Status::FAIL);
         EXPECT_EQ(r.Action, Response_Action::PASS);
       }},
      {"status then ip", "10 01 0a 01 61", Ok(),
       [](const Response& r) {
         // The required check looks at which fields were seen, not at their order, so swapping the
         // two gives the same message.
         EXPECT_EQ(r.Ip, "a");
         EXPECT_EQ(r.Status, Response_Status::FAIL);
       }},
      {"empty ip counts as present", "0a 00 10 00", Ok(),
       [](const Response& r) { EXPECT_EQ(r.Ip, ""); }},
      {"tag 00", "00", Text("proto: Response: illegal tag 0 (wire type 0)")},
      {"tag 02", "02", Text("proto: Response: illegal tag 0 (wire type 2)")},
      {"tag 04 is end group before field 0", "04",
       Text("proto: Response: wiretype end group for non-group")},
      {"tag 0c", "0c", Text("proto: Response: wiretype end group for non-group")},
      {"field 2^31 is negative", "82 80 80 80 40",
       Text("proto: Response: illegal tag -2147483648 (wire type 2)")},
      {"field 2^32 cuts to 0", "82 80 80 80 80 01",
       Text("proto: Response: illegal tag 0 (wire type 2)")},
      {"field 2^32+1 cuts to 1", "8a 80 80 80 80 01 03 61 62 63 10 00", Ok(),
       [](const Response& r) { EXPECT_EQ(r.Ip, "abc"); }},
      {"tag tenth byte adds only its lowest bit", "8a 80 80 80 80 80 80 80 80 7f 01 61 10 00", Ok(),
       [](const Response& r) { EXPECT_EQ(r.Ip, "a"); }},
      {"padded one-byte tag", "8a 00 01 61 10 00", Ok(),
       [](const Response& r) { EXPECT_EQ(r.Ip, "a"); }},
      {"ip with wire type 0", "08", Text("proto: wrong wireType = 0 for field Ip")},
      {"status with wire type 2", "12", Text("proto: wrong wireType = 2 for field Status")},
      {"status ten bytes -1", req + "10 ff ff ff ff ff ff ff ff ff 01", Ok(),
       [](const Response& r) { EXPECT_EQ(static_cast<int32_t>(r.Status), -1); }},
      {"status 2^32 keeps low 32 bits", req + "10 80 80 80 80 10", Ok(),
       [](const Response& r) { EXPECT_EQ(static_cast<int32_t>(r.Status), 0); }},
      {"fifth byte adds low four bits", req + "10 80 80 80 80 7f", Ok(),
       [](const Response& r) { EXPECT_EQ(static_cast<uint32_t>(r.Status), 0xF0000000u); }},
      {"bytes six to ten add nothing", req + "10 81 80 80 80 80 ff ff ff ff 7f", Ok(),
       [](const Response& r) { EXPECT_EQ(static_cast<int32_t>(r.Status), 1); }},
      {"action unnamed 42", req + "18 2a", Ok(),
       [](const Response& r) { EXPECT_EQ(static_cast<int32_t>(r.Action), 42); }},
      {"action largest", req + "18 ff ff ff ff 07", Ok(),
       [](const Response& r) { EXPECT_EQ(static_cast<int32_t>(r.Action), 2147483647); }},
      {"enum varint overflow at the end", req + "10 ff ff ff ff ff ff ff ff ff ff",
       Is(ErrIntOverflowMessage)},
      {"enum varint overflow before more input", req + "10 ff ff ff ff ff ff ff ff ff ff 01",
       Is(ErrIntOverflowMessage)},
      {"tag varint overflow", "ff ff ff ff ff ff ff ff ff ff 01", Is(ErrIntOverflowMessage)},
      {"length varint overflow", "0a ff ff ff ff ff ff ff ff ff 80 01", Is(ErrIntOverflowMessage)},
      {"tag cut off", "8a", Is(base::ErrUnexpectedEof)},
      {"enum cut off", req + "18 ff", Is(base::ErrUnexpectedEof)},
      {"enum missing", req + "18", Is(base::ErrUnexpectedEof)},
      {"length missing", "0a", Is(base::ErrUnexpectedEof)},
      {"length cut off", "0a 80", Is(base::ErrUnexpectedEof)},
      {"text length negative", "0a ff ff ff ff ff ff ff ff ff 01 61", Is(ErrInvalidLengthMessage)},
      {"text end overflows", "0a ff ff ff ff ff ff ff ff 7f 61", Is(ErrInvalidLengthMessage)},
      {"text one byte short", "0a 03 61 62", Is(base::ErrUnexpectedEof)},
      {"text exactly to the end", "10 00 0a 02 61 62", Ok(),
       [](const Response& r) { EXPECT_EQ(r.Ip, "ab"); }},
      {"header length negative", req + "3a ff ff ff ff ff ff ff ff ff 01",
       Is(ErrInvalidLengthMessage)},
      {"redirect end overflows", req + "2a ff ff ff ff ff ff ff ff 7f",
       Is(ErrInvalidLengthMessage)},
      {"header one byte short", req + "3a 04 0a 01 61", Is(base::ErrUnexpectedEof)},
      {"second ip wins", "0a 01 61 10 00 0a 02 62 63", Ok(),
       [](const Response& r) { EXPECT_EQ(r.Ip, "bc"); }},
      {"second status wins", "0a 00 10 ff 01 10 05", Ok(),
       [](const Response& r) { EXPECT_EQ(static_cast<int32_t>(r.Status), 5); }},
      {"headers in input order", req + "3a 03 0a 01 61 3a 06 0a 01 62 12 01 63", Ok(),
       [](const Response& r) {
         // The size is asserted first because the next two lines index into the list. The first
         // entry carries a name alone, and its unsent value reads as empty.
         ASSERT_EQ(r.Header.size(), 2u);
         EXPECT_EQ(r.Header[0], (Header{"a", ""}));
         EXPECT_EQ(r.Header[1], (Header{"b", "c"}));
       }},
      {"all fields",
       "0a 01 69 10 01 18 09 22 01 73 2a 06 0a 01 6c 12 01 63 32 01 72"
       " 3a 03 0a 01 6e 42 01 70",
       Ok(),
       [](const Response& r) {
         EXPECT_EQ(r.Ip, "i");
         EXPECT_EQ(r.Status, Response_Status::FAIL);
         EXPECT_EQ(r.Action, Response_Action::COUNTRY_BLACK_DENY);
         EXPECT_EQ(r.Splashscreen, "s");
         // The redirect is held through a pointer that stays empty until field 5 arrives, so it is
         // asserted before it is dereferenced.
         ASSERT_TRUE(r.Splashredirect);
         EXPECT_EQ(*r.Splashredirect, (SplashRedirect{"l", "c"}));
         EXPECT_EQ(r.RealIp, "r");
         EXPECT_EQ(r.Header, (std::vector<Header>{{"n", ""}}));
         EXPECT_EQ(r.Captchapage, "p");
       }},
      {"empty header fails naming name and stays", req + "3a 00", Required("name"),
       [](const Response& r) { EXPECT_EQ(r.Header, (std::vector<Header>{{}})); }},
      {"empty redirect fails naming location and stays", req + "2a 00", Required("location"),
       [](const Response& r) { EXPECT_TRUE(r.Splashredirect); }},
      {"redirect without cookie", req + "2a 03 0a 01 61", Required("cookie")},
      {"two redirects merge into one", req + "2a 06 0a 01 61 12 01 62 2a 06 0a 01 63 12 01 64",
       Ok(),
       [](const Response& r) {
         // The second entry decodes into the object that the first one attached. Both of its
         // fields are sent again, so c and d replace a and b.
         ASSERT_TRUE(r.Splashredirect);
         EXPECT_EQ(*r.Splashredirect, (SplashRedirect{"c", "d"}));
       }},
      {"second redirect must hold both itself", req + "2a 06 0a 01 61 12 01 62 2a 03 0a 01 63",
       Required("cookie"),
       [](const Response& r) {
         // The second entry sends location c alone. The object still holds cookie b from the first
         // entry, yet the decode fails, because a nested decode counts the fields seen in its own
         // bytes and not the values already held.
         EXPECT_EQ(*r.Splashredirect, (SplashRedirect{"c", "b"}));
       }},
      {"nested error unchanged", req + "3a 01 00",
       Text("proto: Header: illegal tag 0 (wire type 0)")},
      {"nested end group", req + "2a 01 0c",
       Text("proto: SplashRedirect: wiretype end group for non-group")},
      {"nested eof inside its range", req + "3a 02 0a 05", Is(base::ErrUnexpectedEof)},
      {"unknown varint", req + "48 05", Ok()},
      {"unknown varint between fields", "0a 01 61 48 ff 01 10 01", Ok(),
       [](const Response& r) {
         // 48 ff 01 is field 9 with the varint 255. The skip has to step over the tag and both
         // value bytes, or the 10 01 behind it would be read from the wrong place and status would
         // be lost.
         EXPECT_EQ(r.Ip, "a");
         EXPECT_EQ(r.Status, Response_Status::FAIL);
       }},
      {"unknown length-delimited", req + "4a 02 41 42", Ok()},
      {"unknown 32-bit", req + "4d 01 02 03 04", Ok()},
      {"unknown 64-bit", req + "49 01 02 03 04 05 06 07 08", Ok()},
      {"unknown 64-bit short", req + "49 01 02 03 04 05 06 07", Is(base::ErrUnexpectedEof)},
      {"unknown wire type 6", req + "4e", Text("proto: illegal wireType 6")},
      {"unknown wire type 7", req + "4f", Text("proto: illegal wireType 7")},
      {"unknown group", req + "4b 08 01 4c", Ok()},
      {"unknown nested groups", req + "4b 4b 4c 4c", Ok()},
      {"group closed by another field's end", req + "4b 54", Ok()},
      {"group accepts field 0 inside", req + "4b 00 05 4c", Ok()},
      {"group not closed", req + "4b", Is(base::ErrUnexpectedEof)},
      {"group with a step past the end", req + "4b 4a 05 41", Is(base::ErrUnexpectedEof)},
      {"unknown length past the end", req + "4a 05 41", Is(base::ErrUnexpectedEof)},
      {"unknown length negative", req + "4a ff ff ff ff ff ff ff ff ff 01",
       Is(ErrInvalidLengthMessage)},
      {"unknown length overflows inside skip", req + "4a ff ff ff ff ff ff ff ff 7f",
       Is(ErrInvalidLengthMessage)},
      // The skipped count is the largest int64; adding the tag's start overflows.
      {"unknown count overflows the position", req + "4a f5 ff ff ff ff ff ff ff 7f",
       Is(ErrInvalidLengthMessage)},
      {"unknown varint overflow", req + "48 ff ff ff ff ff ff ff ff ff ff",
       Is(ErrIntOverflowMessage)},
      {"unknown varint cut off", req + "48 ff", Is(base::ErrUnexpectedEof)},
      {"unknown large field number", req + "f8 ff ff ff 07 01", Ok()},
      {"malformed field wins over missing ip", "4e", Text("proto: illegal wireType 6")},
      {"eof wins over missing ip", "22 05", Is(base::ErrUnexpectedEof)},
  };
  // UnmarshalReuse meets each input in one message that the inputs before filled.
  Response reused;
  // The seed fills all eight fields and puts two entries in the header list, so that a value
  // surviving from an earlier input has somewhere to show itself whichever field it belongs to.
  ASSERT_FALSE(
      reused.Unmarshal(FromHex("0a 01 69 10 01 18 09 22 01 73 2a 06 0a 01 6c 12 01 63 32 01"
                               "72 3a 03 0a 01 6e 3a 03 0a 01 6f 42 01 70")));
  // The order of the rows has an effect here: reused is carried from one row to the next, while r
  // starts fresh each time.
  for (const ResponseCase& c : cases) {
    SCOPED_TRACE(c.name);
    Response r;
    const std::vector<uint8_t> in = FromHex(c.hex);
    ExpectError(r.Unmarshal(in), c.want);
    // Runs after failed decodes too, as in the row where an empty header is rejected for its
    // missing name but stays in the list.
    if (c.check) c.check(r);
    // An empty string means that no mismatch was found; any other result is printed by the failed
    // comparison together with the row's name.
    EXPECT_EQ(test::ReuseMismatch(reused, in), "");
  }
}

// When several required fields are missing, the error names the one with the lowest field number,
// whatever order the others came in. Leaving out captcha and host, for instance, reports captcha.
TEST(UnmarshalRequest, RequiredFieldsBadTagsAndUnknownFields) {
  // Holds the six required fields with one letter each. Header, field 5, and locale, field 8, are
  // left out, so rows can append their own header entry without disturbing the rest.
  const std::string all = "0a 01 69 12 01 75 1a 01 72 22 01 64 32 01 63 3a 01 68";
  struct Case {
    std::string name;
    std::string hex;
    Want want;
  };
  const Case cases[] = {
      {"empty input", "", Required("ip")},
      {"all required", all, Ok()},
      {"missing ua", "0a 00 1a 00 22 00 32 00 3a 00", Required("ua")},
      {"missing url", "0a 00 12 00 22 00 32 00 3a 00", Required("url")},
      {"missing uid", "0a 00 12 00 1a 00 32 00 3a 00", Required("uid")},
      {"missing captcha and host", "0a 00 12 00 1a 00 22 00", Required("captcha")},
      {"reversed order without ip", "3a 00 32 00 22 00 1a 00 12 00", Required("ip")},
      {"only host missing", "0a 00 12 00 1a 00 22 00 32 00", Required("host")},
      {"end group", "2c", Text("proto: Request: wiretype end group for non-group")},
      {"illegal tag", "02", Text("proto: Request: illegal tag 0 (wire type 2)")},
      {"empty header entry", all + " 2a 00", Required("name")},
      {"header bad tag", all + " 2a 01 0c",
       Text("proto: Header: wiretype end group for non-group")},
      {"unknown field 9", all + " 4a 00", Ok()},
  };
  Request reused;
  // The two extra fields add the header a with value b and the locale en, so reused starts with
  // the optional parts filled as well.
  ASSERT_FALSE(reused.Unmarshal(FromHex(all + " 2a 06 0a 01 61 12 01 62 42 02 65 6e")));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    ExpectError(r.Unmarshal(FromHex(c.hex)), c.want);
    EXPECT_EQ(test::ReuseMismatch(reused, FromHex(c.hex)), "");
  }

  Request r;
  ASSERT_FALSE(r.Unmarshal(FromHex(all + " 2a 06 0a 01 61 12 01 62 42 02 65 6e")));
  // The braces follow the member order, which is also the field number order: the header list
  // stands fifth, between uid d and captcha c, although its bytes come after host on the wire.
  EXPECT_EQ(r, (Request{"i", "u", "r", "d", {{"a", "b"}}, "c", "h", "en"}));
}

// Both types have two text fields numbered 1 and 2, so one input serves both. They differ in the
// second field, which Header may lack and SplashRedirect may not: 0a 01 61 succeeds for the first
// and asks for cookie in the second.
TEST(UnmarshalHeaderAndRedirect, RequiredFieldsBadTagsAndUnknownFields) {
  struct Case {
    std::string name;
    std::string hex;
    Want header;
    Want redirect;
  };
  const Case cases[] = {
      {"empty input", "", Required("name"), Required("location")},
      {"first field only", "0a 01 61", Ok(), Required("cookie")},
      {"second field only", "12 01 61", Required("name"), Required("location")},
      {"both", "0a 01 61 12 00", Ok(), Ok()},
      {"unknown field 3", "0a 00 12 00 18 05", Ok(), Ok()},
      {"unknown field 3 wire 6", "0a 00 12 00 1e", Text("proto: illegal wireType 6"),
       Text("proto: illegal wireType 6")},
      {"end group", "14", Text("proto: Header: wiretype end group for non-group"),
       Text("proto: SplashRedirect: wiretype end group for non-group")},
      {"illegal tag", "07", Text("proto: Header: illegal tag 0 (wire type 7)"),
       Text("proto: SplashRedirect: illegal tag 0 (wire type 7)")},
  };
  // These two live across all rows and start with both fields set, so even the empty first input
  // meets a filled message.
  Header reused_header{"name", "value"};
  SplashRedirect reused_redirect{"location", "cookie"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Header h;
    ExpectError(h.Unmarshal(FromHex(c.hex)), c.header);
    SplashRedirect s;
    ExpectError(s.Unmarshal(FromHex(c.hex)), c.redirect);
    EXPECT_EQ(test::ReuseMismatch(reused_header, FromHex(c.hex)), "");
    EXPECT_EQ(test::ReuseMismatch(reused_redirect, FromHex(c.hex)), "");
  }
}

// Every defined field, sent with each wrong wire type, names its member.
TEST(Unmarshal, WrongWireTypeNamesTheMember) {
  struct Field {
    int number;
    // The wire type that the field really has; the loop leaves it out, since it would not give the
    // error under test.
    uint32_t wire;
    std::string_view member;
  };
  const Field header[] = {{1, 2, "Name"}, {2, 2, "Value"}};
  const Field redirect[] = {{1, 2, "Location"}, {2, 2, "Cookie"}};
  const Field request[] = {{1, 2, "Ip"},     {2, 2, "Ua"},      {3, 2, "Url"},  {4, 2, "Uid"},
                           {5, 2, "Header"}, {6, 2, "Captcha"}, {7, 2, "Host"}, {8, 2, "Locale"}};
  const Field response[] = {{1, 2, "Ip"},           {2, 0, "Status"},         {3, 0, "Action"},
                            {4, 2, "Splashscreen"}, {5, 2, "Splashredirect"}, {6, 2, "RealIp"},
                            {7, 2, "Header"},       {8, 2, "Captchapage"}};
  // The message type differs from call to call, so make hands over a fresh one and the lambda
  // stays generic. A fresh message per input keeps one failure from colouring the next.
  auto check = [](std::span<const Field> fields, auto make) {
    for (const Field& f : fields) {
      // Wire type 4 is left out because an end group tag gets its own error, whatever the field:
      // 14 is field 2 of Header and yields the non-group text, not the member's name.
      for (uint32_t wire : {0u, 1u, 2u, 3u, 5u, 6u, 7u}) {
        if (wire == f.wire) continue;
        SCOPED_TRACE(std::string(f.member) + " wire " + std::to_string(wire));
        // The numbers go up to 8, so the largest tag is 8 * 8 + 7 = 71 and fits one byte without a
        // continuation bit. The input ends right there, so the wire type has to be judged before a
        // value is read; otherwise the result would be an unexpected EOF.
        const std::vector<uint8_t> in = {static_cast<uint8_t>(f.number << 3 | int(wire))};
        auto m = make();
        ExpectError(m.Unmarshal(in), Text("proto: wrong wireType = " + std::to_string(wire) +
                                          " for field " + std::string(f.member)));
      }
    }
  };
  check(header, [] { return Header{}; });
  check(redirect, [] { return SplashRedirect{}; });
  check(request, [] { return Request{}; });
  check(response, [] { return Response{}; });
}

// Callers can tell these errors apart by comparing with the named values, so the test pins both
// the wording and the fact that equality goes by identity and not by wording.
TEST(Unmarshal, FixedErrorsHaveTheirTextsAndIdentity) {
  EXPECT_EQ(ErrIntOverflowMessage.Message(), "proto: integer overflow");
  EXPECT_EQ(ErrInvalidLengthMessage.Message(), "proto: negative length found during unmarshaling");
  EXPECT_EQ(ErrUnexpectedEndOfGroupMessage.Message(), "proto: unexpected end of group");
  EXPECT_EQ(base::ErrUnexpectedEof.Message(), "unexpected EOF");
  // Same text is not the same error.
  EXPECT_NE(base::Error::New("proto: integer overflow"), ErrIntOverflowMessage);
  EXPECT_NE(ErrIntOverflowMessage, ErrInvalidLengthMessage);
  EXPECT_NE(ErrInvalidLengthMessage, ErrUnexpectedEndOfGroupMessage);
  // A decode hands out the very objects, through every nesting level.
  Response r;
  // The header entry spans two bytes, 0a and ff. The ff asks for another length byte, but the
  // entry's range is used up, so the nested decode meets its end there.
  EXPECT_EQ(r.Unmarshal(FromHex("0a 00 10 00 3a 02 0a ff")), base::ErrUnexpectedEof);
  // The redirect spans 11 bytes: the tag 12 and ten length bytes. The tenth, 80, still has its
  // continuation bit set, which is the overflow.
  EXPECT_EQ(r.Unmarshal(FromHex("0a 00 10 00 2a 0b 12 ff ff ff ff ff ff ff ff ff 80")),
            ErrIntOverflowMessage);
  Request q;
  // Eight ff bytes and 7f make the length 2^63 - 1. It is not negative itself, but adding the
  // current position to it overflows, and that is reported as an invalid length.
  EXPECT_EQ(q.Unmarshal(FromHex("2a 0a 0a ff ff ff ff ff ff ff ff 7f")), ErrInvalidLengthMessage);
}

// Unmarshal does not clear its target: single values are replaced when sent, lists grow, and an
// attached redirect is filled further. Required fields are nevertheless counted afresh in each
// call.
TEST(Unmarshal, MergesIntoTheGivenMessage) {
  Response r;
  r.Ip = "old";
  r.Action = Response_Action::DENY;
  r.Splashscreen = "keep";
  r.Header = {{"first", ""}};
  r.Splashredirect = std::make_unique<SplashRedirect>(SplashRedirect{"loc", "cookie"});
  // Only status and a header: ip was held before but is not in this input.
  ExpectError(r.Unmarshal(FromHex("10 01 3a 03 0a 01 6e")), Required("ip"));
  // The held value does not satisfy the required check, and the failed check does not wipe it
  // either.
  EXPECT_EQ(r.Ip, "old");
  EXPECT_EQ(r.Status, Response_Status::FAIL);
  EXPECT_EQ(r.Action, Response_Action::DENY);
  EXPECT_EQ(r.Splashscreen, "keep");
  // The new entry goes behind the one already there, even though this decode ended in an error.
  EXPECT_EQ(r.Header, (std::vector<Header>{{"first", ""}, {"n", ""}}));

  // A redirect merges into the attached object: location replaced, cookie too.
  ASSERT_FALSE(r.Unmarshal(FromHex("0a 01 61 10 00 2a 06 0a 01 78 12 01 79")));
  EXPECT_EQ(r.Ip, "a");
  EXPECT_EQ(*r.Splashredirect, (SplashRedirect{"x", "y"}));
  // This input carried no header, so the two entries from before are left as they were.
  EXPECT_EQ(r.Header.size(), 2u);
}

// A failure does not roll the message back. Fields decoded before it stay, and how much of the
// failing field remains depends on its kind: a text or an entry whose length fails is not stored,
// while an enum keeps the bits read so far.
TEST(Unmarshal, PartialStateAfterFailure) {
  struct Case {
    std::string name;
    std::string hex;
    Want want;
    std::function<void(const Response&)> check;
  };
  const Case cases[] = {
      {"text that fails its length keeps the old value", "0a 01 61 22 05 61 62",
       Is(base::ErrUnexpectedEof),
       [](const Response& r) {
         EXPECT_EQ(r.Ip, "a");
         EXPECT_EQ(r.Splashscreen, "old");
       }},
      {"enum keeps the bits gathered", "10 85", Is(base::ErrUnexpectedEof),
       [](const Response& r) { EXPECT_EQ(static_cast<int32_t>(r.Status), 5); }},
      {"enum keeps low 32 bits at overflow", "18 ff ff ff ff ff ff ff ff ff ff",
       Is(ErrIntOverflowMessage),
       [](const Response& r) { EXPECT_EQ(static_cast<int32_t>(r.Action), -1); }},
      {"no header appended when its length fails", "3a 05 0a", Is(base::ErrUnexpectedEof),
       [](const Response& r) { EXPECT_EQ(r.Header.size(), 1u); }},
      {"no redirect attached when its length fails", "2a 05 0a", Is(base::ErrUnexpectedEof),
       [](const Response& r) { EXPECT_FALSE(r.Splashredirect); }},
      {"failed header stays with what it got", "3a 05 0a 01 61 12 05", Is(base::ErrUnexpectedEof),
       [](const Response& r) {
         // The entry's five bytes hold the name a and then a value that claims five bytes with
         // none left. The entry was appended before its contents were decoded, so it stays with
         // its name.
         ASSERT_EQ(r.Header.size(), 2u);
         EXPECT_EQ(r.Header[1], (Header{"a", ""}));
       }},
      {"failed redirect stays with what it got", "2a 03 12 01 63", Required("location"),
       [](const Response& r) {
         // The object is attached before its contents are decoded, so it survives the missing
         // location and keeps the cookie c.
         ASSERT_TRUE(r.Splashredirect);
         EXPECT_EQ(*r.Splashredirect, (SplashRedirect{"", "c"}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r;
    r.Splashscreen = "old";
    r.Action = Response_Action::DENY;
    r.Header = {{"kept", ""}};
    // Copied before the decode, so that the reuse check starts from the same filled message and
    // not from the leftovers of the failure.
    Response reused = r;
    ExpectError(r.Unmarshal(FromHex(c.hex)), c.want);
    EXPECT_EQ(r.Header[0], (Header{"kept", ""}));
    // Called without a null test, so a row added to this table has to bring a check.
    c.check(r);
    EXPECT_EQ(test::ReuseMismatch(reused, FromHex(c.hex)), "");
  }
}

// The message has to own its texts, because a caller may change or free the input buffer as soon
// as the decode returns.
TEST(Unmarshal, CopiesTextsOutOfTheInput) {
  std::vector<uint8_t> in = FromHex("0a 03 61 62 63 10 00 3a 05 0a 03 6e 6e 6e");
  Response r;
  ASSERT_FALSE(r.Unmarshal(in));
  // Overwriting the buffer makes a text that still pointed into it read as zero bytes, so the
  // comparisons below would fail. The header name checks the same for a nested message.
  std::fill(in.begin(), in.end(), uint8_t{0});
  EXPECT_EQ(r.Ip, "abc");
  EXPECT_EQ(r.Header[0].Name, "nnn");
}

TEST(Unmarshal, ManyTinyHeaders) {
  // Each entry is 3a 02 0a 00; a long list must decode in one pass.
  constexpr size_t kEntries = 16000;
  std::vector<uint8_t> in = FromHex(kRequiredResponse);
  for (size_t i = 0; i < kEntries; ++i) {
    for (uint8_t b : {uint8_t{0x3a}, uint8_t{0x02}, uint8_t{0x0a}, uint8_t{0x00}}) {
      in.push_back(b);
    }
  }
  Response r;
  ASSERT_FALSE(r.Unmarshal(in));
  EXPECT_EQ(r.Header.size(), kEntries);
  auto [out, err] = r.Marshal();
  ASSERT_FALSE(err);
  // An entry grows from four bytes to six, 3a 04 0a 00 12 00, because the empty value is written
  // out. With 16000 entries the total is 12 + 96000 = 96012 bytes.
  EXPECT_EQ(out.size(), 12 + 6 * kEntries);  // each entry comes back with its empty value
}

// Calls the skipper directly, which shows results that a message decode turns into something else:
// an end group tag at depth 0 has its own fixed error here, while the message decoders reject that
// tag themselves.
TEST(SkipMessage, Counts) {
  struct Case {
    std::string name;
    std::string hex;
    // Counts from the tag through the end of the field, and for a group through its closing tag:
    // 4b 08 01 4c 00 gives 4. Outside a group it may exceed the input: 4a 05 01 gives 2 + 5 = 7
    // from three bytes, so a caller must compare it with what is left.
    int64_t count;
    Want want;
  };
  const Case cases[] = {
      {"varint", "48 05 ff", 2, Ok()},
      {"long varint", "48 80 80 01", 4, Ok()},
      {"64-bit", "49 01 02 03 04 05 06 07 08 ff", 9, Ok()},
      {"32-bit beyond the end is the caller's test", "4d", 5, Ok()},
      {"length beyond the end is the caller's test", "4a 05 01", 7, Ok()},
      {"group", "4b 08 01 4c 00", 4, Ok()},
      {"field 0 group", "03 04", 2, Ok()},
      {"nested groups", "4b 4b 4c 4c", 4, Ok()},
      {"end group at depth 0", "4c", 0, Is(ErrUnexpectedEndOfGroupMessage)},
      {"wire type 6", "4e", 0, Text("proto: illegal wireType 6")},
      {"open group", "4b 08 01", 0, Is(base::ErrUnexpectedEof)},
      {"group step past the end", "4b 49 01", 0, Is(base::ErrUnexpectedEof)},
      {"empty range", "", 0, Is(base::ErrUnexpectedEof)},
      {"tag overflow", "ff ff ff ff ff ff ff ff ff ff", 0, Is(ErrIntOverflowMessage)},
      {"value overflow", "48 ff ff ff ff ff ff ff ff ff ff", 0, Is(ErrIntOverflowMessage)},
      {"negative length", "4a ff ff ff ff ff ff ff ff ff 01", 0, Is(ErrInvalidLengthMessage)},
      {"length overflows the count", "4a ff ff ff ff ff ff ff ff 7f", 0,
       Is(ErrInvalidLengthMessage)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountResult r = skipMessage(FromHex(c.hex));
    ExpectError(r.err, c.want);
    if (!r.err) {
      // Compared on success alone; the zeros in the failing rows are fillers and say nothing about
      // n after an error.
      EXPECT_EQ(r.n, c.count);
    }
  }
}

}  // namespace
}  // namespace msg
