#include "internal/frame/frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "internal/scan/scan.h"
#include "internal/testing/cut_source.h"
#include "internal/testing/hex.h"

namespace frame {
namespace {

using testing_util::CutSource;
using testing_util::FromHex;
using testing_util::ToHex;

TEST(ScanMsg, GivesThePayloadOnlyOnceItsWholeFrameIsHeld) {
  struct Case {
    const char* name;
    std::string hex;
    bool has_token;
    std::size_t advance;
    std::string token;  // hex
  };
  const Case cases[] = {
      {"nothing", "", false, 0, ""},
      {"one byte", "00", false, 0, ""},
      {"two bytes announcing an empty payload", "00 00", false, 0, ""},
      {"empty payload and one more byte", "00 00 ff", true, 2, ""},
      {"short payload", "00 02 aa", false, 0, ""},
      {"whole payload", "00 02 aa bb", true, 4, "aa bb"},
      {"whole payload and more", "00 02 aa bb cc dd", true, 4, "aa bb"},
      {"two frames: only the first", "00 01 aa 00 01 bb", true, 3, "aa"},
  };
  for (const Case& c : cases) {
    for (bool at_eof : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (at_eof ? " at end of input" : ""));
      std::vector<uint8_t> data = FromHex(c.hex);
      scan::SplitResult r = ScanMsg(data, at_eof);
      EXPECT_EQ(r.has_token, c.has_token);
      EXPECT_EQ(r.advance, c.advance);
      EXPECT_FALSE(r.err);
      if (r.has_token) {
        EXPECT_TRUE(r.final);
        EXPECT_EQ(ToHex(r.token), c.token);
        // A view of the payload, not a copy.
        EXPECT_EQ(r.token.data(), data.data() + 2);
      }
    }
  }
}

TEST(ScanMsg, LengthHighByteFirst) {
  // 01 2C announces 300 bytes: 299 are not enough, 300 are.
  std::vector<uint8_t> data = FromHex("01 2c");
  data.resize(2 + 299, 0x55);
  EXPECT_FALSE(ScanMsg(data, false).has_token);
  data.push_back(0x55);
  scan::SplitResult r = ScanMsg(data, false);
  ASSERT_TRUE(r.has_token);
  EXPECT_EQ(r.token.size(), 300u);
  EXPECT_EQ(r.advance, 302u);
}

TEST(PutFrameLength, HighByteFirst) {
  struct Case {
    std::size_t n;
    std::string hex;
  };
  const Case cases[] = {{0, "00 00"}, {21, "00 15"}, {300, "01 2c"}, {65535, "ff ff"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    uint8_t out[2] = {0xAA, 0xAA};
    PutFrameLength(out, c.n);
    EXPECT_EQ(ToHex(out), c.hex);
    EXPECT_EQ(FrameLength(out[0], out[1]), c.n);
  }
}

TEST(CheckFrameSize, Limit) {
  EXPECT_FALSE(CheckFrameSize("request", 0));
  EXPECT_FALSE(CheckFrameSize("request", 65535));
  EXPECT_EQ(CheckFrameSize("request", 65536).Message(),
            "request of 65536 bytes exceeds the 65535-byte frame limit");
  EXPECT_EQ(CheckFrameSize("request", UINT64_MAX).Message(),
            "request of 18446744073709551615 bytes exceeds the 65535-byte frame limit");
}

// The answer for 1.2.3.4: ip 1.2.3.4, status OK, action DENY.
constexpr char kDenyFrame[] = "00 13 0a 07 31 2e 32 2e 33 2e 34 10 00 18 02 22 00 32 00 42 00";

TEST(ScanMsgWithScanner, SamePayloadHoweverTheStreamIsCut) {
  const std::vector<uint8_t> frame = FromHex(kDenyFrame);
  const std::string want = ToHex(std::span(frame).subspan(2));
  // Every single cut point, then one byte at a time.
  std::vector<std::vector<std::size_t>> cut_sets;
  for (std::size_t i = 1; i < frame.size(); ++i) cut_sets.push_back({i});
  cut_sets.push_back(std::vector<std::size_t>(frame.size(), 1));
  for (const auto& cuts : cut_sets) {
    SCOPED_TRACE(cuts.size() == 1 ? "cut at " + std::to_string(cuts[0]) : "1-byte pieces");
    CutSource src(frame, cuts);
    scan::Scanner s(src, ScanMsg, kMaxAnswerSize);
    ASSERT_TRUE(s.Scan());
    EXPECT_EQ(ToHex(s.Token()), want);
    EXPECT_FALSE(s.Scan());  // at most one frame
  }
}

TEST(ScanMsgWithScanner, Outcomes) {
  auto big = [](std::size_t payload, uint8_t hi, uint8_t lo) {
    std::vector<uint8_t> v = {hi, lo};
    v.resize(2 + payload, 0x42);
    return v;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> stream;
    bool token;
    std::size_t token_size;
    base::Error err;
  };
  const Case cases[] = {
      {"nothing", {}, false, 0, {}},
      {"00 00 then end", FromHex("00 00"), false, 0, {}},
      {"00 00 then a byte", FromHex("00 00 ff"), true, 0, {}},
      {"cut-off frame", FromHex("00 05 01 02"), false, 0, {}},
      {"65536-byte frame fits", big(65534, 0xFF, 0xFE), true, 65534, {}},
      {"65535-byte payload never fits", big(65535, 0xFF, 0xFF), false, 0, scan::ErrTooLong},
      {"65535 announced, little sent", big(10, 0xFF, 0xFF), false, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CutSource src(c.stream);
    scan::Scanner s(src, ScanMsg, kMaxAnswerSize);
    EXPECT_EQ(s.Scan(), c.token);
    if (c.token) {
      EXPECT_EQ(s.Token().size(), c.token_size);
    } else {
      EXPECT_EQ(s.Err(), c.err);
    }
    EXPECT_LE(s.BufferSize(), kMaxAnswerSize);
  }
}

TEST(ScanMsgWithScanner, OneReadForASmallAnswer) {
  CutSource src(FromHex(kDenyFrame));
  scan::Scanner s(src, ScanMsg, kMaxAnswerSize);
  ASSERT_TRUE(s.Scan());
  EXPECT_EQ(src.Asked().size(), 1u);
}

}  // namespace
}  // namespace frame
