// The client library's C++ interface: one exchange with the verdict daemon, in
// process, with the whole Request and the whole Response.
//
// An exchange connects to the daemon's Unix-domain socket ("@name" for the
// abstract namespace; other paths shorter than 108 bytes), sends one request
// frame, takes one answer frame by the token reader's rules (an answer buffer
// that starts at 4096 bytes and doubles up to 65536), decodes it, and closes
// the connection. One deadline bounds the whole exchange. It ends in one of
// three outcomes:
//   kAnswered  the daemon answered; response() holds the whole answer;
//   kNoAnswer  the daemon closed the connection before a whole answer frame;
//   kFailed    err() says why, in the words of chk's failure reports:
//                "Can't dial '<path>': dial unix <path>: connect: <text>"
//                "Can't frame request: request of <n> bytes exceeds the 65535-byte frame limit"
//                "Can't marshal request: <text>"
//                "Can't write to socket: write unix @-><peer>: write: <text>"
//                "Can't read answer: read unix @-><peer>: read: <text>"
//                "Can't read answer: scan: token too long"
//                "Can't unmarshal answer: <decoder's text>"
//              with "i/o timeout" as <text> when the deadline passed, "<step>: out
//              of memory" when an allocation failed, and "exchange canceled"
//              after Cancel. cause() is the underlying error value, whose identity
//              callers may test (msg::ErrIntOverflowMessage, scan::ErrTooLong, ...),
//              and failure() the step, kind and system error number as values
//              (failure.h has their table); when even the text cannot be built
//              for want of memory, failure() still names what happened.
//
// In a host process: no shared mutable state (different exchanges may run on
// different threads at once; one Exchange object is used by one thread at a
// time); no signal disposition or process-wide setting is changed (sends use
// MSG_NOSIGNAL); the descriptor is close-on-exec, never 0, 1 or 2, and closed
// when the exchange ends, whatever the outcome; EINTR is retried within the
// deadline; nothing is printed; nothing is thrown.
//
// The socket and a host's own event loop: the exchange owns its descriptor and
// closes it only inside a call on that same Exchange that ends the exchange:
// Start (a failure that needs no waiting, or the cancel of an exchange still in
// flight), Advance returning Want::kNothing, Cancel, Wait, and the destructor;
// never at another time and never on another thread. It never duplicates the
// descriptor, so that close also removes it from every epoll set. A host whose
// handle owns what it wraps (Asio's posix::stream_descriptor) release()s the
// handle before each such call and wraps fd() again when the exchange is still
// in flight; a host that keeps registrations (epoll, nginx) keeps fd()
// registered, and once a call has ended the exchange forgets it without
// epoll_ctl or close: the number may already belong to a new descriptor (after
// a Start on an exchange in flight, often the new exchange's own).
//
// Memory: an exchange holds its request frame and its answer buffer (each at
// most 64 KiB) and the answer it received, which takes what the answer decodes
// to (up to 64 bytes per header entry). What it keeps beyond that for the next
// answer is at most kKeptAnswerStorage bytes: more than that is given back when
// an exchange ends without an answer and when the next one starts.
#ifndef CHK_CLIENT_CLIENT_H_
#define CHK_CLIENT_CLIENT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "client/failure.h"
#include "internal/base/error.h"
#include "internal/base/small_buffer.h"
#include "internal/msg/message.pb.h"

namespace client {

using Clock = std::chrono::steady_clock;

// The daemon's socket, and the bound on one exchange, when the caller names
// neither (chk, the C API and Python take them from here).
inline constexpr std::string_view kDefaultSocketPath = "/var/run/corvane/vantor-daemon.sock";
inline constexpr std::chrono::seconds kDefaultTimeout{10};

// The storage an Exchange keeps for the next answer's decode: the heap bytes
// of the answer's texts and header list. Twice the largest frame: every
// answer that is not a crowd of tiny header entries (a 64 KiB frame of them
// decodes to about 1 MiB) is received again without allocating.
inline constexpr std::size_t kKeptAnswerStorage = 2 * 65536;

enum class Outcome : int {
  kPending = 0,  // started, not ended yet (the non-blocking form only)
  kAnswered = 1,
  kNoAnswer = 2,
  kFailed = 3,
};

// "exchange canceled"
extern constinit const base::Error ErrCanceled;
// "out of memory": the cause of a failure to allocate
extern constinit const base::Error ErrOutOfMemory;

struct [[nodiscard]] Result {
  Outcome outcome = Outcome::kFailed;
  msg::Response response;  // kAnswered: the whole answer; otherwise all zero
  base::Error err;         // kFailed: the failure text (see above)
  base::Error cause;       // kFailed: the underlying error value
  Failure failure;         // kFailed: step, kind and errno; otherwise all kNone
};

// Blocking exchanges: each returns when the exchange has ended, at the latest
// `timeout` after the call.
Result Ask(std::string_view socket_path, const msg::Request& request,
           std::chrono::nanoseconds timeout = kDefaultTimeout);
// The same with a Request whose only set field is `ip`, as chk sends it.
Result Check(std::string_view socket_path, std::string_view ip,
             std::chrono::nanoseconds timeout = kDefaultTimeout);

// What an exchange in flight waits for, as poll() events.
enum class Want : unsigned {
  kNothing = 0,  // ended (or never started)
  kRead = 1,     // readable: the value of POLLIN and EPOLLIN
  kWrite = 4,    // writable: the value of POLLOUT and EPOLLOUT
};

// One exchange as a state machine that never waits, for event loops: Start it,
// wait until fd() is ready for want() or until deadline(), call Advance, and
// repeat until done(). Many may be in flight on one thread, each with its own
// deadline. An Exchange can be started again once done; it keeps its buffers
// and the storage of its last answer, so that answers of the same shape are
// received without allocating.
class Exchange {
 public:
  struct Options {
    // Leave the connection open when the exchange ends, for a process that is
    // about to exit anyway (chk): the end of the process releases it, and one
    // system call is saved. Library callers keep the default.
    bool leave_open = false;
  };

