// Memory stays bounded: a whole run of the command that takes the largest answer
// holds no more than the 64 KiB answer buffer plus the decoded message, and a
// Response of many tiny header entries decodes with work proportional to its
// size.
//
// Method: this program replaces the global operator new and delete with ones
// that put a small header before each block, so that a free knows the block's
// size; while a thread has counting on, its allocations add to a running total
// of live bytes whose peak is kept, and their count and bytes are summed. The
// command runs in-process (chk::RunWithOptions) on the counting thread; the
// stub daemon's threads do not count. No time is measured.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "cmd/chk/check.h"
#include "internal/msg/message.pb.h"
#include "internal/testing/stub_daemon.h"
#include "tests/reliability/proc.h"

namespace {

struct Counts {
  std::size_t live = 0;
  std::size_t peak = 0;
  std::size_t bytes = 0;  // all bytes allocated
  std::size_t allocations = 0;
};

thread_local bool t_counting = false;
Counts g_counts;  // written only by the counting thread

constexpr std::size_t kHeader = 16;  // keeps the blocks aligned for max_align_t
constexpr uint64_t kCounted = 0xC0C0'AB1E'C0C0'AB1Eull;
constexpr uint64_t kPlain = 0x9A9A'0000'9A9A'0000ull;

void* Allocate(std::size_t n, std::size_t align) {
  const std::size_t head = align > kHeader ? align : kHeader;
  void* raw = align > kHeader ? std::aligned_alloc(align, (n + head + align - 1) / align * align)
                              : std::malloc(n + head);
  if (raw == nullptr) std::abort();
  auto* user = static_cast<unsigned char*>(raw) + head;
  auto* h = reinterpret_cast<uint64_t*>(user - kHeader);
  h[1] = n;
  if (t_counting) {
    h[0] = kCounted;
    g_counts.live += n;
    if (g_counts.live > g_counts.peak) g_counts.peak = g_counts.live;
    g_counts.bytes += n;
    ++g_counts.allocations;
  } else {
    h[0] = kPlain;
  }
  return user;
}

void Release(void* p, std::size_t align) {
  if (p == nullptr) return;
  auto* user = static_cast<unsigned char*>(p);
  auto* h = reinterpret_cast<uint64_t*>(user - kHeader);
  // A counted block freed on another thread or after counting stopped is left
  // in `live`: that can only raise the peak, never hide a block.
  if (h[0] == kCounted && t_counting) g_counts.live -= static_cast<std::size_t>(h[1]);
  const std::size_t head = align > kHeader ? align : kHeader;
  std::free(user - head);
}

// Counts the allocations of the calling thread while it lives.
class Counting {
 public:
  Counting() {
    g_counts = {};
    t_counting = true;
  }
  ~Counting() { t_counting = false; }
  const Counts& counts() const { return g_counts; }
};

}  // namespace

void* operator new(std::size_t n) { return Allocate(n, 0); }
void* operator new[](std::size_t n) { return Allocate(n, 0); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) {
  return Allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return Allocate(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { Release(p, 0); }
void operator delete[](void* p) noexcept { Release(p, 0); }
void operator delete(void* p, std::size_t) noexcept { Release(p, 0); }
void operator delete[](void* p, std::size_t) noexcept { Release(p, 0); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p, 0); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p, 0); }
void operator delete(void* p, std::align_val_t a) noexcept {
  Release(p, static_cast<std::size_t>(a));
}
void operator delete[](void* p, std::align_val_t a) noexcept {
  Release(p, static_cast<std::size_t>(a));
}
void operator delete(void* p, std::size_t, std::align_val_t a) noexcept {
  Release(p, static_cast<std::size_t>(a));
}
void operator delete[](void* p, std::size_t, std::align_val_t a) noexcept {
  Release(p, static_cast<std::size_t>(a));
}

