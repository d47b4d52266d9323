#include "internal/base/small_buffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

namespace base {
namespace {

// Whether the buffer's room lies inside the object itself.
template <typename T, std::size_t N>
bool Inside(const SmallBuffer<T, N>& b) {
  const auto* begin = reinterpret_cast<const unsigned char*>(&b);
  const auto* at = reinterpret_cast<const unsigned char*>(b.data());
  return std::less_equal<>()(begin, at) && std::less<>()(at, begin + sizeof b);
}

TEST(SmallBuffer, StaysInsideUpToItsSizeAndUsesTheHeapBeyond) {
  SmallBuffer<uint8_t, 16> b;
  EXPECT_EQ(b.size(), 0u);
  for (const std::size_t n : {0u, 1u, 16u}) {
    ASSERT_TRUE(b.Resize(n));
    EXPECT_EQ(b.size(), n);
    EXPECT_EQ(b.span().size(), n);
    EXPECT_TRUE(Inside(b)) << n;
  }
  ASSERT_TRUE(b.Resize(17));
  EXPECT_EQ(b.size(), 17u);
  EXPECT_FALSE(Inside(b));
  // Every element of the room can be written and read back.
  for (std::size_t i = 0; i < b.size(); ++i) b.data()[i] = static_cast<uint8_t>(i);
  for (std::size_t i = 0; i < b.size(); ++i) EXPECT_EQ(b.span()[i], i);
}

TEST(SmallBuffer, KeepsItsHeapBlockForEverySizeUpToIt) {
  SmallBuffer<uint32_t, 4> b;
  ASSERT_TRUE(b.Resize(100));
  const uint32_t* block = b.data();
  ASSERT_TRUE(b.Resize(2));
  EXPECT_TRUE(Inside(b));  // a small size goes back inside
  for (const std::size_t n : {5u, 100u, 50u}) {
    ASSERT_TRUE(b.Resize(n));
    EXPECT_EQ(b.data(), block) << n;
  }
  ASSERT_TRUE(b.Resize(101));
  EXPECT_EQ(b.size(), 101u);
  EXPECT_FALSE(Inside(b));
}

}  // namespace
}  // namespace base