  Exchange();
  explicit Exchange(Options options);
  ~Exchange();  // closes the descriptor of an exchange in flight
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Starts an exchange; an exchange in flight on this object is canceled first.
  // Encodes and frames `request` (not referenced afterwards), creates the socket,
  // connects (never waiting: a full listen queue fails at once) and writes what
  // the socket takes. Failures that need no waiting end the exchange here; then
  // done() is true.
  void Start(std::string_view socket_path, const msg::Request& request,
             Clock::time_point deadline) noexcept;

  // Does what the socket allows now without waiting: writes, reads, decodes.
  // Call it when fd() is ready for want(), or once the deadline has passed (a
  // spurious call is harmless). With the deadline passed and the step still
  // unable to proceed, the exchange fails with "i/o timeout". Returns want().
  // On an exchange that is not in flight it does nothing.
  Want Advance() noexcept;

  // The blocking form: waits with poll() until the exchange in flight has
  // ended, and gives its outcome.
  Outcome Wait() noexcept;

  // Ends an exchange in flight: kFailed with ErrCanceled, descriptor closed.
  // Does nothing otherwise.
  void Cancel() noexcept;

  bool done() const { return want_ == Want::kNothing; }
  Want want() const { return want_; }
  // The socket of an exchange in flight; -1 otherwise.
  int fd() const { return done() ? -1 : fd_; }
  Clock::time_point deadline() const { return deadline_; }

  // kPending while in flight; the outcome once ended (kFailed before any Start).
  Outcome outcome() const { return outcome_; }
  // kAnswered: the whole answer, until the next Start. Otherwise all zero.
  const msg::Response& response() const;
  // kAnswered: moves the answer out (the object then holds an all-zero one);
  // otherwise an all-zero Response.
  msg::Response TakeResponse();
  base::Error err() const { return err_; }
  base::Error cause() const { return cause_; }
  // kFailed: the step, kind and system error number (failure.h); all kNone
  // otherwise.
  Failure failure() const { return failure_; }

 private:
  // Start's steps, in order; each but the last may end the exchange.
  void Reset(Clock::time_point deadline);
  void Dial(std::string_view socket_path);
  void Encode(const msg::Request& request);
  void Write();
  void Read();
  void Decode(std::span<const uint8_t> payload);
  bool TimedOut() const;
  // Ways to end as kFailed, each with its `failure`: with the whole text
  // `full`; with the failing step's `head` and the cause's text; with an I/O
  // error of `op` in the socket layer's shape, the system's text of
  // failure.errnum (0: none) after `text`. An allocation that fails on the way
  // gives the step's fixed "out of memory" text instead.
  void EndFailed(base::Error full, const base::Error& cause, Failure failure);
  void EndStepFailed(std::string_view head, const base::Error& cause, Failure failure);
  void EndIoFailed(std::string_view head, std::string_view op, std::string_view text,
                   Failure failure);
  void End(Outcome outcome);
  // Gives back the answer storage beyond kKeptAnswerStorage.
  void TrimAnswerStorage();

  Options options_;
  int fd_ = -1;
  Want want_ = Want::kNothing;
  Outcome outcome_ = Outcome::kFailed;
  Clock::time_point deadline_{};
  std::string path_;  // for the error texts
  // The request frame: a usual request fits inside the object.
  base::SmallBuffer<uint8_t, 256> out_;
  std::size_t out_done_ = 0;
  // The answer buffer (kept from one exchange to the next).
  std::unique_ptr<uint8_t[]> in_;
  std::size_t in_cap_ = 0;
  std::size_t in_end_ = 0;
  msg::Response response_;
  base::Error err_;
  base::Error cause_;
  Failure failure_;
};

}  // namespace client

#endif  // CHK_CLIENT_CLIENT_H_
