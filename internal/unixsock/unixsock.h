// Unix-domain stream sockets for the client library's exchange, which drives
// the socket itself and never waits: a new socket, an address, one connection
// attempt, and the error texts in the command's fixed shape:
//   "dial unix <path>: connect: <system error text>"
//   "dial unix <path>: socket: <system error text>"
//   "dial unix : missing address"              (empty path, no system call)
//   "<op> unix @-><peer>: <text>"              (OpError, for writes and reads)
// "@" is our own, unnamed end; <peer> is the daemon's end as the OS names it.
// The system error texts are base::ErrnoText's.
//
// A path that begins with "@" names a socket in the abstract namespace (the "@"
// stands for the leading zero byte; any byte may follow). Any other path must be
// shorter than 108 bytes and hold no zero byte.
#ifndef CHK_INTERNAL_UNIXSOCK_UNIXSOCK_H_
#define CHK_INTERNAL_UNIXSOCK_UNIXSOCK_H_

#include <string>
#include <string_view>

struct sockaddr_un;

#include "internal/base/error.h"

namespace unixsock {

// A new non-blocking, close-on-exec Unix-domain stream socket whose descriptor
// number is above 2, so that it never takes the place of a closed standard
// stream; -1 with errno set on failure (EMFILE when the descriptor limit leaves
// no number above 2).
int NewSocket();

// The address of `path` (non-empty) in *addr and its length; 0 when the path
// cannot be one: 108 bytes or more (more than 108 for an "@" name), or a
// filesystem path with a zero byte inside, which the OS would cut there.
unsigned MakeAddress(std::string_view path, struct sockaddr_un* addr);

struct [[nodiscard]] ConnectResult {
  int fd = -1;  // a connected socket from NewSocket, which the caller owns
  base::Error err;
  int errnum = 0;  // the failed call's system error number; 0 for an impossible path
};

// One connection attempt to `path`, never waiting (a full listen queue fails at
// once with "resource temporarily unavailable"); errors in the "dial" shape, an
// impossible path (MakeAddress gives 0) as connect's "invalid argument".
// Interrupted system calls are retried.
ConnectResult Connect(std::string_view path);

// "dial unix <path>: <syscall>: <text>"
base::Error DialError(std::string_view path, std::string_view syscall, std::string_view text);

// "<op> unix @-><peer>: <text>", <peer> as PeerName gives it (a system call).
base::Error OpError(int fd, std::string_view path, std::string_view op, std::string_view text);

// The peer of connected socket `fd` as the OS names it ("@name" in the abstract
// namespace); `path` when the OS does not say.
std::string PeerName(int fd, std::string_view path);

}  // namespace unixsock

#endif  // CHK_INTERNAL_UNIXSOCK_UNIXSOCK_H_
