#include "internal/scan/scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace scan {
namespace {

// One scripted read: bytes (possibly none), then end of input or an error.
struct Step {
  Step(std::string b = {}, bool e = false, base::Error er = {})
      : bytes(std::move(b)), eof(e), err(er) {}
  std::string bytes;
  bool eof;
  base::Error err;
};

constexpr base::ErrorRep kBrokenRep{"read: broken"};
constinit const base::Error kBroken{kBrokenRep};

// A source that plays its steps; when they run out it reports end of input.
// With `endless`, every read fills the whole buffer with 'x'.
class FakeSource final : public Source {
 public:
  explicit FakeSource(std::vector<Step> steps, bool endless = false)
      : steps_(steps.begin(), steps.end()), endless_(endless) {}

  ReadResult Read(std::span<uint8_t> buf) override {
    asked.push_back(buf.size());
    if (endless_) {
      std::fill(buf.begin(), buf.end(), 'x');
      return {.n = buf.size(), .eof = false, .err = {}};
    }
    if (steps_.empty()) return {.n = 0, .eof = true, .err = {}};
    Step s = steps_.front();
    steps_.pop_front();
    // A test may script more bytes than fit, to play a faulty source.
    std::memcpy(buf.data(), s.bytes.data(), std::min(s.bytes.size(), buf.size()));
    return {.n = s.bytes.size(), .eof = s.eof, .err = s.err};
  }

  std::vector<std::size_t> asked;  // the buffer size of each read

 private:
  std::deque<Step> steps_;
  bool endless_;
};

// Records every splitter call for the tests below.
struct Call {
  std::string data;
  bool at_eof;
};
std::vector<Call> calls;

// Lines ended by '\n'; at the end a last unterminated line is the final token.
SplitResult Lines(std::span<const uint8_t> data, bool at_eof) {
  calls.push_back({std::string(data.begin(), data.end()), at_eof});
  auto nl = std::find(data.begin(), data.end(), '\n');
  if (nl != data.end()) {
    auto n = static_cast<std::size_t>(nl - data.begin());
    return {.advance = n + 1, .has_token = true, .token = data.first(n), .final = false, .err = {}};
  }
  if (at_eof && !data.empty()) {
    return {.advance = data.size(), .has_token = true, .token = data, .final = true, .err = {}};
  }
  return {};
}

SplitResult NeverEnough(std::span<const uint8_t> data, bool at_eof) {
  calls.push_back({std::string(data.begin(), data.end()), at_eof});
  return {};
}

constexpr base::ErrorRep kBadInputRep{"bad input"};
constinit const base::Error kBadInput{kBadInputRep};
SplitResult FailOnBang(std::span<const uint8_t> data, bool /*at_eof*/) {
  if (std::find(data.begin(), data.end(), '!') != data.end()) {
    return {.advance = 0, .has_token = false, .token = {}, .final = false, .err = kBadInput};
  }
  return {};
}

SplitResult OverAdvance(std::span<const uint8_t> data, bool /*at_eof*/) {
  return {.advance = data.size() + 1, .has_token = false, .token = {}, .final = false, .err = {}};
}

// An empty, non-final token on every call, never consuming anything.
SplitResult EmptyForever(std::span<const uint8_t> /*data*/, bool /*at_eof*/) {
  return {.advance = 0, .has_token = true, .token = {}, .final = false, .err = {}};
}

std::string Str(std::span<const uint8_t> t) { return std::string(t.begin(), t.end()); }

// Scans to the end; the tokens, then "err=<text>" when the reader stopped on an error.
std::vector<std::string> ScanAll(Scanner& s) {
  std::vector<std::string> out;
  while (s.Scan()) out.push_back(Str(s.Token()));
  if (s.Err()) out.push_back("err=" + std::string(s.Err().Message()));
  return out;
}

TEST(Scanner, Tokens) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"one read", {{"a\nbc\n"}}, {"a", "bc"}},
      {"pieces", {{"a"}, {"b\nc"}, {"\n"}}, {"ab", "c"}},
      {"final token at end of input", {{"a\nbc"}}, {"a", "bc"}},
      {"end of input with the last bytes", {{"a\nbc", true}}, {"a", "bc"}},
      {"nothing", {}, {}},
      {"read error after bytes", {{"a\nb"}, {"", false, kBroken}}, {"a", "b", "err=read: broken"}},
      {"read error with no bytes left", {{"a\n"}, {"", false, kBroken}}, {"a", "err=read: broken"}},
      {"100 empty reads are tolerated", std::vector<Step>(100, Step{}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSource src(c.steps);
    Scanner s(src, Lines, 64);
    EXPECT_EQ(ScanAll(s), c.want);
  }
}

