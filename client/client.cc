#include "client/client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "internal/base/io.h"
#include "internal/base/strcat.h"
#include "internal/frame/frame.h"
#include "internal/frame/scan_msg.h"
#include "internal/scan/scan.h"
#include "internal/unixsock/unixsock.h"

namespace client {

namespace {

constexpr base::ErrorRep kCanceled{"exchange canceled"};
constexpr base::ErrorRep kOutOfMemory{"out of memory"};

// The failure texts of an allocation that failed, fixed so that reporting it
// needs no allocation.
constexpr base::ErrorRep kDialOutOfMemory{"Can't dial: out of memory"};
constexpr base::ErrorRep kMarshalOutOfMemory{"Can't marshal request: out of memory"};
constexpr base::ErrorRep kReadOutOfMemory{"Can't read answer: out of memory"};
constexpr base::ErrorRep kUnmarshalOutOfMemory{"Can't unmarshal answer: out of memory"};

constexpr std::string_view kDialHead = "Can't dial '";
constexpr std::string_view kFrameHead = "Can't frame request: ";
constexpr std::string_view kMarshalHead = "Can't marshal request: ";
constexpr std::string_view kWriteHead = "Can't write to socket: ";
constexpr std::string_view kReadHead = "Can't read answer: ";
constexpr std::string_view kUnmarshalHead = "Can't unmarshal answer: ";

// The fixed failure text for an allocation that failed while reporting a
// failure of the step that `head` names.
base::Error OutOfMemory(std::string_view head) {
  if (head.data() == kDialHead.data()) return base::Error(kDialOutOfMemory);
  if (head.data() == kFrameHead.data() || head.data() == kMarshalHead.data()) {
    return base::Error(kMarshalOutOfMemory);
  }
  if (head.data() == kUnmarshalHead.data()) return base::Error(kUnmarshalOutOfMemory);
  return base::Error(kReadOutOfMemory);
}

// The kinds of the system errors that a dial and a read or write report.
Kind DialKind(int errnum) {
  switch (errnum) {
    case 0:
      return Kind::kInvalidPath;  // refused before any system call
    case ENOENT:
    case ENOTDIR:
      return Kind::kNoSocket;
    case ECONNREFUSED:
      return Kind::kRefused;
    case EACCES:
    case EPERM:
      return Kind::kPermission;
    case EAGAIN:
      return Kind::kBusy;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return Kind::kResources;
    default:
      return Kind::kOther;
  }
}

Kind IoKind(int errnum) {
  switch (errnum) {
    case ECONNRESET:
      return Kind::kReset;
    case EPIPE:
      return Kind::kClosedEarly;
    default:
      return Kind::kOther;
  }
}

constexpr Failure kDialResources{Step::kDial, Kind::kResources, 0};
constexpr Failure kFrameResources{Step::kFrame, Kind::kResources, 0};
constexpr Failure kReadResources{Step::kRead, Kind::kResources, 0};
constexpr Failure kDecodeResources{Step::kDecode, Kind::kResources, 0};

// The heap bytes that a text holds beyond the object itself.
std::size_t HeapBytes(const std::string& s) {
  // An empty string's capacity is what it holds inside itself.
  static const std::size_t inline_capacity = std::string().capacity();
  return s.capacity() > inline_capacity ? s.capacity() : 0;
}

std::size_t HeapBytes(const msg::Response& r) {
  std::size_t n = HeapBytes(r.Ip) + HeapBytes(r.Splashscreen) + HeapBytes(r.RealIp) +
                  HeapBytes(r.Captchapage) + r.Header.capacity() * sizeof(msg::Header);
  for (const msg::Header& h : r.Header) n += HeapBytes(h.Name) + HeapBytes(h.Value);
  if (r.Splashredirect) {
    n += sizeof(msg::SplashRedirect) + HeapBytes(r.Splashredirect->Location) +
         HeapBytes(r.Splashredirect->Cookie);
  }
  return n;
}

}  // namespace

constinit const base::Error ErrCanceled{kCanceled};
constinit const base::Error ErrOutOfMemory{kOutOfMemory};

Exchange::Exchange() = default;

Exchange::Exchange(Options options) : options_(options) {}

Exchange::~Exchange() {
  if (fd_ >= 0) ::close(fd_);
}

void Exchange::Start(std::string_view socket_path, const msg::Request& request,
                     Clock::time_point deadline) noexcept {
  Reset(deadline);
  // The connection is made before anything is encoded, as chk has always done:
  // a missing daemon is reported before a request that cannot be framed.
  Dial(socket_path);
  if (done()) return;
  Encode(request);
  if (done()) return;
  Write();
}

void Exchange::Reset(Clock::time_point deadline) {
  Cancel();
  err_ = {};
  cause_ = {};
  failure_ = {};
  // The last answer's storage stays for the next decode, up to its bound;
  // response() shows an all-zero answer until this exchange is answered.
  TrimAnswerStorage();
  deadline_ = deadline;
  (void)out_.Resize(0);
  out_done_ = 0;
  in_end_ = 0;
  outcome_ = Outcome::kPending;
  want_ = Want::kWrite;  // in flight from here on
}

void Exchange::Dial(std::string_view socket_path) {
  try {
    path_.assign(socket_path);
  } catch (const std::bad_alloc&) {
    return EndFailed(base::Error(kDialOutOfMemory), ErrOutOfMemory, kDialResources);
  }
  unixsock::ConnectResult connected;
  try {
    connected = unixsock::Connect(socket_path);
  } catch (const std::bad_alloc&) {
    // No room for the dial's own text: the plain text, as chk has always given.
    return EndFailed(ErrOutOfMemory, ErrOutOfMemory, kDialResources);
  }
  auto& [fd, dial_err, errnum] = connected;
  if (dial_err) {
    const Failure failure{Step::kDial, DialKind(errnum), errnum};
    try {
      return EndFailed(
          base::Error::New(base::StrCat(kDialHead, socket_path, "': ", dial_err.Message())),
          dial_err, failure);
    } catch (const std::bad_alloc&) {
      return EndFailed(base::Error(kDialOutOfMemory), ErrOutOfMemory, failure);
    }
  }
  fd_ = fd;
}

void Exchange::Encode(const msg::Request& request) {
  const int64_t size = request.Size();
  base::Error too_large;
  try {
    too_large = frame::CheckFrameSize("request", static_cast<uint64_t>(size));
  } catch (const std::bad_alloc&) {
    return EndFailed(ErrOutOfMemory, ErrOutOfMemory, {Step::kFrame, Kind::kTooLarge, 0});
  }
  if (too_large) return EndStepFailed(kFrameHead, too_large, {Step::kFrame, Kind::kTooLarge, 0});
  // The frame is built in one buffer, the length and then the encoding written
  // in place behind it, so that it goes out with one write.
  const auto payload_size = static_cast<std::size_t>(size);
  if (!out_.Resize(frame::kFrameHeaderSize + payload_size)) {
    return EndFailed(base::Error(kMarshalOutOfMemory), ErrOutOfMemory, kFrameResources);
  }
  const std::span<uint8_t> out = out_.span();
  frame::PutFrameLength(out.first<frame::kFrameHeaderSize>(), payload_size);
  auto [written, marshal_err] = request.MarshalToSizedBuffer(out.subspan(frame::kFrameHeaderSize));
  if (marshal_err) return EndStepFailed(kMarshalHead, marshal_err, {Step::kFrame, Kind::kOther, 0});
  // The encoder writes backwards from the end of its buffer, exactly the Size()
  // it computed (the codec's round-trip fuzz target checks that): fewer bytes
  // would leave the front of the payload unwritten.
  assert(written == size);
  (void)written;
}

Want Exchange::Advance() noexcept {
  switch (want_) {
    case Want::kWrite:
      Write();
      break;
    case Want::kRead:
      Read();
      break;
    case Want::kNothing:
      break;
  }
  return want_;
}

Outcome Exchange::Wait() noexcept {
  while (!done()) {
    // However the wait ends (ready, timed out, failed), Advance finds out what
    // the socket allows and whether the deadline has passed.
    (void)base::WaitFd(fd_, static_cast<short>(want_), deadline_);
    Advance();
  }
  return outcome_;
}

void Exchange::Cancel() noexcept {
  if (done()) return;
  EndFailed(ErrCanceled, ErrCanceled, {Step::kCancel, Kind::kCanceled, 0});
}

void Exchange::Write() {
  while (out_done_ < out_.size()) {
    const ssize_t n = ::send(fd_, out_.data() + out_done_, out_.size() - out_done_, MSG_NOSIGNAL);
    if (n >= 0) {
      out_done_ += static_cast<std::size_t>(n);
      continue;
    }
    const int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      if (TimedOut()) {
        return EndIoFailed(kWriteHead, "write", base::kTimeoutText,
                           {Step::kWrite, Kind::kTimeout, 0});
      }
      want_ = Want::kWrite;
      return;
    }
    return EndIoFailed(kWriteHead, "write", "write: ", {Step::kWrite, IoKind(e), e});
  }
  // The daemon cannot have answered yet: wait for it before the first read.
  want_ = Want::kRead;
}

