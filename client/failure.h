// Why an exchange failed, as values a caller can act on without reading the
// failure text: the step that failed, the kind of failure, and the system error
// number where there is one. A gateway's failure policy and its metric labels
// use these; the texts stay for people.
//
// The step × kind × errno table (the names are the metric labels):
//   step    kind          errno                  when
//   dial    no_socket     ENOENT, ENOTDIR        nothing listens at the path
//   dial    refused       ECONNREFUSED           a socket file nobody accepts on
//   dial    permission    EACCES, EPERM          the path or socket is not ours to use
//   dial    busy          EAGAIN                 the daemon's listen queue is full
//   dial    resources     EMFILE, ENFILE,        a descriptor or memory limit
//                         ENOBUFS, ENOMEM, 0
//   dial    invalid_path  0                      empty, too long, or a NUL inside
//   dial    other         the number             any other (EPROTOTYPE: not a stream)
//   frame   too_large     0                      the request exceeds the frame
//   frame   resources     0                      out of memory while encoding
//   frame   other         0                      the request does not encode
//   write   timeout       0                      the deadline passed while writing
//   write   closed_early  EPIPE                  the daemon closed its end, or shut
//                                                down its reading, before taking
//                                                the whole request
//   write   reset         ECONNRESET             the connection was reset (a
//                                                Unix-domain socket reports a
//                                                close as EPIPE instead)
//   write   other         the number             any other system error
//   read    timeout       0                      the deadline passed while reading
//   read    reset         ECONNRESET             the daemon reset the connection, or
//                                                closed it with the request unread
//   read    too_large     0                      an answer frame beyond 65536 bytes
//   read    resources     0                      out of memory for the answer buffer
//   read    other         the number             any other system error
//   decode  bad_answer    0                      the answer frame does not decode
//   decode  resources     0                      out of memory while decoding
//   cancel  canceled      0                      the caller canceled the exchange
// "No answer" (the daemon closed before a whole answer frame) is an outcome of
// its own, not a failure: its step and kind are kNone.
// When the failure text itself cannot be built for want of memory (the text
// then ends in "out of memory"), the values still name what happened.
#ifndef CHK_CLIENT_FAILURE_H_
#define CHK_CLIENT_FAILURE_H_

#include <cstdint>
#include <string_view>

namespace client {

// The numbers are those of the C interface's CHK_STEP_* and CHK_KIND_*.
enum class Step : uint8_t {
  kNone = 0,  // not failed
  kDial = 1,
  kFrame = 2,  // encoding and framing the request
  kWrite = 3,
  kRead = 4,
  kDecode = 5,
  kCancel = 6,
};

enum class Kind : uint8_t {
  kNone = 0,  // not failed
  kTimeout = 1,
  kNoSocket = 2,
  kRefused = 3,
  kPermission = 4,
  kBusy = 5,
  kResources = 6,
  kInvalidPath = 7,
  kReset = 8,
  kClosedEarly = 9,
  kBadAnswer = 10,
  kTooLarge = 11,
  kCanceled = 12,
  kOther = 13,
};

struct Failure {
  Step step = Step::kNone;
  Kind kind = Kind::kNone;
  int errnum = 0;  // the system error number, 0 where there is none
  friend bool operator==(const Failure&, const Failure&) = default;
};

// Lower-case names for logs and metric labels: "dial", "frame", "write",
// "read", "decode", "cancel"; "" for kNone and numbers outside the enum.
constexpr std::string_view StepName(Step step) {
  switch (step) {
    case Step::kDial:
      return "dial";
    case Step::kFrame:
      return "frame";
    case Step::kWrite:
      return "write";
    case Step::kRead:
      return "read";
    case Step::kDecode:
      return "decode";
    case Step::kCancel:
      return "cancel";
    case Step::kNone:
      break;
  }
  return "";
}

// "timeout", "no_socket", "refused", "permission", "busy", "resources",
// "invalid_path", "reset", "closed_early", "bad_answer", "too_large",
// "canceled", "other"; "" for kNone and numbers outside the enum.
constexpr std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kTimeout:
      return "timeout";
    case Kind::kNoSocket:
      return "no_socket";
    case Kind::kRefused:
      return "refused";
    case Kind::kPermission:
      return "permission";
    case Kind::kBusy:
      return "busy";
    case Kind::kResources:
      return "resources";
    case Kind::kInvalidPath:
      return "invalid_path";
    case Kind::kReset:
      return "reset";
    case Kind::kClosedEarly:
      return "closed_early";
    case Kind::kBadAnswer:
      return "bad_answer";
    case Kind::kTooLarge:
      return "too_large";
    case Kind::kCanceled:
      return "canceled";
    case Kind::kOther:
      return "other";
    case Kind::kNone:
      break;
  }
  return "";
}

}  // namespace client

#endif  // CHK_CLIENT_FAILURE_H_
