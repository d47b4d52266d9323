// A buffered token reader: cuts tokens out of a byte stream with a splitter
// supplied by the caller.
//
// Rules:
//  1. Whenever it holds unconsumed bytes, or the input has ended or failed, it
//     calls the splitter before it reads again.
//  2. A token marked final is handed out and the reader stops for good.
//  3. It reads into the free space of its buffer. The buffer is allocated with
//     kStartBufferSize bytes at the first read; when it is full and the splitter
//     gave no token it doubles, clamped to the maximum token size; a full buffer
//     at the maximum stops the reader with ErrTooLong.
//  4. End of input, or a read error, is recorded and the splitter gets one more
//     call with `at_eof` set; if it gives no token, the reader stops. End of
//     input counts as no error.
//  5. More than kMaxEmptyReads reads in a row that return neither bytes nor an
//     error or end of input stop the reader with ErrNoProgress.
#ifndef CHK_INTERNAL_SCAN_SCAN_H_
#define CHK_INTERNAL_SCAN_SCAN_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "internal/base/error.h"

namespace scan {

inline constexpr std::size_t kStartBufferSize = 4096;
inline constexpr int kMaxEmptyReads = 100;

// Rule 3's growth step, for the Scanner and for readers that keep their own
// buffer by the same rule (the client's answer buffer): the size after `cap`
// (0: no buffer yet) toward the maximum `max`, for a caller that has checked
// that cap < max. Doubling stays below the maximum, so it cannot overflow.
constexpr std::size_t NextBufferSize(std::size_t cap, std::size_t max) {
  if (cap == 0) return kStartBufferSize < max ? kStartBufferSize : max;
  return cap <= max / 2 ? cap * 2 : max;
}

// "scan: token too long": the buffer is full at the maximum and holds no token.
extern constinit const base::Error ErrTooLong;
// "scan: too many reads without progress"
extern constinit const base::Error ErrNoProgress;
// "scan: split function advanced beyond its input"
extern constinit const base::Error ErrAdvanceTooFar;
// "scan: source returned more bytes than asked for"
extern constinit const base::Error ErrBadReadCount;

// What one read of a Source gives: `n` bytes (possibly with `eof` or `err`),
// or nothing.
struct ReadResult {
  std::size_t n = 0;
  bool eof = false;  // the input has ended; no more bytes will come
  base::Error err;   // the read failed; the error is handed to the caller
};

// The byte stream under a Scanner.
class Source {
 public:
  // Reads at most buf.size() (> 0) bytes into buf.
  virtual ReadResult Read(std::span<uint8_t> buf) = 0;

 protected:
  ~Source() = default;
};

// What a splitter gives: how many bytes to consume and, when `has_token`, a token
// (a view into the data it was given, possibly empty); `final` stops the reader
// after this token. A set `err` stops the reader with that error.
struct SplitResult {
  std::size_t advance = 0;
  bool has_token = false;
  std::span<const uint8_t> token;
  bool final = false;
  base::Error err;
};

// `data` holds the unconsumed bytes; `at_eof` says that no more will come.
using SplitFunc = SplitResult (*)(std::span<const uint8_t> data, bool at_eof);

class Scanner {
 public:
  // `source` must outlive the Scanner. `max_token_size` bounds the buffer.
  Scanner(Source& source, SplitFunc split, std::size_t max_token_size);

  // Advances to the next token; false once the reader has stopped.
  bool Scan();
  // The last token; a view into the buffer, valid until the next Scan.
  std::span<const uint8_t> Token() const { return token_; }
  // Once the reader has stopped: the error that stopped it or a read error it
  // recorded; none when the input just ended.
  base::Error Err() const { return err_; }
  // The buffer's current size (0 before the first read).
  std::size_t BufferSize() const { return cap_; }

 private:
  void Fill();  // one read, with the empty-read guard

  Source& source_;
  SplitFunc split_;
  std::size_t max_;
  std::unique_ptr<uint8_t[]> buf_;
  std::size_t cap_ = 0;
  std::size_t start_ = 0;  // first unconsumed byte
  std::size_t end_ = 0;    // end of the bytes read
  std::span<const uint8_t> token_;
  bool ended_ = false;  // end of input or a read error has been seen
  bool done_ = false;   // stopped for good
  int empty_tokens_ = 0;
  base::Error err_;       // what stopped the reader (end of input: none)
  base::Error read_err_;  // a recorded read error, handed on once the splitter is done
};

}  // namespace scan

#endif  // CHK_INTERNAL_SCAN_SCAN_H_
