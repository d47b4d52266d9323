/*
 * Checks framing at two levels: ScanMsg and the length helpers on bytes in memory, then ReadFrame
 * and WriteFrame on real socket pairs and pipes. Byte strings are mostly written as hex, turned
 * into input by FromHex and compared through ToHex. The scanner tests feed ScanMsg from a
 * CutSource, so that a frame can arrive in chosen pieces. The descriptor tests get their ends from
 * the Frames fixture, which closes whatever a test leaves open, and they pass absolute
 * steady-clock deadlines.
 */
#include "internal/frame/frame.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "internal/frame/scan_msg.h"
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
    // Counts the length field too: for "00 02 aa bb" it is 2 + 2 = 4.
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
    // Both values must give the same result: the end of input neither completes a partial frame
    // nor makes it an error, and "00 00" alone still gives no token.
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
  // 01 2C is 1 * 256 + 44 = 300, so a whole frame is 302 bytes and this makes 301, one short.
  data.resize(2 + 299, 0x55);
  EXPECT_FALSE(ScanMsg(data, false).has_token);
  data.push_back(0x55);
  // Split again after push_back, which may move the vector's storage: a token is a view into it,
  // so an earlier result could dangle.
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
    // Filled with a value other than zero, so that a byte left unwritten shows up even in the "00
    // 00" case.
    uint8_t out[2] = {0xAA, 0xAA};
    PutFrameLength(out, c.n);
    EXPECT_EQ(ToHex(out), c.hex);
    EXPECT_EQ(FrameLength(out[0], out[1]), c.n);
  }
}

TEST(CheckFrameSize, Limit) {
  EXPECT_FALSE(CheckFrameSize("request", 0));
  EXPECT_FALSE(CheckFrameSize("request", 65535));
  // One past the limit, and also the value that becomes 0 if cut to 16 bits, which would then
  // pass.
  EXPECT_EQ(CheckFrameSize("request", 65536).Message(),
            "request of 65536 bytes exceeds the 65535-byte frame limit");
  // The full 64-bit size must reach both the comparison and the message: cut to 16 bits it would
  // be 65535 and be accepted.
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
  // The frame is 21 bytes (2 + 0x13), so i runs from 1 to 20 and both pieces hold at least one
  // byte, including the cut inside the length field.
  for (std::size_t i = 1; i < frame.size(); ++i) cut_sets.push_back({i});
  // Parentheses, not braces: this is 21 elements of value 1, one for each byte of the frame.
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
  // The announced length is given apart from the number of bytes sent, so a case can announce
  // 65535 and send only 10.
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
    // Compared only when no token is expected. A frame cut off by the end of input leaves this
    // empty, just as an empty stream does.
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
    // Holds for failures too: FF FE makes 2 + 65534 = 65536 bytes, exactly the maximum, while FF
    // FF needs 65537 and must fail rather than grow the buffer.
    EXPECT_LE(s.BufferSize(), kMaxAnswerSize);
  }
}

TEST(ScanMsgWithScanner, OneReadForASmallAnswer) {
  CutSource src(FromHex(kDenyFrame));
  scan::Scanner s(src, ScanMsg, kMaxAnswerSize);
  ASSERT_TRUE(s.Scan());
  // Once the whole frame is held, the scanner must hand it over without asking the source for
  // more; on a live connection another read could wait for a peer that has nothing to send.
  EXPECT_EQ(src.Asked().size(), 1u);
}

using std::chrono::milliseconds;
using std::chrono::seconds;

// The two ends of a connection as a daemon holds them: blocking, as accept()
// gives them, or a pipe. r is read, w written.
struct Ends {
  int r = -1;
  int w = -1;
};

// The kinds take different paths: a socket is tried at once and polled only when it has nothing to
// give or no room, while a pipe fails the first call with ENOTSOCK and is then polled before each
// read or write.
enum class Kind { kBlockingSocket, kNonBlockingSocket, kBlockingPipe };

const char* Name(Kind k) {
  switch (k) {
    case Kind::kBlockingSocket:
      return "blocking socket";
    case Kind::kNonBlockingSocket:
      return "non-blocking socket";
    case Kind::kBlockingPipe:
      return "blocking pipe";
  }
  return "?";
}

// A call that ignored its deadline would block for good on a blocking socket;
// 20-second socket timeouts turn that into a late return, which the deadline
// tests catch, rather than a hung test. The sending end's buffer is made small,
// so that one big frame is more than it holds.
constexpr seconds kSafetyNet{20};
// What "on time" allows a loaded machine.
constexpr seconds kLate{10};

