// Golden vectors (made by protoc, see testdata/README.md) and the truncation
// sweep over every valid vector.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <variant>
#include <vector>

#include "internal/msg/message.pb.h"
#include "internal/testing/hex.h"

namespace msg {
namespace {

using testing_util::FromHex;
using testing_util::ToHex;

// Checks the message codec against encodings stored on disk and against cut-off input.
// GoldenVectors pairs each data file with the message it must represent, and both tests walk that
// list. The first test compares bytes and size one way and the decoded message the other way. The
// second hands each encoding to SweepPrefixes, which asks FieldEnds where fields stop and so knows
// which result a cut must give. A variant holds the message, so std::visit picks the right type
// for each vector.
std::vector<uint8_t> ReadTestdata(const std::string& name) {
  const char* dir = std::getenv("CHK_TESTDATA");
  EXPECT_NE(dir, nullptr) << "CHK_TESTDATA is not set";
  // The expectation above does not stop the function, so the fallback keeps std::string from being
  // built from a null pointer.
  std::ifstream in(std::string(dir ? dir : ".") + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open " << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using AnyMessage = std::variant<Header, Request, SplashRedirect, Response>;

struct Golden {
  std::string file;
  AnyMessage want;
};

std::vector<Golden> GoldenVectors() {
  std::vector<Golden> out;
  {
    Request r;
    r.Ip = "1.2.3.4";
    out.push_back({"request_ip.bin", r});
  }
  {
    Request r;
    r.Ip = "192.0.2.17";
    r.Ua = "Mozilla/5.0 (X11; Linux x86_64)";
    r.Url = "https://example.com/shop/cart?item=42&q=%E2%9C%93";
    r.Uid = "u-7f3a9c";
    r.Header = {{"Host", "example.com"},
                {"Accept-Language", "de-DE,de;q=0.9,en;q=0.8"},
                {"Cookie", ""},
                {"X-Bin", std::string("\x00\x01\xff\x80", 4)}};
    r.Captcha = "03AGdBq24";
    r.Host = "example.com";
    r.Locale = "de_DE";
    out.push_back({"request_full.bin", r});
  }
  {
    Request r;
    r.Ip = "10.0.0.1";
    r.Ua = std::string(130, 'u');
    // The first entry encodes to 126 bytes of name field plus 2 for the empty value, 128 in all,
    // so its own length prefix needs two bytes.
    r.Header = {{std::string(124, 'n'), ""}, {"X", std::string(300, 'v')}};
    out.push_back({"request_long.bin", r});
  }
  {
    Response r;
    r.Ip = "1.2.3.4";
    r.Action = Response_Action::DENY;
    out.push_back({"response_deny.bin", std::move(r)});
  }
  {
    Response r;
    r.Ip = "1.2.3.4";
    r.Status = Response_Status::FAIL;
    r.Action = Response_Action::DENY;
    r.Splashredirect = std::make_unique<SplashRedirect>(SplashRedirect{"/s", "k=v"});
    r.Header = {{"a", "b"}};
    out.push_back({"response_full.bin", std::move(r)});
  }
  {
    Response r;
    r.Ip = "2001:db8::1";
    r.Action = Response_Action::CAPTCHA;
    r.Splashscreen = "<html><body>checking your browser</body></html>";
    r.Splashredirect = std::make_unique<SplashRedirect>(
        SplashRedirect{"https://example.com/verify?next=%2F", "vt=abc123; Path=/; HttpOnly"});
    r.RealIp = "198.51.100.7";
    // The repeated name checks that headers stay a list: both entries survive, in this order.
    r.Header = {
        {"Cache-Control", "no-store"}, {"Set-Cookie", "vt=abc123"}, {"Set-Cookie", "lang=de"}};
    r.Captchapage = "https://example.com/captcha";
    out.push_back({"response_captcha.bin", std::move(r)});
  }
  return out;
}

TEST(Golden, MarshalMatchesAndUnmarshalGivesTheMessage) {
  for (const Golden& g : GoldenVectors()) {
    SCOPED_TRACE(g.file);
    const std::vector<uint8_t> bytes = ReadTestdata(g.file);
    ASSERT_FALSE(bytes.empty());
    std::visit(
        [&](const auto& want) {
          auto [data, err] = want.Marshal();
          // A failed ASSERT here leaves only the lambda, so the loop still goes on to the next
          // vector.
          ASSERT_FALSE(err);
          EXPECT_EQ(ToHex(data), ToHex(bytes));
          EXPECT_EQ(want.Size(), static_cast<int64_t>(bytes.size()));
          // Unmarshal merges and appends headers, so the target must be a fresh message.
          std::decay_t<decltype(want)> got;
          ASSERT_FALSE(got.Unmarshal(bytes));
          EXPECT_TRUE(got == want);
        },
        g.want);
  }
}

// Ends of the top-level fields of a valid encoding, found independently of the
// decoder: a cut there falls between fields, anywhere else inside one.
std::vector<size_t> FieldEnds(const std::vector<uint8_t>& b) {
  // For 0a 01 6e 12 02 76 76 the ends are 3 and 7.
  std::vector<size_t> ends;
  size_t p = 0;
  // Valid vectors only: every varint ends within ten bytes.
  auto varint = [&] {
    uint64_t v = 0;
    for (unsigned shift = 0;; shift += 7) {
      // at() throws on a malformed vector instead of reading past its end.
      const uint8_t c = b.at(p++);
      v |= uint64_t(c & 0x7F) << shift;
      if (c < 0x80) return v;
    }
  };
  while (p < b.size()) {
    const uint64_t tag = varint();
    const uint64_t value = varint();  // a varint value, or a length
    // Only wire types 0 and 2 are handled, which is all the encoder writes. A varint's value is
    // already consumed, while a length still has its payload to skip.
    if ((tag & 7) == 2) p += value;
    ends.push_back(p);
  }
  // A last length that overruns the input would leave p beyond the size.
  EXPECT_EQ(p, b.size());
  return ends;
}

template <class M>
void SweepPrefixes(const std::vector<uint8_t>& bytes) {
  const std::vector<size_t> ends = FieldEnds(bytes);
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    SCOPED_TRACE(cut);
    // A copy of exactly `cut` bytes, so that a read past the end shows under ASan.
    const std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + static_cast<long>(cut));
    M m;
    const base::Error err = m.Unmarshal(prefix);
    // Zero is not in ends, yet an empty prefix also cuts no field.
    const bool between_fields = cut == 0 || std::find(ends.begin(), ends.end(), cut) != ends.end();
    if (between_fields) {
      // Only the required-field test can fail here.
      if (err) {
        EXPECT_NE(err.Message().find("proto: required field"), std::string_view::npos)
            << err.Message();
      }
    } else {
      EXPECT_EQ(err, base::ErrUnexpectedEof) << err.Message();
    }
  }
}

TEST(Truncation, EveryProperPrefix) {
  for (const Golden& g : GoldenVectors()) {
    SCOPED_TRACE(g.file);
    const std::vector<uint8_t> bytes = ReadTestdata(g.file);
    // Only the type of m is used; its contents play no part.
    std::visit([&](const auto& m) { SweepPrefixes<std::decay_t<decltype(m)>>(bytes); }, g.want);
  }
  // The hand-written examples of the encoder tests, and the nested types alone.
  struct Extra {
    std::string name;
    std::string hex;
    AnyMessage type;
  };
  // The first entry holds -1 and -2 as ten-byte varints, so cuts also fall deep inside a number.
  const Extra extras[] = {
      {"response negative enums",
       "0a 00 10 ff ff ff ff ff ff ff ff ff 01 18 fe ff ff ff ff ff ff ff ff 01 22 00 32 00 42 00",
       Response{}},
      {"response empty redirect", "0a 00 10 00 18 00 22 00 2a 04 0a 00 12 00 32 00 42 00",
       Response{}},
      {"request two headers",
       "0a 07 31 2e 32 2e 33 2e 34 12 00 1a 00 22 00 2a 06 0a 01 61 12 01 62"
       " 2a 05 0a 01 63 12 00 32 00 3a 00 42 00",
       Request{}},
      {"header", "0a 01 6e 12 02 76 76", Header{}},
      {"redirect", "0a 01 2f 12 01 63", SplashRedirect{}},
  };
  for (const Extra& e : extras) {
    SCOPED_TRACE(e.name);
    std::visit([&](const auto& m) { SweepPrefixes<std::decay_t<decltype(m)>>(FromHex(e.hex)); },
               e.type);
  }
}

}  // namespace
}  // namespace msg
