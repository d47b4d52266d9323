#include "internal/unixsock/unixsock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

#include "internal/base/strcat.h"

namespace unixsock {

namespace {

// Bytes of sun_path; a named path needs one more for its terminating zero.
constexpr std::size_t kPathRoom = sizeof(sockaddr_un::sun_path);

// The system error texts of the failure reports, spelled here rather than taken
// from strerror: the C library's texts are capitalised ("Connection refused"),
// translated under LC_MESSAGES and worded differently between versions, and the
// command's reports must read the same, byte for byte, on every host. The table
// holds the numbers a connect, read, write or poll on a Unix-domain socket (or
// the standard output) can report, and a few more; others print as "errno <n>".
std::string_view TableText(int errnum) {
  switch (errnum) {
    case EPERM:
      return "operation not permitted";
    case ENOENT:
      return "no such file or directory";
    case ESRCH:
      return "no such process";
    case EINTR:
      return "interrupted system call";
    case EIO:
      return "input/output error";
    case ENXIO:
      return "no such device or address";
    case E2BIG:
      return "argument list too long";
    case EBADF:
      return "bad file descriptor";
    case EAGAIN:
      return "resource temporarily unavailable";
    case ENOMEM:
      return "cannot allocate memory";
    case EACCES:
      return "permission denied";
    case EFAULT:
      return "bad address";
    case EBUSY:
      return "device or resource busy";
    case EEXIST:
      return "file exists";
    case ENODEV:
      return "no such device";
    case ENOTDIR:
      return "not a directory";
    case EISDIR:
      return "is a directory";
    case EINVAL:
      return "invalid argument";
    case ENFILE:
      return "too many open files in system";
    case EMFILE:
      return "too many open files";
    case ENOTTY:
      return "inappropriate ioctl for device";
    case EFBIG:
      return "file too large";
    case ENOSPC:
      return "no space left on device";
    case EROFS:
      return "read-only file system";
    case EPIPE:
      return "broken pipe";
    case ENAMETOOLONG:
      return "file name too long";
    case ENOSYS:
      return "function not implemented";
    case ELOOP:
      return "too many levels of symbolic links";
    case EPROTO:
      return "protocol error";
    case EOVERFLOW:
      return "value too large for defined data type";
    case ENOTSOCK:
      return "socket operation on non-socket";
    case EDESTADDRREQ:
      return "destination address required";
    case EMSGSIZE:
      return "message too long";
    case EPROTOTYPE:
      return "protocol wrong type for socket";
    case ENOPROTOOPT:
      return "protocol not available";
    case EPROTONOSUPPORT:
      return "protocol not supported";
    case ESOCKTNOSUPPORT:
      return "socket type not supported";
    case EOPNOTSUPP:
      return "operation not supported";
    case EAFNOSUPPORT:
      return "address family not supported by protocol";
    case EADDRINUSE:
      return "address already in use";
    case EADDRNOTAVAIL:
      return "cannot assign requested address";
    case ENETDOWN:
      return "network is down";
    case ENETUNREACH:
      return "network is unreachable";
    case ECONNABORTED:
      return "software caused connection abort";
    case ECONNRESET:
      return "connection reset by peer";
    case ENOBUFS:
      return "no buffer space available";
    case EISCONN:
      return "transport endpoint is already connected";
    case ENOTCONN:
      return "transport endpoint is not connected";
    case ESHUTDOWN:
      return "cannot send after transport endpoint shutdown";
    case ETIMEDOUT:
      return "connection timed out";
    case ECONNREFUSED:
      return "connection refused";
    case EHOSTUNREACH:
      return "no route to host";
    case EALREADY:
      return "operation already in progress";
    case EINPROGRESS:
      return "operation now in progress";
    case EDQUOT:
      return "disk quota exceeded";
    case ECANCELED:
      return "operation canceled";
    default:
      return {};
  }
}

}  // namespace

base::Error DialError(std::string_view path, std::string_view syscall, std::string_view text) {
  return base::Error::New(base::StrCat("dial unix ", path, ": ", syscall, ": ", text));
}

int NewSocket() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0 || fd > 2) return fd;
  // A standard stream is closed: a write meant for it must not reach the daemon.
  // The copy shares the non-blocking status; F_DUPFD_CLOEXEC sets close-on-exec.
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int e = errno;
  ::close(fd);
  errno = e;
  return moved;
}

unsigned MakeAddress(std::string_view path, sockaddr_un* addr) {
  std::memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  const bool abstract = path[0] == '@' || path[0] == '\0';
  // An abstract name has no terminating zero, so it may fill sun_path.
  if (path.size() > kPathRoom || (!abstract && path.size() == kPathRoom)) return 0;
  std::memcpy(addr->sun_path, path.data(), path.size());
  std::size_t len = offsetof(sockaddr_un, sun_path) + path.size();
  if (abstract) {
    addr->sun_path[0] = '\0';
  } else {
    ++len;  // the terminating zero
  }
  return static_cast<unsigned>(len);
}