// Owns the descriptors: Make records both ends in open_, Close takes one out, and TearDown closes
// the rest, also when an ASSERT has left the test early. Ends holds only the numbers, so copying
// it transfers nothing.
class Frames : public ::testing::Test {
 protected:
  void TearDown() override {
    for (int fd : open_) ::close(fd);
  }
  Ends Make(Kind kind) {
    int fds[2] = {-1, -1};
    if (kind == Kind::kBlockingPipe) {
      // EXPECT rather than ASSERT, because a fatal assertion returns without a value and so cannot
      // be used in a function that returns Ends.
      EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      open_.insert(open_.end(), {fds[0], fds[1]});
      return {fds[0], fds[1]};
    }
    const int nonblock = kind == Kind::kNonBlockingSocket ? SOCK_NONBLOCK : 0;
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | nonblock, 0, fds), 0);
    open_.insert(open_.end(), {fds[0], fds[1]});
    const timeval net{kSafetyNet.count(), 0};
    const int small = 4096;
    for (int fd : fds) {
      EXPECT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &net, sizeof(net)), 0);
      EXPECT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &net, sizeof(net)), 0);
      EXPECT_EQ(::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
    }
    return {fds[0], fds[1]};
  }
  // Closes one end early (the test's peer leaving).
  void Close(int fd) {
    ::close(fd);
    // The number must leave the list, since the system may give it to a later descriptor that
    // TearDown would then close a second time. The descriptor must still be in open_: erasing
    // end() is undefined.
    open_.erase(std::find(open_.begin(), open_.end(), fd));
  }

  std::vector<int> open_;
};

TEST_F(Frames, ReadFrameKeepsItsDeadlineWhenThePeerStalls) {
  struct Case {
    const char* name;
    std::string hex;  // what the peer sends before it stalls
  };
  const Case cases[] = {
      {"silence", ""},
      {"one length byte", "00"},
      {"the length field alone", "00 0a"},
      {"part of the payload", "00 0a 01 02 03"},
  };
  for (Kind kind : {Kind::kBlockingSocket, Kind::kBlockingPipe}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(Name(kind)) + ": " + c.name);
      const Ends e = Make(kind);
      const std::vector<uint8_t> sent = FromHex(c.hex);
      ASSERT_EQ(::write(e.w, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
      // Taken after the peer's bytes are in place, so the 200 ms cover only the wait for the
      // missing ones.
      const auto deadline = Clock::now() + milliseconds(200);
      const ReadFrameResult r = ReadFrame(e.r, deadline);
      const auto ended = Clock::now();
      EXPECT_EQ(r.err.Message(), "read: i/o timeout");
      EXPECT_FALSE(r.eof);
      // With "00 0a 01 02 03" the payload has already been sized to 10 bytes and 3 of them filled;
      // a failed read must not hand over that partial buffer.
      EXPECT_TRUE(r.payload.empty());
      EXPECT_GE(ended, deadline);
      EXPECT_LT(ended - deadline, kLate);
    }
  }
}

TEST_F(Frames, WriteFrameKeepsItsDeadlineWhenThePeerDoesNotRead) {
  // With its length field this is 65537 bytes, one more than a Linux pipe holds by default, so the
  // pipe case stalls on the very last byte.
  const std::vector<uint8_t> payload(kMaxPayloadSize, 0x5A);
  for (Kind kind : {Kind::kBlockingSocket, Kind::kBlockingPipe}) {
    SCOPED_TRACE(Name(kind));
    const Ends e = Make(kind);
    const auto deadline = Clock::now() + milliseconds(200);
    const base::Error err = WriteFrame(e.w, payload, deadline);
    const auto ended = Clock::now();
    EXPECT_EQ(err.Message(), "write: i/o timeout");
    EXPECT_GE(ended, deadline);
    EXPECT_LT(ended - deadline, kLate);
  }
}

