// Encoder: byte-exact encodings, sizes at the varint limits, and the buffer
// contracts of MarshalTo and MarshalToSizedBuffer.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "internal/msg/message.pb.h"
#include "internal/testing/hex.h"

namespace msg {
namespace {

using testing_util::FromHex;
using testing_util::ToHex;

// Sets the address and leaves the other fields at their defaults. Those still appear in the
// encoding, since an empty text is written as a tag and a zero length, so even an empty address
// gives a 14-byte message.
Request RequestWithIp(std::string ip) {
  Request r;
  r.Ip = std::move(ip);
  return r;
}

// Encodes to 38 bytes: 9 for the address, 2 for each enumeration, 2 for each of the three empty
// texts, 11 for the redirect and 8 for the header entry. The hex in KnownEncodings and the literal
// 38 in two other tests depend on these values, so change them together.
Response FullResponse() {
  Response r;
  r.Ip = "1.2.3.4";
  r.Status = Response_Status::FAIL;
  r.Action = Response_Action::DENY;
  r.Splashredirect = std::make_unique<SplashRedirect>();
  r.Splashredirect->Location = "/s";
  r.Splashredirect->Cookie = "k=v";
  r.Header.push_back({"a", "b"});
  return r;
}

// One encoding: what Marshal gave, what Size said, and what was expected.
struct EncodeCase {
  std::string name;
  std::vector<uint8_t> got;
  int64_t size;
  std::string want_hex;
};

// Records Size() beside the bytes from Marshal, so the caller can compare the two. A failed
// Marshal is reported with EXPECT, not ASSERT, because the function returns a value; the case then
// goes on into the table.
template <class M>
EncodeCase Encode(std::string name, const M& m, std::string want_hex) {
  auto [data, err] = m.Marshal();
  EXPECT_FALSE(err) << name;
  return {std::move(name), std::move(data), m.Size(), std::move(want_hex)};
}

TEST(Marshal, KnownEncodings) {
  Request two_headers = RequestWithIp("1.2.3.4");
  two_headers.Header = {{"a", "b"}, {"c", ""}};
  Request same_name = RequestWithIp("");
  // Entries with the same name must both survive, in list order; the field is a list, not a map.
  same_name.Header = {{"a", "1"}, {"a", "2"}};
  Request one_header = RequestWithIp("1.2.3.4");
  one_header.Header = {{"a", "b"}};
  Response negative;
  // A negative enumeration value is sign-extended to 64 bits before it is written as a varint, so
  // -1 takes ten bytes: nine ff and a final 01. Cutting it to 32 bits would give five.
  negative.Status = static_cast<Response_Status>(-1);
  negative.Action = static_cast<Response_Action>(-2);
  Response unnamed;
  unnamed.Action = static_cast<Response_Action>(42);
  Response empty_redirect;
  // A redirect that is present but empty is still written, as 2a 04 followed by its two empty
  // texts. With a null pointer, as in the "response empty" case, field 5 is left out altogether.
  empty_redirect.Splashredirect = std::make_unique<SplashRedirect>();
  Response max_enum;
  // The largest positive value has 31 bits: four varint bytes carry 28 of them and the fifth holds
  // the remaining three, hence ff ff ff ff 07.
  max_enum.Status = static_cast<Response_Status>(std::numeric_limits<int32_t>::max());

  // Each tag byte is the field number shifted left by three, plus the wire type: 0a is field 1
  // with a length, 10 is field 2 as a varint. Empty texts and zero enumerations are written out;
  // an empty header list and a null redirect leave no bytes.
  const EncodeCase cases[] = {
      Encode("request ip only", RequestWithIp("1.2.3.4"),
             "0a 07 31 2e 32 2e 33 2e 34 12 00 1a 00 22 00 32 00 3a 00 42 00"),
      Encode("request empty", Request{}, "0a 00 12 00 1a 00 22 00 32 00 3a 00 42 00"),
      Encode("request one header", one_header,
             "0a 07 31 2e 32 2e 33 2e 34 12 00 1a 00 22 00 2a 06 0a 01 61 12 01 62"
             " 32 00 3a 00 42 00"),
      Encode("request two headers in list order", two_headers,
             "0a 07 31 2e 32 2e 33 2e 34 12 00 1a 00 22 00 2a 06 0a 01 61 12 01 62"
             " 2a 05 0a 01 63 12 00 32 00 3a 00 42 00"),
      Encode("request headers with the same name", same_name,
             "0a 00 12 00 1a 00 22 00 2a 06 0a 01 61 12 01 31 2a 06 0a 01 61 12 01 32"
             " 32 00 3a 00 42 00"),
      Encode("request every field distinct",
             Request{"i", "u", "r", "d", {{"n", "v"}}, "c", "h", "l"},
             "0a 01 69 12 01 75 1a 01 72 22 01 64 2a 06 0a 01 6e 12 01 76 32 01 63"
             " 3a 01 68 42 01 6c"),
      Encode("response full", FullResponse(),
             "0a 07 31 2e 32 2e 33 2e 34 10 01 18 02 22 00 2a 09 0a 02 2f 73 12 03 6b 3d 76"
             " 32 00 3a 06 0a 01 61 12 01 62 42 00"),
      Encode("response empty", Response{}, "0a 00 10 00 18 00 22 00 32 00 42 00"),
      Encode("response empty redirect", empty_redirect,
             "0a 00 10 00 18 00 22 00 2a 04 0a 00 12 00 32 00 42 00"),
      Encode("response negative enums", negative,
             "0a 00 10 ff ff ff ff ff ff ff ff ff 01 18 fe ff ff ff ff ff ff ff ff 01"
             " 22 00 32 00 42 00"),
      Encode("response unnamed action", unnamed, "0a 00 10 00 18 2a 22 00 32 00 42 00"),
      Encode("response largest status", max_enum,
             "0a 00 10 ff ff ff ff 07 18 00 22 00 32 00 42 00"),
      Encode(
          "response every text distinct",
          [] {
            // Each text gets its own letter, so two swapped fields would change the bytes: s
            // belongs to field 4 (tag 22), r to field 6 (32) and c to field 8 (42).
            Response r;
            r.Ip = "i";
            r.Splashscreen = "s";
            r.RealIp = "r";
            r.Captchapage = "c";
            return r;
          }(),
          "0a 01 69 10 00 18 00 22 01 73 32 01 72 42 01 63"),
      Encode("header empty", Header{}, "0a 00 12 00"),
      Encode("header", Header{"n", "vv"}, "0a 01 6e 12 02 76 76"),
      Encode("redirect empty", SplashRedirect{}, "0a 00 12 00"),
      Encode("redirect", SplashRedirect{"/", "c"}, "0a 01 2f 12 01 63"),
  };
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Passing the expected text through FromHex and ToHex gives both sides the same spacing, and a
    // mismatch prints as hex.
    EXPECT_EQ(ToHex(c.got), ToHex(FromHex(c.want_hex)));
    EXPECT_EQ(c.size, static_cast<int64_t>(c.got.size()));
  }
}

TEST(Marshal, BufferHasExactlyTheSize) {
  auto [data, err] = FullResponse().Marshal();
  ASSERT_FALSE(err);
  EXPECT_EQ(data.size(), 38u);
  // Capacity equal to size shows that the buffer was allocated at its final length, with no growth
  // on the way.
  EXPECT_EQ(data.capacity(), 38u);
}

TEST(Marshal, AddressRequestSizeFormula) {
  // The command frames 13 + L + sov(L) bytes for an address of L bytes.
  for (size_t len : {0u, 1u, 7u, 127u, 128u, 16383u, 16384u, 65519u, 70000u}) {
    SCOPED_TRACE(len);
    Request r = RequestWithIp(std::string(len, 'x'));
    auto [data, err] = r.Marshal();
    ASSERT_FALSE(err);
    // The 13 is the address tag plus two bytes for each of the six other, empty texts. For 7 bytes
    // that gives 13 + 7 + 1 = 21; for 128 bytes the prefix grows and the total is 143.
    EXPECT_EQ(data.size(), 13 + len + static_cast<size_t>(sovMessage(len)));
  }
}

TEST(Marshal, TextLengthPrefixAtVarintLimits) {
  struct Case {
    size_t len;
    std::string prefix_hex;
  };
  const Case cases[] = {
      {0, "0a 00"},
      {1, "0a 01"},
      {127, "0a 7f"},
      {128, "0a 80 01"},
      {16383, "0a ff 7f"},
      {16384, "0a 80 80 01"},
      {2097151, "0a ff ff 7f"},
      {2097152, "0a 80 80 80 01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    Header h{std::string(c.len, 'n'), ""};
    auto [data, err] = h.Marshal();
    ASSERT_FALSE(err);
    const std::vector<uint8_t> prefix = FromHex(c.prefix_hex);
    // Must be fatal: first() below has undefined behaviour if the data is shorter than the prefix.
    ASSERT_GE(data.size(), prefix.size());
    EXPECT_EQ(ToHex(std::span(data).first(prefix.size())), ToHex(prefix));
    // The prefix already counts the tag, so the 2 is the empty value field, 12 00. For 128 bytes:
    // 2 + 3 + 128 = 133.
    EXPECT_EQ(h.Size(), static_cast<int64_t>(2 + prefix.size() + c.len));
  }
  // Crossing a limit grows the size by two: one byte of text, one of prefix.
  auto size_of_name = [](size_t len) { return Header{std::string(len, 'n'), ""}.Size(); };
  EXPECT_EQ(size_of_name(128) - size_of_name(127), 2);
  EXPECT_EQ(size_of_name(16384) - size_of_name(16383), 2);
}

TEST(Marshal, TextBytesOfEveryShortLength) {
  // Short texts take a different copy path for each size class; every byte must
  // land in place, none before or after.
  for (size_t len = 0; len <= 70; ++len) {
    SCOPED_TRACE(len);
    std::string name(len, '\0');
    // The pattern repeats only after 50 bytes and stops at 'r', so a byte copied to the wrong
    // place shows up, and the 'z' of the value cannot be mistaken for part of the name.
    for (size_t i = 0; i < len; ++i) name[i] = static_cast<char>('A' + i % 50);
    // One length byte is enough only while the length stays below 128; raising the loop's limit
    // past that would need a real varint here.
    std::vector<uint8_t> want = {0x0a, static_cast<uint8_t>(len)};
    want.insert(want.end(), name.begin(), name.end());
    // The value field sits directly after the name, so a store past the name's end lands on these
    // bytes.
    want.insert(want.end(), {0x12, 0x01, 0x7a});
    auto [data, err] = Header{name, "z"}.Marshal();
    ASSERT_FALSE(err);
    EXPECT_EQ(ToHex(data), ToHex(want));
  }
}

TEST(Marshal, NestedLengthPrefixAtVarintLimit) {
  // A header entry of name length L and empty value encodes to L + sov(L) + 4 bytes.
  struct Case {
    size_t name_len;
    int64_t entry_size;
    std::string prefix_hex;
  };
  const Case cases[] = {
      {123, 127, "2a 7f"},
      {124, 128, "2a 80 01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name_len);
    msg::Header h{std::string(c.name_len, 'h'), ""};
    // Checks the premise first: the entry itself must sit on the limit. A name of 123 bytes gives
    // 123 + 1 + 4 = 127, the last size with a one-byte prefix.
    ASSERT_EQ(h.Size(), c.entry_size);
    Request r;
    r.Header.push_back(h);
    auto [data, err] = r.Marshal();
    ASSERT_FALSE(err);
    const std::vector<uint8_t> prefix = FromHex(c.prefix_hex);
    // Fields 1 to 4 take two bytes each; the header entry follows them.
    EXPECT_EQ(ToHex(std::span(data).subspan(8, prefix.size())), ToHex(prefix));
    // The 14 is the eight bytes of fields 1 to 4 and the six of the three empty texts after the
    // entry. The two cases come to 143 and 145 bytes.
    EXPECT_EQ(data.size(), 14 + prefix.size() + static_cast<size_t>(c.entry_size));
  }
}

TEST(Size, AbsentMessagesAreZero) {
  // The casts choose the overload; a bare nullptr would fit all of these pointer types and not
  // compile.
  EXPECT_EQ(Size(static_cast<const Header*>(nullptr)), 0);
  EXPECT_EQ(Size(static_cast<const Request*>(nullptr)), 0);
  EXPECT_EQ(Size(static_cast<const SplashRedirect*>(nullptr)), 0);
  EXPECT_EQ(Size(static_cast<const Response*>(nullptr)), 0);
  Response r = FullResponse();
  EXPECT_EQ(Size(&r), 38);
}

TEST(SovMessage, Boundaries) {
  struct Case {
    uint64_t x;
    int want;
  };
  // A varint byte carries seven bits, so the size steps up at each power of 2^7: 35 bits fit in
  // five bytes, 63 in nine, and the 64th bit needs a tenth. Zero still takes one byte.
  const Case cases[] = {
      {0, 1},
      {127, 1},
      {128, 2},
      {16383, 2},
      {16384, 3},
      {(uint64_t{1} << 35) - 1, 5},
      {uint64_t{1} << 35, 6},
      {static_cast<uint64_t>(std::numeric_limits<int64_t>::max()), 9},
      {uint64_t{1} << 63, 10},
      {std::numeric_limits<uint64_t>::max(), 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(sovMessage(c.x), c.want);
  }
}

TEST(EncodeVarintMessage, EndsAtOffsetAndReturnsStart) {
  struct Case {
    uint64_t v;
    std::string want_hex;
  };
  const Case cases[] = {
      {0, "00"},
      {1, "01"},
      {300, "ac 02"},
      {16384, "80 80 01"},
      {std::numeric_limits<uint64_t>::max(), "ff ff ff ff ff ff ff ff ff 01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    std::vector<uint8_t> buf(14, 0xEE);
    // The varint is placed so that it ends just before offset 12, and its first index is returned.
    // For 300, ac 02 goes to indexes 10 and 11 and the result is 10. The longest form, ten bytes,
    // starts at 2, so filler remains on both sides.
    const size_t start = encodeVarintMessage(buf, 12, c.v);
    const std::vector<uint8_t> want = FromHex(c.want_hex);
    ASSERT_EQ(start, 12 - want.size());
    EXPECT_EQ(ToHex(std::span(buf).subspan(start, want.size())), ToHex(want));
    EXPECT_EQ(buf[12], 0xEE);
    EXPECT_EQ(buf[13], 0xEE);
    if (start > 0) {
      EXPECT_EQ(buf[start - 1], 0xEE);
    }
  }
}

// A fixture that keeps guard bytes around the buffer handed to the encoder, so
// that any store outside it shows.
class BufferContract : public ::testing::Test {
 protected:
  // A stray store of this same value would go unnoticed, so it should differ from what the encoder
  // is likely to write.
  static constexpr uint8_t kGuard = 0xA5;
  static constexpr size_t kSlack = 16;

  void SetUp() override {
    Request req = RequestWithIp("10.0.0.1");
    // The 130-byte value needs a two-byte length, and so does the entry around it, so the buffer
    // checks also cover multi-byte prefixes at both levels.
    req.Header = {{"host", "example"}, {"x", std::string(130, 'y')}};
    req.Locale = "en";
    request_ = req;
    response_ = FullResponse();
    response_.Header.push_back({"n", std::string(200, 'z')});
  }

  // Backing storage: kSlack guards, `len` bytes for the encoder, kSlack guards.
  std::vector<uint8_t> Storage(size_t len) const {
    return std::vector<uint8_t>(len + 2 * kSlack, kGuard);
  }
  // The span points into the caller's storage, which must outlive it and must not be resized while
  // it is in use.
  static std::span<uint8_t> Inner(std::vector<uint8_t>& storage, size_t len) {
    return std::span(storage).subspan(kSlack, len);
  }
  // Pass the same length as was given to Storage, or the rear guards are looked for in the wrong
  // place. A failed ASSERT leaves only this helper; the caller carries on.
  static void ExpectGuards(const std::vector<uint8_t>& storage, size_t len) {
    for (size_t i = 0; i < kSlack; ++i) {
      ASSERT_EQ(storage[i], kGuard) << "before the buffer at " << i;
      ASSERT_EQ(storage[kSlack + len + i], kGuard) << "after the buffer at " << i;
    }
  }

  template <class M>
  void CheckSizedBuffer(const M& m) {
    const auto size = static_cast<size_t>(m.Size());
    auto [want, err] = m.Marshal();
    ASSERT_FALSE(err);
    // Room to spare: the encoding ends at the buffer's end, the front is untouched.
    {
      std::vector<uint8_t> storage = Storage(size + 4);
      CountResult r = m.MarshalToSizedBuffer(Inner(storage, size + 4));
      ASSERT_FALSE(r.err);
      EXPECT_EQ(r.n, static_cast<int64_t>(size));
      // The encoding is aligned to the end, so with four spare bytes it begins four bytes into the
      // inner buffer.
      EXPECT_EQ(ToHex(std::span(storage).subspan(kSlack + 4, size)), ToHex(want));
      for (size_t i = 0; i < 4; ++i) EXPECT_EQ(storage[kSlack + i], kGuard);
      ExpectGuards(storage, size + 4);
    }
    // Every length short of the size is refused, and nothing outside is written.
    for (size_t len = 0; len < size; ++len) {
      SCOPED_TRACE(len);
      std::vector<uint8_t> storage = Storage(len);
      CountResult r = m.MarshalToSizedBuffer(Inner(storage, len));
      EXPECT_EQ(r.err, ErrShortBufferMessage);
      EXPECT_EQ(r.n, 0);
      // Only the guards are checked here. The short buffer's own bytes are not compared, whereas
      // CheckMarshalTo requires them to be unchanged too.
      ExpectGuards(storage, len);
    }
  }

  template <class M>
  void CheckMarshalTo(const M& m) {
    const auto size = static_cast<size_t>(m.Size());
    auto [want, err] = m.Marshal();
    ASSERT_FALSE(err);
    // Larger storage: the encoding at [0, size), the rest as it was.
    {
      std::vector<uint8_t> storage = Storage(size + 7);
      CountResult r = m.MarshalTo(Inner(storage, size + 7));
      ASSERT_FALSE(r.err);
      EXPECT_EQ(r.n, static_cast<int64_t>(size));
      // Unlike MarshalToSizedBuffer, the encoding starts at the front of the buffer and the spare
      // bytes follow it.
      EXPECT_EQ(ToHex(std::span(storage).subspan(kSlack, size)), ToHex(want));
      ExpectGuards(storage, size + 7);
      for (size_t i = size; i < size + 7; ++i) EXPECT_EQ(storage[kSlack + i], kGuard);
    }
    // Exactly the size.
    {
      std::vector<uint8_t> storage = Storage(size);
      CountResult r = m.MarshalTo(Inner(storage, size));
      ASSERT_FALSE(r.err);
      EXPECT_EQ(ToHex(std::span(storage).subspan(kSlack, size)), ToHex(want));
    }
    // One byte short: nothing at all is written.
    {
      // Needs a size of at least one, or the subtraction would wrap; even an empty Header encodes
      // to four bytes.
      std::vector<uint8_t> storage = Storage(size - 1);
      CountResult r = m.MarshalTo(Inner(storage, size - 1));
      EXPECT_EQ(r.err, ErrShortBufferMessage);
      EXPECT_EQ(r.n, 0);
      // Scans the inner bytes as well as the guards, so a partial encoding left behind by a
      // refused call fails the test.
      for (uint8_t b : storage) ASSERT_EQ(b, kGuard);
    }
  }

  Request request_;
  Response response_;
};

TEST_F(BufferContract, MarshalToSizedBuffer) {
  CheckSizedBuffer(Header{"name", "value"});
  CheckSizedBuffer(SplashRedirect{"/loc", "c=1"});
  CheckSizedBuffer(request_);
  CheckSizedBuffer(response_);
}

TEST_F(BufferContract, MarshalTo) {
  CheckMarshalTo(Header{"name", "value"});
  CheckMarshalTo(SplashRedirect{"/loc", "c=1"});
  CheckMarshalTo(request_);
  CheckMarshalTo(response_);
}

}  // namespace
}  // namespace msg
