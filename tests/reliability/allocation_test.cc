// Allocation failure at every allocation of a whole run: the command, run
// in-process (chk::RunWithOptions), ends with status 125 and a report that says
// "out of memory", never by a signal or an exception that escapes, whichever
// allocation fails, once or from there on.
//
// Method: this program replaces the global operator new; while the calling
// thread has injection on, its allocations are counted and the chosen one (and,
// in the persistent mode, every later one) fails: std::bad_alloc, or nullptr
// from the nothrow forms. The stub daemon's threads are not affected. (Nothing
// here asks for over-aligned blocks.)
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "cmd/chk/check.h"
#include "internal/testing/stub_daemon.h"
#include "tests/reliability/proc.h"
#include "tests/reliability/report.h"

namespace {

thread_local bool t_injecting = false;
thread_local std::size_t t_count = 0;    // allocations so far
thread_local std::size_t t_fail_at = 0;  // 1-based; 0: none
thread_local bool t_fail_after = false;  // every allocation from t_fail_at on fails

// An allocation of `n` bytes, or nullptr when this is one that is to fail.
void* TryAllocate(std::size_t n) noexcept {
  if (t_injecting) {
    ++t_count;
    if (t_fail_at != 0 && (t_count == t_fail_at || (t_fail_after && t_count > t_fail_at))) {
      return nullptr;
    }
  }
  return std::malloc(n == 0 ? 1 : n);
}

void* Allocate(std::size_t n) {
  void* p = TryAllocate(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return TryAllocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return TryAllocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace reliability {
namespace {

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
  std::size_t allocations = 0;
};

// One run with the `fail_at`th allocation failing (0: none).
RunResult RunFailing(const std::vector<std::string>& args, std::size_t fail_at, bool after) {
  std::vector<const char*> argv{"chk"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  const int out = ::memfd_create("out", MFD_CLOEXEC);
  const int err = ::memfd_create("err", MFD_CLOEXEC);
  RunResult r;
  t_count = 0;
  t_fail_at = fail_at;
  t_fail_after = after;
  t_injecting = true;
  r.status = chk::RunWithOptions(argv, out, err,
                                 {.timeout = client::kDefaultTimeout, .close_connection = true});
  t_injecting = false;
  r.allocations = t_count;
  r.out = ReadAll(out);
  r.err = ReadAll(err);
  ::close(out);
  ::close(err);
  return r;
}

TEST(AllocationTest, EveryAllocationThatFailsGivesAReport) {
  testing_util::StubScript script;
  script.verdicts.default_action = 9;  // COUNTRY_BLACK_DENY: a line longer than a short string
  auto stub = testing_util::StubDaemon::StartInTempDir(script);
  const std::string path = stub->path();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;  // without failures
    std::string out;
  };
  const Case cases[] = {
      {"an answer", {"-s", path, "192.0.2.1"}, 9, "COUNTRY_BLACK_DENY\n"},
      {"a failure report", {"-s", path + ".missing", "192.0.2.1"}, 125, ""},
      {"no address", {"-s", path}, 125, ""},
      {"an option error", {"-x", "192.0.2.1"}, 2, ""},
      {"many arguments",
       {"-s", "/a", "-s", "/b", "-s", "/c", "-s", "/d", "-s", path, "1"},
       9,
       "COUNTRY_BLACK_DENY\n"},
  };
  std::map<std::string, int> seen;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const RunResult clean = RunFailing(tc.args, 0, false);
    ASSERT_EQ(clean.status, tc.status) << clean.err;
    ASSERT_EQ(clean.out, tc.out);
    ASSERT_GT(clean.allocations, 0u);
    for (bool after : {false, true}) {
      for (std::size_t n = 1; n <= clean.allocations; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + (after ? " and all after it" : ""));
        const RunResult r = RunFailing(tc.args, n, after);
        EXPECT_EQ(r.status, 125);
        EXPECT_EQ(r.out, "");
        // The option parser may have written its error line before the failure.
        const std::size_t at = r.err.find("out of memory");
        ASSERT_NE(at, std::string::npos) << r.err;
        const std::string tail = r.err.substr(r.err.rfind('\n', at) + 1);
        const auto msg = FailureMessage(tail);
        if (msg) {
          ++seen[*msg];
        } else {
          EXPECT_EQ(tail, "out of memory\nERROR\n");
          ++seen["(fixed) " + tail.substr(0, tail.find('\n'))];
        }
      }
    }
  }
  for (const auto& [text, n] : seen) std::printf("allocation: %d runs give: %s\n", n, text.c_str());
  EXPECT_TRUE(seen.count("Can't parse arguments: out of memory"));
  EXPECT_TRUE(seen.count("Can't write verdict: out of memory"));
  EXPECT_TRUE(seen.count("(fixed) out of memory"));
}

}  // namespace
}  // namespace reliability
