// Unix-domain stream sockets: connect by path, write, read, with error texts in
// the command's fixed shape:
//   "dial unix <path>: connect: <system error text>"
//   "write unix @-><peer>: write: <system error text>"
//   "read unix @-><peer>: read: <system error text>"
//   "dial unix : missing address"              (empty path, no system call)
//   "<op> unix ...: i/o timeout"               (the deadline passed while waiting)
// "@" is our own, unnamed end; <peer> is the daemon's end as the OS names it.
//
// A path that begins with "@" names a socket in the abstract namespace (the "@"
// stands for the leading zero byte); any other path must be shorter than 108
// bytes. The socket is non-blocking: a connect never waits (a full listen queue
// fails at once with "resource temporarily unavailable"), and a write or read
// that would block waits with poll() only until the deadline (a read or write
// that finds its bytes or room at once still succeeds past the deadline). Writes never raise
// SIGPIPE. Interrupted system calls are retried.
#ifndef CHK_INTERNAL_UNIXSOCK_UNIXSOCK_H_
#define CHK_INTERNAL_UNIXSOCK_UNIXSOCK_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

struct sockaddr_un;

#include "internal/base/error.h"

namespace unixsock {

using Clock = std::chrono::steady_clock;

// The lower-case text of a system error number; "errno <n>" for numbers
// outside the table.
std::string ErrnoText(int errnum);

// The system error text of a wait that ran past its deadline.
inline constexpr std::string_view kTimeoutText = "i/o timeout";

// The pieces of a connection for callers that drive the socket themselves (the
// client library's exchange, which must never wait).

// A new non-blocking, close-on-exec Unix-domain stream socket whose descriptor
// number is above 2, so that it never takes the place of a closed standard
// stream; -1 with errno set on failure.
int NewSocket();

// The address of `path` (non-empty) in *addr and its length; 0 when the path
// does not fit (108 bytes or more, or more than 108 for an "@" name).
unsigned MakeAddress(std::string_view path, struct sockaddr_un* addr);

struct [[nodiscard]] ConnectResult {
  int fd = -1;  // a connected socket from NewSocket, which the caller owns
  base::Error err;
  int errnum = 0;  // the failed call's system error number; 0 for an impossible path
};

// One connection attempt to `path`, never waiting (a full listen queue fails at
// once with "resource temporarily unavailable"); errors in the "dial" shape.
ConnectResult Connect(std::string_view path);

// "dial unix <path>: <syscall>: <text>"
base::Error DialError(std::string_view path, std::string_view syscall, std::string_view text);

// "<op> unix @-><peer>: <text>", <peer> as PeerName gives it (a system call).
base::Error OpError(int fd, std::string_view path, std::string_view op, std::string_view text);

// The peer of connected socket `fd` as the OS names it ("@name" in the abstract
// namespace); `path` when the OS does not say.
std::string PeerName(int fd, std::string_view path);

struct [[nodiscard]] IoResult {
  std::size_t n = 0;
  base::Error err;
};

struct DialResult;

class Conn {
 public:
  Conn() = default;
  Conn(Conn&& other) noexcept;
  Conn& operator=(Conn&& other) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();  // closes the socket

  // Writes all of `data`; n is the count written (all of it unless err is set).
  IoResult Write(std::span<const uint8_t> data);
  // Reads at most buf.size() (> 0) bytes. n == 0 without an error means that
  // the daemon closed its end. The first read after a write waits for the
  // answer with poll() before it reads, since it could only find nothing.
  IoResult Read(std::span<uint8_t> buf);

  bool ok() const { return fd_ >= 0; }

  // The daemon's end as the OS names it ("@name" in the abstract namespace);
  // the dialled path when the OS does not say. Costs a system call.
  std::string PeerName() const;

 private:
  friend DialResult Dial(std::string_view path, Clock::time_point deadline);
  Conn(int fd, std::string_view path, Clock::time_point deadline);

  base::Error OpError(std::string_view op, std::string_view text) const;
  // Waits for `events` until the deadline; false (and *err set) on timeout or failure.
  bool Wait(short events, std::string_view op, base::Error* err) const;

  int fd_ = -1;
  std::string path_;
  Clock::time_point deadline_;
  bool wrote_ = false;  // a write came last: the next read waits first
};

struct [[nodiscard]] DialResult {
  Conn conn;
  base::Error err;
};

// One connection attempt to `path`. Writes and reads on the connection wait at
// most until `deadline`.
DialResult Dial(std::string_view path, Clock::time_point deadline);

}  // namespace unixsock

#endif  // CHK_INTERNAL_UNIXSOCK_UNIXSOCK_H_