void Exchange::Read() {
  for (;;) {
    if (in_end_ == in_cap_) {
      // Full (or not yet allocated) and the splitter wants more: grow by the
      // token reader's rule.
      if (in_cap_ >= frame::kMaxAnswerSize) {
        return EndStepFailed(kReadHead, scan::ErrTooLong, {Step::kRead, Kind::kTooLarge, 0});
      }
      const std::size_t cap = scan::NextBufferSize(in_cap_, frame::kMaxAnswerSize);
      std::unique_ptr<uint8_t[]> grown(new (std::nothrow) uint8_t[cap]);
      if (!grown) return EndFailed(base::Error(kReadOutOfMemory), ErrOutOfMemory, kReadResources);
      if (in_end_ > 0) std::memcpy(grown.get(), in_.get(), in_end_);
      in_ = std::move(grown);
      in_cap_ = cap;
    }
    const ssize_t n = ::read(fd_, in_.get() + in_end_, in_cap_ - in_end_);
    if (n > 0) {
      in_end_ += static_cast<std::size_t>(n);
      const scan::SplitResult split = frame::ScanMsg(std::span(in_.get(), in_end_), false);
      if (split.has_token) return Decode(split.token);
      // A read that filled the buffer may have left more behind; otherwise
      // wait for the rest.
      if (in_end_ < in_cap_) return;
      continue;
    }
    const int e = n == 0 ? 0 : errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      if (TimedOut()) {
        return EndIoFailed(kReadHead, "read", base::kTimeoutText, {Step::kRead, Kind::kTimeout, 0});
      }
      return;
    }
    // End of input or a read error: the splitter has its last say.
    const scan::SplitResult split = frame::ScanMsg(std::span(in_.get(), in_end_), true);
    if (split.has_token) return Decode(split.token);
    if (e == 0) return End(Outcome::kNoAnswer);
    return EndIoFailed(kReadHead, "read", "read: ", {Step::kRead, IoKind(e), e});
  }
}