TEST(Scanner, TooManyEmptyReads) {
  std::vector<Step> steps(101, Step{});
  steps.push_back({"late\n"});
  FakeSource src(steps);
  Scanner s(src, Lines, 64);
  EXPECT_FALSE(s.Scan());
  EXPECT_EQ(s.Err(), ErrNoProgress);
  EXPECT_EQ(src.asked.size(), 101u);
}

TEST(Scanner, SplitterCalledOnlyWithBytesOrAtEnd) {
  calls.clear();
  FakeSource src({{"ab"}, {"c"}});
  Scanner s(src, NeverEnough, 64);
  EXPECT_FALSE(s.Scan());
  EXPECT_FALSE(s.Err());
  // Not before the first read; once per read; once more with the flag set.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].data, "ab");
  EXPECT_FALSE(calls[0].at_eof);
  EXPECT_EQ(calls[1].data, "abc");
  EXPECT_FALSE(calls[1].at_eof);
  EXPECT_EQ(calls[2].data, "abc");
  EXPECT_TRUE(calls[2].at_eof);
  // Stopped for good: no more reads or splitter calls.
  EXPECT_FALSE(s.Scan());
  EXPECT_EQ(calls.size(), 3u);
  EXPECT_EQ(src.asked.size(), 3u);
}

TEST(Scanner, EndOfInputWithNothingHeldStillAsksTheSplitter) {
  calls.clear();
  FakeSource src({});
  Scanner s(src, NeverEnough, 64);
  EXPECT_FALSE(s.Scan());
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].data, "");
  EXPECT_TRUE(calls[0].at_eof);
}

TEST(Scanner, BufferGrowth) {
  struct Case {
    const char* name;
    std::size_t max;
    std::vector<std::size_t> asked;  // free space offered to each read
    std::size_t final_size;
  };
  const Case cases[] = {
      {"the command's maximum", 65536, {4096, 4096, 8192, 16384, 32768}, 65536},
      {"maximum not a power of two", 10000, {4096, 4096, 1808}, 10000},
      {"maximum below the start size", 100, {100}, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    FakeSource src({}, /*endless=*/true);
    Scanner s(src, NeverEnough, c.max);
    EXPECT_EQ(s.BufferSize(), 0u);
    EXPECT_FALSE(s.Scan());
    EXPECT_EQ(s.Err(), ErrTooLong);
    EXPECT_TRUE(s.Err().Message().ends_with("token too long"));
    EXPECT_EQ(src.asked, c.asked);
    EXPECT_EQ(s.BufferSize(), c.final_size);
    // The splitter saw the full buffer before the reader gave up.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().data.size(), c.max);
  }
}

TEST(Scanner, ConsumedBytesMakeRoomBeforeGrowing) {
  // 10-byte lines through a 16-byte maximum: the buffer never has to hold more
  // than one line, so the reader must move the rest to the front, not fail.
  std::string input;
  for (int i = 0; i < 20; ++i) input += "line " + std::to_string(1000 + i) + "\n";
  std::vector<Step> steps;
  for (std::size_t i = 0; i < input.size(); i += 7) steps.push_back({input.substr(i, 7)});
  FakeSource src(steps);
  Scanner s(src, Lines, 16);
  std::vector<std::string> got = ScanAll(s);
  ASSERT_EQ(got.size(), 20u);
  EXPECT_EQ(got.front(), "line 1000");
  EXPECT_EQ(got.back(), "line 1019");
}

TEST(Scanner, Faults) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    SplitFunc split;
    base::Error want;
  };
  const Case cases[] = {
      {"splitter error", {{"ab!c"}}, FailOnBang, kBadInput},
      {"advance beyond the data", {{"abc"}}, OverAdvance, ErrAdvanceTooFar},
      {"source claims more than it was asked",
       {{std::string(65, 'x')}},
       NeverEnough,
       ErrBadReadCount},
      {"empty tokens at the end for ever", {{"", true}}, EmptyForever, ErrNoProgress},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSource src(c.steps);
    Scanner s(src, c.split, 64);
    while (s.Scan()) {
    }
    EXPECT_EQ(s.Err(), c.want);
  }
}

}  // namespace
}  // namespace scan
