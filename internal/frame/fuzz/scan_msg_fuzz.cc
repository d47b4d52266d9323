// The token reader with ScanMsg over a stream cut into reads, against two
// properties at once: however the stream is cut, the outcome (the payload, the
// error, or plain end of input) is the one of the whole stream read at once; and
// that outcome is what the frame rules alone predict from the whole stream (the
// payload its length field announces, the too-long error once the buffer is full
// at its maximum, the read error, or plain end of input). ScanMsg on its own
// gives exactly the payload its length field announces.
//
// Two input forms, chosen by bit 7 of byte 0:
//
// Literal (bit 7 clear): short streams given byte for byte.
//   byte 0      bits 0-3: the number k of piece sizes that follow (cut cyclically);
//               bit 4: the stream ends in a read error
//   byte 1      the buffer maximum (0: the command's 65536, else 16 times its value)
//   k bytes     piece sizes (0: an empty read)
//   the rest    the stream
//
// Built (bit 7 set): streams of up to 70,000 bytes at the command's maximum,
// which reach the buffer's growth steps and the 65534/65535-byte limit.
//   byte 0      bit 0 the stream ends in a read error; bits 1-2 choose the length
//               field (the given one, 65534, 65535, or the stream's length less 2);
//               bit 3 the stream length is near 65536; bit 4 adds 61440 to it
//   bytes 1-2   length field (big-endian), unless bits 1-2 choose another
//   bytes 3-4   stream length (with bit 3: 65536 - 8 + (byte 4 % 16))
//   byte 5      seed of the filler bytes
//   bytes 6..   cuts: pairs of bytes, each a piece size (0: an empty read)
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/frame/frame.h"
#include "internal/frame/scan_msg.h"
#include "internal/scan/scan.h"
#include "internal/testing/cut_source.h"

namespace {

using testing_util::CutSource;

constexpr base::ErrorRep kReadFailed{"read unix @->/x: read: connection reset by peer"};
constinit const base::Error ErrReadFailed{kReadFailed};

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Case {
  std::vector<uint8_t> stream;
  std::vector<std::size_t> cuts;
  bool cycle = false;
  bool fail = false;
  std::size_t max = frame::kMaxAnswerSize;
};

bool Literal(std::span<const uint8_t> in, Case* c) {
  if (in.size() < 2) return false;
  const std::size_t k = in[0] % 16;
  if (in.size() < 2 + k) return false;
  c->fail = (in[0] & 0x10) != 0;
  c->max = in[1] == 0 ? frame::kMaxAnswerSize : std::size_t{in[1]} * 16;
  c->cuts.assign(in.begin() + 2, in.begin() + 2 + static_cast<std::ptrdiff_t>(k));
  c->cycle = true;
  // More than 100 empty reads in a row stop the reader, a rule of its own; a
  // cycle of nothing but empty reads would be endless.
  if (std::all_of(c->cuts.begin(), c->cuts.end(), [](std::size_t n) { return n == 0; })) {
    c->cuts.clear();
  }
  c->stream.assign(in.begin() + 2 + static_cast<std::ptrdiff_t>(k), in.end());
  return true;
}

bool Built(std::span<const uint8_t> in, Case* c) {
  if (in.size() < 6) return false;
  c->fail = (in[0] & 1) != 0;
  std::size_t length = 0;
  if ((in[0] & 8) != 0) {
    length = frame::kMaxAnswerSize - 8 + in[4] % 16;
  } else {
    length = (std::size_t{in[3]} << 8 | in[4]) + (in[0] & 0x10 ? 65536 - 4096 : 0);
  }
  std::size_t announced = std::size_t{in[1]} << 8 | in[2];
  switch ((in[0] >> 1) & 3) {
    case 1:
      announced = 65534;
      break;
    case 2:
      announced = 65535;
      break;
    case 3:
      announced = length >= 2 ? std::min<std::size_t>(length - 2, 65535) : 0;
      break;
    default:
      break;
  }
  c->stream.resize(length);
  uint32_t x = in[5] * 2654435761u + 1;
  for (uint8_t& b : c->stream) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  if (length >= 1) c->stream[0] = static_cast<uint8_t>(announced >> 8);
  if (length >= 2) c->stream[1] = static_cast<uint8_t>(announced & 0xFF);
  // Runs of empty reads are kept short, for the reason given in Literal.
  int empty_run = 0;
  for (std::size_t i = 6; i + 1 < in.size(); i += 2) {
    std::size_t piece = std::size_t{in[i]} << 8 | in[i + 1];
    if (piece == 0 && ++empty_run > 8) piece = 1;
    if (piece != 0) empty_run = 0;
    c->cuts.push_back(piece);
  }
  return true;
}

struct Outcome {
  bool token = false;
  std::vector<uint8_t> payload;
  base::Error err;
  bool operator==(const Outcome&) const = default;
};

Outcome Take(const Case& c, std::vector<std::size_t> cuts) {
  CutSource src(c.stream, std::move(cuts),
                {.cycle = c.cycle,
                 .end = c.fail ? ErrReadFailed : base::Error{},
                 .end_with_last_bytes = false});
  scan::Scanner s(src, frame::ScanMsg, c.max);
  Outcome o;
  if (s.Scan()) {
    o.token = true;
    o.payload.assign(s.Token().begin(), s.Token().end());
    Check(!s.Scan());  // the first frame is final
  }
  o.err = s.Err();
  // The buffer starts at 4096 bytes (or the maximum, if smaller) and doubles,
  // clamped to the maximum.
  const std::size_t cap = s.BufferSize();
  Check(cap <= c.max);
  Check(cap == 0 || cap == c.max || (cap >= 4096 && (cap & (cap - 1)) == 0));
  return o;
}

// What the frame rules predict from the whole stream.
Outcome Predict(const Case& c) {
  const std::span<const uint8_t> s = c.stream;
  Outcome o;
  const std::size_t frame = s.size() >= 2 ? 2 + frame::FrameLength(s[0], s[1]) : SIZE_MAX;
  if (s.size() > 2 && s.size() >= frame && frame <= c.max) {
    o.token = true;
    o.payload.assign(s.begin() + 2, s.begin() + static_cast<std::ptrdiff_t>(frame));
  } else if (s.size() >= c.max) {
    o.err = scan::ErrTooLong;  // the buffer fills at its maximum without a frame
  } else if (c.fail) {
    o.err = ErrReadFailed;
  }
  return o;
}

void CheckScanMsgAlone(std::span<const uint8_t> stream) {
  for (bool at_eof : {false, true}) {
    const scan::SplitResult r = frame::ScanMsg(stream, at_eof);
    Check(!r.err);
    if (r.has_token) {
      Check(stream.size() > 2);
      const std::size_t n = frame::FrameLength(stream[0], stream[1]);
      Check(r.final && r.advance == 2 + n && r.token.data() == stream.data() + 2 &&
            r.token.size() == n);
    } else {
      Check(r.advance == 0);
      Check(stream.size() <= 2 || stream.size() < 2 + frame::FrameLength(stream[0], stream[1]));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  Case c;
  if (size == 0 || !((data[0] & 0x80) != 0 ? Built(in, &c) : Literal(in, &c))) return 0;

  CheckScanMsgAlone(c.stream);
  const Outcome want = Predict(c);
  Check(Take(c, {}) == want);
  Check(Take(c, c.cuts) == want);
  return 0;
}
