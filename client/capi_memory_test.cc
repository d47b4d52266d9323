// What an exchange object keeps between exchanges, counted at operator new
// and delete (malloc_usable_size of each block): this program's own, since the
// count is the whole process's.
#include <chk/client.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>

#include "internal/testing/live_bytes.h"
#include "internal/testing/stub_daemon.h"

namespace {

// chk_client(3): the request frame and the answer buffer (64 KiB each), and
// at most 128 KiB kept for the next answer beyond the answer held.
constexpr long long kBound = (64 << 10) + (64 << 10) + (128 << 10);

// A frame of tiny header entries decodes to far more than it is long; once the
// next exchange has its own answer, none of that may stay.
TEST(ExchangeMemory, ACrowdOfTinyHeaderEntriesIsGivenBackByTheNextExchange) {
  struct Case {
    const char* name;
    int entries;
    const char* text;
  };
  const Case cases[] = {
      {"one-byte names and values", 8000, "a"},
      {"empty entries", 10000, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_util::StubScript crowd;
    for (int i = 0; i < c.entries; ++i) crowd.reply.Header.push_back({c.text, c.text});
    auto big = testing_util::StubDaemon::StartInTempDir(crowd);
    auto small = testing_util::StubDaemon::StartInTempDir(testing_util::StubScript{});
    chk_request* r = chk_request_new();
    ASSERT_EQ(chk_request_set_ip(r, "192.0.2.1", 9), CHK_OK);
    chk_exchange* x = chk_exchange_new();
    const long long before = testing_util::LiveBytes();

    ASSERT_EQ(chk_exchange_run(x, big->path().data(), big->path().size(), r, 10'000), CHK_ANSWERED);
    ASSERT_EQ(chk_response_header_count(chk_exchange_response(x)),
              static_cast<std::size_t>(c.entries));
    ASSERT_EQ(chk_exchange_run(x, small->path().data(), small->path().size(), r, 10'000),
              CHK_ANSWERED);
    EXPECT_LT(testing_util::LiveBytes() - before, kBound) << "kept after the next answer";

    chk_exchange_free(x);
    chk_request_free(r);
  }
}

}  // namespace
