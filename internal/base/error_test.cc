#include "internal/base/error.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <utility>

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

// Out of descriptors, errors are still made, copied and let go: that is when a
// dial reports one. Run in a fresh process (the thread-safe death test style
// re-executes the binary), so that nothing done before in this one has made the
// same kinds of objects.
TEST(Error, MadeAndCopiedWithNoDescriptorLeft) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        rlimit limit{};
        if (lowest < 0 || ::close(lowest) != 0 || ::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
          _exit(2);
        }
        limit.rlim_cur = static_cast<rlim_t>(lowest);  // every number from `lowest` on refused
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(2);
        Error made = Error::New("socket: too many open files");
        Error copy = made;
        Error assigned = Error::New("other");
        assigned = copy;
        Error moved = std::move(made);
        made = kFixedErr;
        const bool ok = copy == assigned && moved == copy && !(made == copy) &&
                        moved.Message() == "socket: too many open files";
        _exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace base