namespace reliability {
namespace {

constexpr std::size_t kAnswerBuffer = 65536;
constexpr std::size_t kLargestPayload = 65534;
// What the run needs besides the buffer and the message: the options, the
// request frame, the connection's peer name, the output line.
constexpr std::size_t kSmallChange = 4096;

void PutVarint(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

void PutText(std::vector<uint8_t>& out, uint8_t tag, std::size_t size, char fill) {
  out.push_back(tag);
  PutVarint(out, size);
  out.insert(out.end(), size, static_cast<uint8_t>(fill));
}

// `ip` "a", `status` OK, `action` DENY.
std::vector<uint8_t> Required() { return {0x0A, 0x01, 'a', 0x10, 0x00, 0x18, 0x02}; }

// Fills `out` to exactly `size` bytes with one text field 4 (splashscreen).
void FillWithText(std::vector<uint8_t>& out, std::size_t size) {
  const std::size_t left = size - out.size();
  // The tag, a length varint of 3 bytes (the texts here are 16 KiB and more).
  ASSERT_GT(left, 4u + 16384u);
  PutText(out, 0x22, left - 4, 'S');
  ASSERT_EQ(out.size(), size);
}

struct Shape {
  const char* name;
  std::vector<uint8_t> payload;
};

std::vector<Shape> LargestAnswers() {
  std::vector<Shape> shapes;
  {
    std::vector<uint8_t> p = Required();
    FillWithText(p, kLargestPayload);
    shapes.push_back({"one long text", p});
  }
  {
    // Header entries of one byte of name ("3a 03 0a 01 6e"), then padding.
    std::vector<uint8_t> p = Required();
    while (p.size() + 5 <= kLargestPayload - 8) p.insert(p.end(), {0x3A, 0x03, 0x0A, 0x01, 'n'});
    PutText(p, 0x42, kLargestPayload - p.size() - 2, 'c');
    EXPECT_EQ(p.size(), kLargestPayload);
    shapes.push_back({"tiny header entries", p});
  }
  {
    // One header entry, then a long text: the header list must not take room
    // for entries that never come beyond the bound that the input gives.
    std::vector<uint8_t> p = Required();
    p.insert(p.end(), {0x3A, 0x03, 0x0A, 0x01, 'n'});
    FillWithText(p, kLargestPayload);
    shapes.push_back({"one header entry, then a long text", p});
  }
  return shapes;
}

std::vector<uint8_t> Frame(const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> f{static_cast<uint8_t>(payload.size() >> 8),
                         static_cast<uint8_t>(payload.size() & 0xFF)};
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

TEST(MemoryTest, LargestAnswerTakesTheBufferPlusTheDecodedMessage) {
  for (const Shape& shape : LargestAnswers()) {
    SCOPED_TRACE(shape.name);
    ASSERT_EQ(shape.payload.size(), kLargestPayload);

    // The decoded message alone: the peak of a decode into a fresh Response.
    std::size_t message_peak = 0;
    std::size_t message_kept = 0;
    {
      msg::Response r;
      Counting c;
      ASSERT_FALSE(r.Unmarshal(shape.payload));
      message_peak = c.counts().peak;
      message_kept = c.counts().live;
    }

    testing_util::StubScript script;
    script.raw = Frame(shape.payload);
    auto stub = testing_util::StubDaemon::StartInTempDir(script);
    const int out = ::memfd_create("out", 0);
    const int err = ::memfd_create("err", 0);
    const std::string path = stub->path();
    const char* argv[] = {"chk", "-s", path.c_str(), "192.0.2.1"};
    int status = -1;
    Counts run;
    {
      Counting c;
      status = chk::RunWithOptions(argv, out, err,
                                   {.timeout = client::kDefaultTimeout, .close_connection = true});
      run = c.counts();
    }
    EXPECT_EQ(status, 2);
    EXPECT_EQ(ReadAll(out), "DENY\n");
    EXPECT_EQ(ReadAll(err), "");
    ::close(out);
    ::close(err);

    std::printf("memory: %s: run peak %zu bytes = buffer %zu + message %zu (kept %zu) + %ld\n",
                shape.name, run.peak, kAnswerBuffer, message_peak, message_kept,
                static_cast<long>(run.peak) - static_cast<long>(kAnswerBuffer + message_peak));
    EXPECT_GE(run.peak, kAnswerBuffer) << "the answer did not need the largest buffer";
    EXPECT_LE(run.peak, kAnswerBuffer + message_peak + kSmallChange);
    // The run frees what it allocated (the connection and the reader end with it).
    EXPECT_EQ(run.live, 0u);
  }
}

// The resident size of the real binary at its exit (stopped there by ptrace, its
// page tables walked through /proc/PID/smaps_rollup), for the largest answer
// and for a small one: a figure for the record, not a check. The kernel's peak
// counter would fold in the memory of the process that started it.
long ResidentAtExitKib(SpawnOptions o, Outcome* outcome) {
  o.traced = true;
  o.env.push_back(NoLeakCheckAtExit());
  Child c(o);
  const pid_t pid = c.pid();
  int st = 0;
  if (::waitpid(pid, &st, 0) != pid || !WIFSTOPPED(st)) return -1;
  if (::ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL) != 0) {
    return -1;
  }
  long kib = -1;
  int deliver = 0;
  for (;;) {
    if (::ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver))) !=
        0) {
      break;
    }
    deliver = 0;
    if (::waitpid(pid, &st, 0) != pid || !WIFSTOPPED(st)) break;
    if ((st >> 8) == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
      for (std::string line; std::getline(f, line);) {
        if (line.rfind("Rss:", 0) == 0) kib = std::strtol(line.c_str() + 4, nullptr, 10);
      }
      ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
      break;
    }
    deliver = WSTOPSIG(st);
  }
  *outcome = c.Wait();
  return kib;
}