namespace {

int RemainingMs(Clock::time_point deadline) {
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Round up so that a wait never ends just before the deadline.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  constexpr long long kMaxWait = 1 << 30;
  return static_cast<int>(ms < kMaxWait ? ms : kMaxWait);
}

}  // namespace

std::string ErrnoText(int errnum) {
  std::string_view text = TableText(errnum);
  if (!text.empty()) return std::string(text);
  return base::StrCat("errno ", errnum);
}

Conn::Conn(int fd, std::string_view path, Clock::time_point deadline)
    : fd_(fd), path_(path), deadline_(deadline) {}

Conn::Conn(Conn&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      deadline_(other.deadline_),
      wrote_(other.wrote_) {}

Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    deadline_ = other.deadline_;
    wrote_ = other.wrote_;
  }
  return *this;
}

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

std::string PeerName(int fd, std::string_view path) {
  sockaddr_un addr{};
  socklen_t len = sizeof(addr);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      len <= offsetof(sockaddr_un, sun_path) || len > sizeof(addr)) {
    return std::string(path);
  }
  std::size_t n = len - offsetof(sockaddr_un, sun_path);
  if (addr.sun_path[0] == '\0') {
    std::string name(addr.sun_path, n);
    name[0] = '@';
    return name;
  }
  return std::string(addr.sun_path, ::strnlen(addr.sun_path, n));
}

base::Error OpError(int fd, std::string_view path, std::string_view op, std::string_view text) {
  return base::Error::New(base::StrCat(op, " unix @->", PeerName(fd, path), ": ", text));
}

std::string Conn::PeerName() const { return unixsock::PeerName(fd_, path_); }

base::Error Conn::OpError(std::string_view op, std::string_view text) const {
  return unixsock::OpError(fd_, path_, op, text);
}

bool Conn::Wait(short events, std::string_view op, base::Error* err) const {
  for (;;) {
    const int ms = RemainingMs(deadline_);
    // With the deadline passed this still takes what is already there.
    pollfd p{fd_, events, 0};
    const int r = ::poll(&p, 1, ms);
    if (r > 0) return true;
    if (r < 0) {
      if (errno == EINTR) continue;
      *err = OpError(op, base::StrCat("poll: ", ErrnoText(errno)));
      return false;
    }
    if (ms == 0) {
      *err = OpError(op, kTimeoutText);
      return false;
    }
    // Woken just before the deadline: wait for the rest.
  }
}

IoResult Conn::Write(std::span<const uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      wrote_ = true;
      continue;
    }
    int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN) {
      base::Error err;
      if (!Wait(POLLOUT, "write", &err)) return {done, err};
      continue;
    }
    return {done, OpError("write", base::StrCat("write: ", ErrnoText(e)))};
  }
  return {done, {}};
}

IoResult Conn::Read(std::span<uint8_t> buf) {
  if (std::exchange(wrote_, false)) {
    // Right after our write the daemon cannot have answered yet: a read would
    // only fail with EAGAIN, so wait first and save that system call.
    base::Error err;
    if (!Wait(POLLIN, "read", &err)) return {0, err};
  }
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return {static_cast<std::size_t>(n), {}};
    int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN) {
      base::Error err;
      if (!Wait(POLLIN, "read", &err)) return {0, err};
      continue;
    }
    return {0, OpError("read", base::StrCat("read: ", ErrnoText(e)))};
  }
}

ConnectResult Connect(std::string_view path) {
  if (path.empty()) return {-1, base::Error::New("dial unix : missing address"), 0};
  sockaddr_un addr;
  const auto len = static_cast<socklen_t>(MakeAddress(path, &addr));
  if (len == 0) return {-1, DialError(path, "connect", ErrnoText(EINVAL)), 0};

  const int fd = NewSocket();
  if (fd < 0) {
    const int e = errno;
    return {-1, DialError(path, "socket", ErrnoText(e)), e};
  }
  for (;;) {
    // A Unix-domain connect completes or fails at once; EAGAIN means that the
    // daemon's queue of pending connections is full, and we do not wait for room.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0) break;
    const int e = errno;
    if (e == EINTR) continue;
    if (e == EISCONN) break;  // an interrupted attempt completed after all
    ::close(fd);
    return {-1, DialError(path, "connect", ErrnoText(e)), e};
  }
  return {fd, {}};
}

DialResult Dial(std::string_view path, Clock::time_point deadline) {
  auto [fd, err, errnum] = Connect(path);
  (void)errnum;
  if (err) return {Conn(), err};
  return {Conn(fd, path, deadline), {}};
}

}  // namespace unixsock