void Exchange::Decode(std::span<const uint8_t> payload) {
  base::Error err;
  try {
    err = response_.UnmarshalReuse(payload);
  } catch (const std::bad_alloc&) {
    return EndFailed(base::Error(kUnmarshalOutOfMemory), ErrOutOfMemory, kDecodeResources);
  }
  if (err) return EndStepFailed(kUnmarshalHead, err, {Step::kDecode, Kind::kBadAnswer, 0});
  End(Outcome::kAnswered);
}

const msg::Response& Exchange::response() const {
  static const msg::Response kNone;
  return outcome_ == Outcome::kAnswered ? response_ : kNone;
}

msg::Response Exchange::TakeResponse() {
  if (outcome_ != Outcome::kAnswered) return {};
  msg::Response r = std::move(response_);
  response_.Reset();
  return r;
}

bool Exchange::TimedOut() const { return Clock::now() >= deadline_; }

void Exchange::EndIoFailed(std::string_view head, std::string_view op, std::string_view text,
                           Failure failure) {
  try {
    const std::string full = failure.errnum == 0
                                 ? std::string(text)
                                 : base::StrCat(text, base::ErrnoText(failure.errnum));
    EndStepFailed(head, unixsock::OpError(fd_, path_, op, full), failure);
  } catch (const std::bad_alloc&) {
    EndFailed(OutOfMemory(head), ErrOutOfMemory, failure);
  }
}

void Exchange::EndStepFailed(std::string_view head, const base::Error& cause, Failure failure) {
  try {
    EndFailed(base::Error::New(base::StrCat(head, cause.Message())), cause, failure);
  } catch (const std::bad_alloc&) {
    EndFailed(OutOfMemory(head), ErrOutOfMemory, failure);
  }
}

void Exchange::EndFailed(base::Error full, const base::Error& cause, Failure failure) {
  err_ = std::move(full);
  cause_ = cause;
  failure_ = failure;
  End(Outcome::kFailed);
}

void Exchange::End(Outcome outcome) {
  outcome_ = outcome;
  want_ = Want::kNothing;
  // The one place where the socket is closed: inside the call that ends the
  // exchange, on the caller's thread (client.h's contract for event loops).
  if (fd_ >= 0) {
    if (!options_.leave_open) ::close(fd_);
    fd_ = -1;
  }
  if (outcome != Outcome::kAnswered) TrimAnswerStorage();
}

void Exchange::TrimAnswerStorage() {
  if (HeapBytes(response_) > kKeptAnswerStorage) response_ = msg::Response();
}

Result Ask(std::string_view socket_path, const msg::Request& request,
           std::chrono::nanoseconds timeout) {
  // A bound beyond a century is no bound; keep the sum inside the clock's range.
  constexpr std::chrono::nanoseconds kLongest = std::chrono::hours(24 * 365 * 100);
  if (timeout < std::chrono::nanoseconds::zero()) timeout = std::chrono::nanoseconds::zero();
  if (timeout > kLongest) timeout = kLongest;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
  Exchange x;
  x.Start(socket_path, request, deadline);
  Result r;
  r.outcome = x.Wait();
  r.response = x.TakeResponse();
  r.err = x.err();
  r.cause = x.cause();
  r.failure = x.failure();
  return r;
}

Result Check(std::string_view socket_path, std::string_view ip, std::chrono::nanoseconds timeout) {
  msg::Request request;
  request.Ip = ip;
  return Ask(socket_path, request, timeout);
}

}  // namespace client
