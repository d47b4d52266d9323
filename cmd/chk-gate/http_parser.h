// The gate's HTTP/1.1 request parser: Beast's message grammar under the
// gate's own framing rules, with the request line and header fields kept in
// storage of its own, so that no field's length has a bound but the header's.
//
// Framing, strictly (a proxy and the gate must never disagree on where a
// request ends, or a request smuggled in a body would be answered):
//   - Transfer-Encoding whose last coding is not chunked, chunked twice, or
//     any Transfer-Encoding in HTTP/1.0: 400; a coding before chunked (the
//     gate knows only chunked): 501;
//   - Transfer-Encoding with Content-Length, a second Content-Length line, or
//     one that is not a single decimal number: 400;
//   - HTTP/1.1 without Host, more than one Host, or a Host that is not
//     host[:port]: 400;
//   - obs-fold, a bare LF or CR, a control byte in a chunk extension: 400;
//   - targets: origin-form, absolute-form (its path is the target, its
//     authority stands for Host) and OPTIONS *; any other: 400;
//   - header beyond `header_limit`: 431; body beyond `body_limit`: 413.
// The body is read and discarded; trailer fields are checked and discarded,
// never taken as header fields. Upgrade is not acted on.
// Boost stays behind this header.
#ifndef CHK_CMD_CHK_GATE_HTTP_PARSER_H_
#define CHK_CMD_CHK_GATE_HTTP_PARSER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "gate/request.h"

namespace gatesrv {

class RequestParser {
 public:
  enum class State : uint8_t {
    kMore = 0,    // wants more bytes
    kDone = 1,    // a whole request: Request() and the rest hold
    kFailed = 2,  // refused: status(); the connection is to close after the answer
  };

  RequestParser();
  ~RequestParser();
  RequestParser(const RequestParser&) = delete;
  RequestParser& operator=(const RequestParser&) = delete;

  // Begins a request (forgetting the last one, keeping a few KiB of storage).
  void Start(std::uint32_t header_limit, std::uint64_t body_limit);

  // Takes bytes of the stream; returns how many it used, which the caller
  // drops (the rest, at kDone, begins the next request). Only in kMore.
  std::size_t Put(std::string_view bytes);
  // The stream has ended: a request in progress is then incomplete (kFailed
  // with status() 0: there is no one to answer).
  void PutEof();

  State state() const { return state_; }
  // kFailed: 400, 413, 431 or 501; 0 for a stream that ended early.
  uint16_t status() const { return status_; }
  // kFailed: what was wrong, a short fixed text.
  std::string_view reason() const { return reason_; }
  // The request line and header fields are complete (the body may not be).
  bool header_done() const { return header_done_; }
  // Header done: an HTTP/1.1 request asked for 100-continue and a body follows.
  bool continue_wanted() const { return continue_wanted_; }

  // kDone: the request for the mapping (peer left to the caller), its views
  // into this parser until the next Start or its destruction.
  gate::HttpRequest Request() const;
  // The method and target once the request line is in (empty before): the
  // target as received until the header is done, then as in Request().
  std::string_view method() const;
  std::string_view target() const;
  bool keep_alive() const { return keep_alive_; }
  bool head() const { return head_; }

  // The heap bytes the parser holds now: what a request in progress costs on
  // top of the read buffer.
  std::size_t held_bytes() const;

 private:
  class Impl;
  void Fail(uint16_t status, std::string_view reason);

  std::unique_ptr<Impl> impl_;
  State state_ = State::kMore;
  uint16_t status_ = 0;
  std::string_view reason_;
  bool header_done_ = false;
  bool continue_wanted_ = false;
  bool keep_alive_ = false;
  bool head_ = false;
};

}  // namespace gatesrv

#endif  // CHK_CMD_CHK_GATE_HTTP_PARSER_H_
