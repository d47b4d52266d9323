/*
 * Checks that errors compare by identity, not text, and that copies share both.
 */
#include "internal/base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

constexpr ErrorRep kFixed{"proto: integer overflow"};
constinit const Error kFixedErr{kFixed};

TEST(Error, NoneIsFalse) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Message(), "");
  EXPECT_EQ(none, Error());
}

TEST(Error, IdentityNotText) {
  // The same text as kFixed on purpose, so only the ErrorRep address can tell them apart.
  Error fresh = Error::New("proto: integer overflow");
  EXPECT_TRUE(fresh);
  EXPECT_EQ(fresh.Message(), kFixedErr.Message());
  EXPECT_NE(fresh, kFixedErr);
  EXPECT_NE(fresh, Error::New("proto: integer overflow"));
}

TEST(Error, CopiesKeepIdentityAndText) {
  Error copy = kFixedErr;
  EXPECT_EQ(copy, kFixedErr);
  Error fresh = Error::New("x");
  Error fresh_copy;
  {
    Error tmp = fresh;
    fresh_copy = tmp;
  }
  // Drops the original's share; tmp is gone too, so fresh_copy alone keeps the text alive.
  fresh = Error();
  EXPECT_EQ(fresh_copy.Message(), "x");  // text outlives the original
  EXPECT_EQ(ErrUnexpectedEof.Message(), "unexpected EOF");
}

}  // namespace
}  // namespace base
