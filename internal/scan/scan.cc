/*
 * Turns a byte stream into tokens: Scan offers the unconsumed bytes to the splitter and, when no
 * token comes, makes room and has Fill read more. The unconsumed bytes are those of buf_ from
 * start_ up to end_. Fill only records how the input ended, in ended_ and read_err_, so that Scan
 * can let the splitter finish before it reports the outcome in err_.
 */
#include "internal/scan/scan.h"

#include <cstring>

namespace scan {

namespace {
constexpr base::ErrorRep kTooLong{"scan: token too long"};
constexpr base::ErrorRep kNoProgress{"scan: too many reads without progress"};
constexpr base::ErrorRep kAdvanceTooFar{"scan: split function advanced beyond its input"};
constexpr base::ErrorRep kBadReadCount{"scan: source returned more bytes than asked for"};
}  // namespace

constinit const base::Error ErrTooLong{kTooLong};
constinit const base::Error ErrNoProgress{kNoProgress};
constinit const base::Error ErrAdvanceTooFar{kAdvanceTooFar};
constinit const base::Error ErrBadReadCount{kBadReadCount};

Scanner::Scanner(Source& source, SplitFunc split, std::size_t max_token_size)
    : source_(source), split_(split), max_(max_token_size) {}

bool Scanner::Scan() {
  if (done_) return false;
  token_ = {};
  for (;;) {
    if (end_ > start_ || ended_) {
      const std::span<const uint8_t> data(buf_.get() + start_, end_ - start_);
      SplitResult r = split_(data, ended_);
      // Checked before start_ moves, since an advance past end_ would make the unsigned length
      // end_ - start_ wrap around.
      if (!r.err && r.advance > data.size()) r.err = ErrAdvanceTooFar;
      if (r.err) {
        done_ = true;
        err_ = r.err;
        return false;
      }
      start_ += r.advance;
      if (r.has_token) {
        token_ = r.token;
        if (r.final) {
          done_ = true;
          err_ = read_err_;
          return true;
        }
        // A splitter that keeps handing out tokens at the end without consuming
        // anything would never stop.
        if (!ended_ || r.advance > 0) {
          empty_tokens_ = 0;
        } else if (++empty_tokens_ > kMaxEmptyReads) {
          // Reached on the 101st such token in a row; the 100 before it were handed out.
          token_ = {};
          done_ = true;
          err_ = ErrNoProgress;
          return false;
        }
        return true;
      }
    }
    if (ended_) {
      done_ = true;
      err_ = read_err_;
      return false;
    }
    // Move the unconsumed bytes to the front when that frees the space needed.
    if (start_ > 0 && (end_ == cap_ || start_ > cap_ / 2)) {
      // The two ranges can overlap, which memcpy does not allow.
      std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == cap_) {
      if (cap_ >= max_) {
        done_ = true;
        err_ = ErrTooLong;
        return false;
      }
      // With a maximum of 10000 the sizes run 4096, 8192, 10000.
      const std::size_t new_cap = NextBufferSize(cap_, max_);
      auto grown = std::make_unique_for_overwrite<uint8_t[]>(new_cap);
      if (end_ > start_) std::memcpy(grown.get(), buf_.get() + start_, end_ - start_);
      buf_ = std::move(grown);
      cap_ = new_cap;
      end_ -= start_;
      start_ = 0;
    }
    Fill();
  }
}

void Scanner::Fill() {
  for (int empty = 0;;) {
    const std::size_t room = cap_ - end_;
    ReadResult r = source_.Read(std::span<uint8_t>(buf_.get() + end_, room));
    // Tested before end_ grows, so a false count cannot push it past the buffer.
    if (r.n > room) {
      ended_ = true;
      read_err_ = ErrBadReadCount;
      return;
    }
    // Counted before err and eof are looked at, so bytes that come with either still reach the
    // splitter.
    end_ += r.n;
    if (r.err) {
      ended_ = true;
      read_err_ = r.err;
      return;
    }
    if (r.eof) {
      ended_ = true;
      return;
    }
    if (r.n > 0) return;
    if (++empty > kMaxEmptyReads) {
      ended_ = true;
      read_err_ = ErrNoProgress;
      return;
    }
  }
}

}  // namespace scan
