// Accessors on null and on set messages, Reset, deep copies and equality.
#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "internal/msg/message.pb.h"

namespace msg {
namespace {

// Exercises the message structs in memory: reading through the Get functions, clearing with Reset,
// copying, and comparing. The tests share no state; Filled builds a new Response on each call,
// with an attached redirect and one header, and the Reset, copy and equality tests start from it.
// Its values differ from the zero values that the null test expects, so a field that is lost or
// not cleared shows up in a comparison.
Response Filled() {
  Response r;
  r.Ip = "ip";
  r.Status = Response_Status::FAIL;
  r.Action = Response_Action::CAPTCHA;
  r.Splashscreen = "screen";
  r.Splashredirect = std::make_unique<SplashRedirect>(SplashRedirect{"loc", "cookie"});
  r.RealIp = "real";
  r.Header = {{"n", "v"}};
  r.Captchapage = "page";
  return r;
}

TEST(Accessors, NullGivesZeroValues) {
  // The pointers are typed because GetIp and GetHeader take both a Request and a Response, and the
  // pointer type picks which.
  const Header* h = nullptr;
  const Request* q = nullptr;
  const SplashRedirect* s = nullptr;
  const Response* r = nullptr;
  EXPECT_EQ(GetName(h), "");
  EXPECT_EQ(GetValue(h), "");
  EXPECT_EQ(GetIp(q), "");
  EXPECT_EQ(GetUa(q), "");
  EXPECT_EQ(GetUrl(q), "");
  EXPECT_EQ(GetUid(q), "");
  EXPECT_TRUE(GetHeader(q).empty());
  EXPECT_EQ(GetCaptcha(q), "");
  EXPECT_EQ(GetHost(q), "");
  EXPECT_EQ(GetLocale(q), "");
  EXPECT_EQ(GetLocation(s), "");
  EXPECT_EQ(GetCookie(s), "");
  EXPECT_EQ(GetIp(r), "");
  EXPECT_EQ(GetStatus(r), Response_Status::OK);
  EXPECT_EQ(GetAction(r), Response_Action::PASS);
  EXPECT_EQ(GetSplashscreen(r), "");
  EXPECT_EQ(GetSplashredirect(r), nullptr);
  EXPECT_EQ(GetRealIp(r), "");
  EXPECT_TRUE(GetHeader(r).empty());
  EXPECT_EQ(GetCaptchapage(r), "");
}

TEST(Accessors, ChainThroughAnAbsentRedirect) {
  Response r;
  EXPECT_EQ(GetSplashredirect(&r), nullptr);
  // The inner call gives null here and the outer one turns it into an empty string, so a chain
  // needs no null test in between.
  EXPECT_EQ(GetLocation(GetSplashredirect(&r)), "");
  EXPECT_EQ(GetCookie(GetSplashredirect(&r)), "");
}

TEST(Accessors, GiveTheFields) {
  const Response r = Filled();
  EXPECT_EQ(GetIp(&r), "ip");
  EXPECT_EQ(GetStatus(&r), Response_Status::FAIL);
  EXPECT_EQ(GetAction(&r), Response_Action::CAPTCHA);
  EXPECT_EQ(GetSplashscreen(&r), "screen");
  EXPECT_EQ(GetLocation(GetSplashredirect(&r)), "loc");
  EXPECT_EQ(GetCookie(GetSplashredirect(&r)), "cookie");
  EXPECT_EQ(GetRealIp(&r), "real");
  ASSERT_EQ(GetHeader(&r).size(), 1u);
  EXPECT_EQ(GetName(&GetHeader(&r)[0]), "n");
  EXPECT_EQ(GetValue(&GetHeader(&r)[0]), "v");
  EXPECT_EQ(GetCaptchapage(&r), "page");

  // The values are positional, so this line depends on the order in which Request declares its
  // fields. Distinct letters make two swapped strings visible below.
  const Request q{"i", "u", "r", "d", {{"a", "b"}, {"c", "d"}}, "c", "h", "l"};
  EXPECT_EQ(GetIp(&q), "i");
  EXPECT_EQ(GetUa(&q), "u");
  EXPECT_EQ(GetUrl(&q), "r");
  EXPECT_EQ(GetUid(&q), "d");
  ASSERT_EQ(GetHeader(&q).size(), 2u);
  EXPECT_EQ(GetName(&GetHeader(&q)[1]), "c");
  EXPECT_EQ(GetCaptcha(&q), "c");
  EXPECT_EQ(GetHost(&q), "h");
  EXPECT_EQ(GetLocale(&q), "l");
}

TEST(Reset, GivesZeroValues) {
  Response r = Filled();
  r.Reset();
  EXPECT_TRUE(r == Response());
  // Checked apart from the comparison above, so that the result does not rest on operator== alone.
  EXPECT_EQ(r.Splashredirect, nullptr);
  EXPECT_TRUE(r.Header.empty());

  Request q{"i", "u", "r", "d", {{"a", "b"}}, "c", "h", "l"};
  q.Reset();
  EXPECT_EQ(q, Request());
  Header h{"n", "v"};
  h.Reset();
  EXPECT_EQ(h, Header());
  SplashRedirect s{"l", "c"};
  s.Reset();
  EXPECT_EQ(s, SplashRedirect());
}

TEST(Response, CopiesAreDeep) {
  const Response original = Filled();
  Response copy(original);
  EXPECT_TRUE(copy == original);
  // Equal contents would not reveal a shared redirect, so the addresses are compared before the
  // copy is written through.
  ASSERT_NE(copy.Splashredirect.get(), original.Splashredirect.get());
  copy.Splashredirect->Location = "changed";
  EXPECT_EQ(original.Splashredirect->Location, "loc");

  Response assigned;
  assigned = original;
  EXPECT_TRUE(assigned == original);
  ASSERT_NE(assigned.Splashredirect.get(), original.Splashredirect.get());

  // Self-assignment must keep the redirect: freeing the old one before reading the source would
  // lose it.
  Response& self = assigned;
  assigned = self;
  EXPECT_TRUE(assigned == original);

  Response without;
  // Copying has to accept a null redirect and leave it null.
  Response copy_without(without);
  EXPECT_EQ(copy_without.Splashredirect, nullptr);
}

TEST(Response, Equality) {
  struct Case {
    const char* name;
    void (*change)(Response&);
  };
  const Case cases[] = {
      {"ip", [](Response& r) { r.Ip += "x"; }},
      {"status", [](Response& r) { r.Status = Response_Status::OK; }},
      {"action", [](Response& r) { r.Action = Response_Action::PASS; }},
      {"splashscreen", [](Response& r) { r.Splashscreen.clear(); }},
      {"redirect absent", [](Response& r) { r.Splashredirect.reset(); }},
      {"redirect location", [](Response& r) { r.Splashredirect->Location = "x"; }},
      {"redirect cookie", [](Response& r) { r.Splashredirect->Cookie = "x"; }},
      {"realIp", [](Response& r) { r.RealIp.clear(); }},
      {"header value", [](Response& r) { r.Header[0].Value = "x"; }},
      {"header count", [](Response& r) { r.Header.push_back({}); }},
      {"captchapage", [](Response& r) { r.Captchapage.clear(); }},
  };
  const Response base = Filled();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh deep copy. With a shared redirect, the "redirect location"
    // change would reach base too and the two would still compare equal.
    Response changed = base;
    c.change(changed);
    EXPECT_FALSE(changed == base);
    // Both orders are tried so that "redirect absent" puts the null once on the left and once on
    // the right.
    EXPECT_FALSE(base == changed);
  }
  // An attached empty redirect is not the same as none.
  Response a, b;
  a.Splashredirect = std::make_unique<SplashRedirect>();
  EXPECT_FALSE(a == b);
  EXPECT_FALSE(b == a);
  // Now both hold separate empty redirects, which are equal by content although their addresses
  // differ.
  b.Splashredirect = std::make_unique<SplashRedirect>();
  EXPECT_TRUE(a == b);
}

}  // namespace
}  // namespace msg