TEST(MemoryTest, ResidentSizeOfTheCommandAtExit) {
  auto resident = [](const std::vector<uint8_t>& payload) {
    testing_util::StubScript script;
    script.raw = Frame(payload);
    auto stub = testing_util::StubDaemon::StartInTempDir(script);
    Outcome o;
    const long kib = ResidentAtExitKib(Chk({"-s", stub->path(), "192.0.2.1"}), &o);
    EXPECT_TRUE(o.exited && o.status == 2) << o.Describe();
    EXPECT_EQ(o.out, "DENY\n");
    return kib;
  };
  const long small = resident(Required());
  const long largest = resident(LargestAnswers().front().payload);
  if (small < 0 || largest < 0) GTEST_SKIP() << "cannot trace the command here";
  std::printf(
      "memory: chk resident at exit: %ld KiB for a 7-byte answer, %ld KiB for the "
      "largest (%ld KiB more)\n",
      small, largest, largest - small);
  ::testing::Test::RecordProperty("rss_small_kib", static_cast<int>(small));
  ::testing::Test::RecordProperty("rss_largest_kib", static_cast<int>(largest));
}

// The payload of a Response with `entries` tiny header entries (an empty value
// and a name of `name_size` bytes).
std::vector<uint8_t> Headers(std::size_t entries, std::size_t name_size) {
  std::vector<uint8_t> p = Required();
  for (std::size_t i = 0; i < entries; ++i) {
    p.push_back(0x3A);
    PutVarint(p, 2 + name_size);
    PutText(p, 0x0A, name_size, 'h');
  }
  return p;
}

Counts Decode(const std::vector<uint8_t>& payload, std::size_t want_entries) {
  msg::Response r;
  Counts counts;
  {
    Counting c;
    EXPECT_FALSE(r.Unmarshal(payload));
    counts = c.counts();
  }
  EXPECT_EQ(r.Header.size(), want_entries);
  return counts;
}

// Doubling the entries at most doubles the work, as counted by the number and
// the bytes of the allocations: a list that grew by a fixed step, or a copy of
// the input per entry, would grow with the square.
TEST(MemoryTest, ManyTinyHeaderEntriesDecodeInLinearWork) {
  struct Case {
    const char* name;
    std::size_t name_size;  // 1: kept in the entry; 40: one allocation per name
  };
  for (const Case& tc : {Case{"one-byte names", 1}, Case{"40-byte names", 40}}) {
    SCOPED_TRACE(tc.name);
    const Counts a = Decode(Headers(16000, tc.name_size), 16000);
    const Counts b = Decode(Headers(32000, tc.name_size), 32000);
    std::printf("memory: 16,000 headers with %s: %zu allocations, %zu bytes; 32,000: %zu, %zu\n",
                tc.name, a.allocations, a.bytes, b.allocations, b.bytes);
    const double bytes_ratio = static_cast<double>(b.bytes) / static_cast<double>(a.bytes);
    EXPECT_GE(bytes_ratio, 1.5);
    EXPECT_LE(bytes_ratio, 2.5);
    if (tc.name_size > 20) {
      // One allocation per name, and a few for the list.
      EXPECT_GE(a.allocations, 16000u);
      EXPECT_LE(a.allocations, 16000u + 64u);
      EXPECT_LE(b.allocations, 32000u + 64u);
    } else {
      EXPECT_LE(b.allocations, a.allocations + 16u);
    }
  }
}

}  // namespace
}  // namespace reliability
