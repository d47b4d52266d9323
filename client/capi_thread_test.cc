// Many threads, many exchanges each, one daemon: every exchange gets the answer
// for its own address. Run under ThreadSanitizer by the tsan preset, where a
// data race inside the library fails the test.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "client/capi_testing.h"
#include "internal/testing/stub_daemon.h"

namespace {

using capi_testing::Form;
using capi_testing::IpRequest;
using capi_testing::NewExchange;
using capi_testing::NewRequest;
using capi_testing::Str;
using testing_util::StubDaemon;
using testing_util::StubScript;

constexpr int kThreads = 8;
constexpr int kPerThread = 200;
constexpr int32_t kSharedAction = 77;

std::string Address(int t, int i) {
  return "10." + std::to_string(t) + "." + std::to_string(i) + ".1";
}
int32_t ActionOf(int t, int i) { return 1000 + t * kPerThread + i; }

TEST(CApiThreads, EachExchangeGetsItsOwnAnswer) {
  StubScript s;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) s.verdicts.actions[Address(t, i)] = ActionOf(t, i);
  }
  s.verdicts.actions["7.7.7.7"] = kSharedAction;
  auto stub = StubDaemon::StartInTempDir(s);
  const std::string path = stub->path();

  // Read by every thread at once: a request that nobody changes, and an
  // answered exchange whose getters are the only calls made on it.
  const auto shared_req = IpRequest("7.7.7.7");
  const auto shared_answer = NewExchange();
  ASSERT_EQ(chk_exchange_run(shared_answer.get(), path.data(), path.size(), shared_req.get(), 5000),
            CHK_ANSWERED);

  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto x = NewExchange();
      auto req = NewRequest();
      for (int i = 0; i < kPerThread; ++i) {
        const std::string ip = Address(t, i);
        const bool shared = i % 10 == 9;
        if (!shared) chk_request_set_ip(req.get(), ip.data(), ip.size());
        const Form form = i % 2 == 0 ? Form::kBlocking : Form::kNonBlocking;
        const int rc =
            capi_testing::Run(form, x.get(), path, shared ? shared_req.get() : req.get(), 10000);
        const chk_response* r = chk_exchange_response(x.get());
        const int32_t want = shared ? kSharedAction : ActionOf(t, i);
        if (rc != CHK_ANSWERED || chk_response_action(r) != want ||
            Str(chk_response_ip(r)) != (shared ? "7.7.7.7" : ip)) {
          ++wrong;
          ADD_FAILURE() << ip << ": outcome " << rc << " " << Str(chk_exchange_error(x.get()));
        }
        const chk_response* a = chk_exchange_response(shared_answer.get());
        if (chk_response_action(a) != kSharedAction || Str(chk_response_ip(a)) != "7.7.7.7") {
          ++wrong;
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
