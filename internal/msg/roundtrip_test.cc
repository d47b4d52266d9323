// Round trip of all four types over seeded random messages.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "internal/msg/message.pb.h"
#include "internal/testing/hex.h"
#include "internal/testing/random_messages.h"

namespace msg {
namespace {

template <class M>
class RoundTrip : public ::testing::Test {};

using MessageTypes = ::testing::Types<Header, Request, SplashRedirect, Response>;
TYPED_TEST_SUITE(RoundTrip, MessageTypes);

TYPED_TEST(RoundTrip, EncodeDecodeEncode) {
  testing_util::RandomMessages random(0x5eed0001);
  for (int i = 0; i < 300; ++i) {
    SCOPED_TRACE(i);
    const TypeParam m = testing_util::Random<TypeParam>(random);
    auto [bytes, err] = m.Marshal();
    ASSERT_FALSE(err);
    ASSERT_EQ(static_cast<int64_t>(bytes.size()), m.Size());

    TypeParam back;
    ASSERT_FALSE(back.Unmarshal(bytes));
    ASSERT_TRUE(back == m);
    auto [again, err2] = back.Marshal();
    ASSERT_FALSE(err2);
    ASSERT_EQ(again, bytes);

    // The other two writers give the same bytes.
    std::vector<uint8_t> buf(bytes.size() + 3, 0xCC);
    CountResult to = m.MarshalTo(buf);
    ASSERT_FALSE(to.err);
    ASSERT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + to.n), bytes);
    std::vector<uint8_t> sized(bytes.size() + 3, 0xCC);
    CountResult sb = m.MarshalToSizedBuffer(sized);
    ASSERT_FALSE(sb.err);
    ASSERT_EQ(std::vector<uint8_t>(sized.begin() + 3, sized.end()), bytes);
  }
}

TYPED_TEST(RoundTrip, ZeroMessage) {
  const TypeParam zero;
  auto [bytes, err] = zero.Marshal();
  ASSERT_FALSE(err);
  TypeParam back;
  ASSERT_FALSE(back.Unmarshal(bytes));  // every required field is on the wire
  EXPECT_TRUE(back == zero);
}

TYPED_TEST(RoundTrip, DecodingTwiceMergesLikeConcatenation) {
  // Decoding a then b into one message equals decoding a+b once: the merge
  // rules are those of a concatenated input.
  testing_util::RandomMessages random(0x5eed0002);
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    auto [a, ea] = testing_util::Random<TypeParam>(random).Marshal();
    auto [b, eb] = testing_util::Random<TypeParam>(random).Marshal();
    ASSERT_FALSE(ea);
    ASSERT_FALSE(eb);
    TypeParam twice;
    ASSERT_FALSE(twice.Unmarshal(a));
    ASSERT_FALSE(twice.Unmarshal(b));
    std::vector<uint8_t> ab = a;
    ab.insert(ab.end(), b.begin(), b.end());
    TypeParam once;
    ASSERT_FALSE(once.Unmarshal(ab));
    EXPECT_TRUE(once == twice);
  }
}

}  // namespace
}  // namespace msg
