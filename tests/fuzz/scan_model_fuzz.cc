// The token reader with ScanMsg, as the command uses it (maximum 65536), over
// streams of up to 70,000 bytes made from a short input and cut at the points
// the input gives, ending in end of input or in a read error. The outcome must
// be what the frame rules alone predict from the whole stream (the payload its
// length field announces, the too-long error, the read error, or plain end of
// input), whatever the cuts.
//
// cmd/chk's scan_msg_fuzz compares cut-ups of short literal streams with one
// read of the same stream; this one reaches the buffer's growth steps and the
// 65534/65535-byte limit, and checks against the rules rather than against
// another run.
//
// Input layout:
//   byte 0      flags: bit 0 the stream ends in a read error; bits 1-2 choose
//               the length field (the given one, 65534, 65535, or the stream's
//               length less 2); bit 3 the stream length is near 65536;
//               bit 4 adds 61440 to the stream length
//   bytes 1-2   length field (big-endian), unless bits 1-2 choose another
//   bytes 3-4   stream length (with bit 3: 65536 - 8 + (byte 4 % 16))
//   byte 5      seed of the filler bytes
//   bytes 6..   cuts: pairs of bytes, each a piece size (0: an empty read)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/frame/frame.h"
#include "internal/scan/scan.h"

namespace {

constexpr base::ErrorRep kReadFailed{"read unix @->/x: read: connection reset by peer"};
const base::Error ErrReadFailed{kReadFailed};

class CutSource final : public scan::Source {
 public:
  CutSource(std::span<const uint8_t> stream, std::vector<std::size_t> cuts, bool fail)
      : stream_(stream), cuts_(std::move(cuts)), fail_(fail) {}

  scan::ReadResult Read(std::span<uint8_t> buf) override {
    if (pos_ == stream_.size()) {
      if (fail_) return {.n = 0, .eof = false, .err = ErrReadFailed};
      return {.n = 0, .eof = true, .err = {}};
    }
    std::size_t n = stream_.size() - pos_;
    if (next_ < cuts_.size()) n = std::min(n, cuts_[next_++]);
    n = std::min(n, buf.size());
    std::memcpy(buf.data(), stream_.data() + pos_, n);
    pos_ += n;
    return {.n = n, .eof = false, .err = {}};
  }

 private:
  std::span<const uint8_t> stream_;
  std::vector<std::size_t> cuts_;
  bool fail_;
  std::size_t pos_ = 0;
  std::size_t next_ = 0;
};

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  const bool fail = (data[0] & 1) != 0;
  std::size_t length = 0;
  if ((data[0] & 8) != 0) {
    length = frame::kMaxAnswerSize - 8 + data[4] % 16;
  } else {
    length = (std::size_t{data[3]} << 8 | data[4]) + (data[0] & 0x10 ? 65536 - 4096 : 0);
  }
  std::size_t announced = std::size_t{data[1]} << 8 | data[2];
  switch ((data[0] >> 1) & 3) {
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

  std::vector<uint8_t> stream(length);
  uint32_t x = data[5] * 2654435761u + 1;
  for (std::size_t i = 0; i < length; ++i) {
    x = x * 1103515245u + 12345u;
    stream[i] = static_cast<uint8_t>(x >> 16);
  }
  if (length >= 1) stream[0] = static_cast<uint8_t>(announced >> 8);
  if (length >= 2) stream[1] = static_cast<uint8_t>(announced & 0xFF);

  // Cuts; runs of empty reads are kept short (more than 100 in a row stop the
  // reader with its no-progress error, a rule of its own).
  std::vector<std::size_t> cuts;
  int empty_run = 0;
  for (std::size_t i = 6; i + 1 < size; i += 2) {
    std::size_t piece = std::size_t{data[i]} << 8 | data[i + 1];
    if (piece == 0 && ++empty_run > 8) piece = 1;
    if (piece != 0) empty_run = 0;
    cuts.push_back(piece);
  }

  CutSource source(stream, cuts, fail);
  scan::Scanner scanner(source, frame::ScanMsg, frame::kMaxAnswerSize);
  const bool got = scanner.Scan();
  const base::Error err = scanner.Err();

  // What the rules predict from the whole stream.
  const std::size_t frame = 2 + announced;
  const bool whole = length > 2 && length >= frame;
  if (frame <= frame::kMaxAnswerSize && whole) {
    Check(got);
    Check(scanner.Token().size() == announced);
    Check(announced == 0 || std::memcmp(scanner.Token().data(), stream.data() + 2, announced) == 0);
    Check(!scanner.Scan());  // the first frame is final
  } else if (frame > frame::kMaxAnswerSize && length >= frame::kMaxAnswerSize) {
    // The buffer fills at its maximum without a frame.
    Check(!got);
    Check(err == scan::ErrTooLong);
  } else {
    Check(!got);
    Check(fail ? err == ErrReadFailed : !err);
  }
  // The buffer grows by doubling from 4096 and never beyond the maximum.
  const std::size_t cap = scanner.BufferSize();
  Check(cap <= frame::kMaxAnswerSize);
  Check(cap == 0 || (cap >= 4096 && (cap & (cap - 1)) == 0));
  return 0;
}
