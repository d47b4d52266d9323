#include "internal/scan/scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/testing/cut_source.h"

namespace scan {
namespace {

using testing_util::CutSource;

constexpr base::ErrorRep kBrokenRep{"read: broken"};
constinit const base::Error kBroken{kBrokenRep};

// A faulty source: claims one byte more than the room it was offered.
class Overclaiming final : public Source {
 public:
  ReadResult Read(std::span<uint8_t> buf) override {
    return {.n = buf.size() + 1, .eof = false, .err = {}};
  }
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
  using Options = CutSource::Options;
  struct Case {
    const char* name;
    std::string stream;
    std::vector<std::size_t> cuts;
    Options options;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"one read", "a\nbc\n", {}, {}, {"a", "bc"}},
      {"pieces", "ab\nc\n", {1, 3, 1}, {}, {"ab", "c"}},
      {"final token at end of input", "a\nbc", {}, {}, {"a", "bc"}},
      {"end of input with the last bytes",
       "a\nbc",
       {},
       {.cycle = false, .end = {}, .end_with_last_bytes = true},
       {"a", "bc"}},
      {"nothing", "", {}, {}, {}},
      {"read error after bytes",
       "a\nb",
       {},
       {.cycle = false, .end = kBroken, .end_with_last_bytes = false},
       {"a", "b", "err=read: broken"}},
      {"read error with no bytes left",
       "a\n",
       {},
       {.cycle = false, .end = kBroken, .end_with_last_bytes = false},
       {"a", "err=read: broken"}},
      {"100 empty reads are tolerated", "", std::vector<std::size_t>(100, 0), {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CutSource src(c.stream, c.cuts, c.options);
    Scanner s(src, Lines, 64);
    EXPECT_EQ(ScanAll(s), c.want);
  }
}

TEST(Scanner, TooManyEmptyReads) {
  std::vector<std::size_t> cuts(101, 0);
  cuts.push_back(5);
  CutSource src("late\n", cuts);
  Scanner s(src, Lines, 64);
  EXPECT_FALSE(s.Scan());
  EXPECT_EQ(s.Err(), ErrNoProgress);
  EXPECT_EQ(src.Asked().size(), 101u);
}

TEST(Scanner, SplitterCalledOnlyWithBytesOrAtEnd) {
  calls.clear();
  CutSource src("abc", {2, 1});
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
  EXPECT_EQ(src.Asked().size(), 3u);
}

TEST(Scanner, EndOfInputWithNothingHeldStillAsksTheSplitter) {
  calls.clear();
  CutSource src("");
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
    // Never short of bytes: the stream outlasts the largest buffer.
    CutSource src(std::string(c.max, 'x'));
    Scanner s(src, NeverEnough, c.max);
    EXPECT_EQ(s.BufferSize(), 0u);
    EXPECT_FALSE(s.Scan());
    EXPECT_EQ(s.Err(), ErrTooLong);
    EXPECT_TRUE(s.Err().Message().ends_with("token too long"));
    EXPECT_EQ(src.Asked(), c.asked);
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
  CutSource src(input, {7}, {.cycle = true, .end = {}, .end_with_last_bytes = false});
  Scanner s(src, Lines, 16);
  std::vector<std::string> got = ScanAll(s);
  ASSERT_EQ(got.size(), 20u);
  EXPECT_EQ(got.front(), "line 1000");
  EXPECT_EQ(got.back(), "line 1019");
}

TEST(Scanner, Faults) {
  struct Case {
    const char* name;
    std::string stream;
    SplitFunc split;
    base::Error want;
  };
  const Case cases[] = {
      {"splitter error", "ab!c", FailOnBang, kBadInput},
      {"advance beyond the data", "abc", OverAdvance, ErrAdvanceTooFar},
      {"empty tokens at the end for ever", "", EmptyForever, ErrNoProgress},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CutSource src(c.stream);
    Scanner s(src, c.split, 64);
    while (s.Scan()) {
    }
    EXPECT_EQ(s.Err(), c.want);
  }
}

TEST(Scanner, SourceClaimingMoreThanItWasAskedIsAFault) {
  Overclaiming src;
  Scanner s(src, NeverEnough, 64);
  EXPECT_FALSE(s.Scan());
  EXPECT_EQ(s.Err(), ErrBadReadCount);
}

}  // namespace
}  // namespace scan