TEST_F(Frames, WriteThenReadTheLargestFrameAndTheNextOne) {
  std::vector<uint8_t> big(kMaxPayloadSize);
  // As 7 is odd, the pattern runs through all 256 byte values before it repeats, so most misplaced
  // or repeated pieces change the content.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7);
  const std::vector<uint8_t> small = {1, 2, 3};
  for (Kind kind : {Kind::kBlockingSocket, Kind::kNonBlockingSocket, Kind::kBlockingPipe}) {
    SCOPED_TRACE(Name(kind));
    const Ends e = Make(kind);
    const auto deadline = Clock::now() + kSafetyNet;
    // More than the descriptor holds: the writer must wait for the reader.
    base::Error first, second;
    // Writing needs its own thread, as the big frame cannot finish until this one reads. The
    // results are captured by reference and must not be looked at before join().
    std::thread writer([&] {
      first = WriteFrame(e.w, big, deadline);
      second = WriteFrame(e.w, small, deadline);
    });
    const ReadFrameResult a = ReadFrame(e.r, deadline);
    // Succeeds only if the first read stopped exactly at the end of its frame; one byte too many
    // would spoil this length field.
    const ReadFrameResult b = ReadFrame(e.r, deadline);
    writer.join();
    EXPECT_FALSE(first) << first.Message();
    EXPECT_FALSE(second) << second.Message();
    EXPECT_FALSE(a.err) << a.err.Message();
    EXPECT_TRUE(a.payload == big);
    EXPECT_FALSE(b.err) << b.err.Message();
    EXPECT_EQ(b.payload, small);
    Close(e.w);
    // Both frames have been consumed, so the closed end is met before any length byte: that is eof
    // without an error.
    const ReadFrameResult end = ReadFrame(e.r, deadline);
    EXPECT_TRUE(end.eof);
    EXPECT_FALSE(end.err);
  }
}

TEST_F(Frames, ReadFrameOutcomesOnABlockingSocket) {
  struct Case {
    const char* name;
    std::string hex;  // sent, then the peer closes
    std::size_t max;
    bool eof;
    std::string payload;  // hex
    std::string err;
    std::string left;  // hex: what stays unread
  };
  const Case cases[] = {
      {"closed at once", "", kMaxPayloadSize, true, "", "", ""},
      {"closed in the payload", "00 02 aa", kMaxPayloadSize, true, "", "", ""},
      {"empty payload", "00 00", kMaxPayloadSize, false, "", "", ""},
      {"a frame and more", "00 02 aa bb cc", kMaxPayloadSize, false, "aa bb", "", "cc"},
      {"over the limit", "01 2c 00", 299, false, "",
       "frame of 300 bytes exceeds the 299-byte limit", "00"},
      {"at the limit", "00 01 7f", 1, false, "7f", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Ends e = Make(Kind::kBlockingSocket);
    const std::vector<uint8_t> sent = FromHex(c.hex);
    ASSERT_EQ(::write(e.w, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    // Bytes already sent stay readable after the close, and the read of the leftovers below then
    // ends with 0 instead of waiting.
    Close(e.w);
    const ReadFrameResult r = ReadFrame(e.r, Clock::now() + kSafetyNet, c.max);
    EXPECT_EQ(r.eof, c.eof);
    EXPECT_EQ(ToHex(r.payload), c.payload);
    EXPECT_EQ(r.err.Message(), c.err);
    uint8_t rest[16];
    // Shows where ReadFrame stopped: 01 2C announces 300 against a limit of 299, so only the
    // length field is taken and the 00 after it is still here.
    const ssize_t n = ::read(e.r, rest, sizeof(rest));
    ASSERT_GE(n, 0);
    EXPECT_EQ(ToHex(std::span(rest, static_cast<std::size_t>(n))), c.left);
  }
}

TEST_F(Frames, WriteFrameErrors) {
  const Ends e = Make(Kind::kBlockingSocket);
  const std::vector<uint8_t> too_big(kMaxPayloadSize + 1);
  EXPECT_EQ(WriteFrame(e.w, too_big, Clock::now() + kSafetyNet).Message(),
            "frame of 65536 bytes exceeds the 65535-byte frame limit");
  uint8_t nothing[1];
  // The writing end is still open, so an empty socket gives -1 here rather than the 0 of a closed
  // one; even a lone length field would make this 1.
  EXPECT_EQ(::recv(e.r, nothing, 1, MSG_DONTWAIT), -1);  // nothing was written
  // With the reader gone, the next send fails with EPIPE, which must come back as an error value.
  Close(e.r);
  // Without MSG_NOSIGNAL this would kill the test with SIGPIPE.
  const uint8_t payload[] = {1};
  EXPECT_EQ(WriteFrame(e.w, payload, Clock::now() + kSafetyNet).Message(), "write: broken pipe");
}

}  // namespace
}  // namespace frame
