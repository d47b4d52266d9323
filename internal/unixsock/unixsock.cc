#include "internal/unixsock/unixsock.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "internal/base/io.h"
#include "internal/base/strcat.h"

namespace unixsock {

namespace {

// Bytes of sun_path; a named path needs one more for its terminating zero.
constexpr std::size_t kPathRoom = sizeof(sockaddr_un::sun_path);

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
  // With the descriptor limit at 3 or below there is no number from 3 up, which
  // fcntl reports as EINVAL (3 is beyond the limit); that is the limit's EMFILE.
  const int e = moved < 0 && errno == EINVAL ? EMFILE : errno;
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
  // The OS ends a filesystem path at its first zero byte: "d/a.sock\0x" would
  // reach d/a.sock.
  if (!abstract && path.find('\0') != std::string_view::npos) return 0;
  std::memcpy(addr->sun_path, path.data(), path.size());
  std::size_t len = offsetof(sockaddr_un, sun_path) + path.size();
  if (abstract) {
    addr->sun_path[0] = '\0';
  } else {
    ++len;  // the terminating zero
  }
  return static_cast<unsigned>(len);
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

ConnectResult Connect(std::string_view path) {
  if (path.empty()) return {-1, base::Error::New("dial unix : missing address"), 0};
  sockaddr_un addr;
  const auto len = static_cast<socklen_t>(MakeAddress(path, &addr));
  if (len == 0) return {-1, DialError(path, "connect", base::ErrnoText(EINVAL)), 0};

  const int fd = NewSocket();
  if (fd < 0) {
    const int e = errno;
    return {-1, DialError(path, "socket", base::ErrnoText(e)), e};
  }
  for (;;) {
    // A Unix-domain connect completes or fails at once; EAGAIN means that the
    // daemon's queue of pending connections is full, and we do not wait for room.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0) break;
    const int e = errno;
    if (e == EINTR) continue;
    if (e == EISCONN) break;  // an interrupted attempt completed after all
    ::close(fd);
    return {-1, DialError(path, "connect", base::ErrnoText(e)), e};
  }
  return {fd, {}};
}

}  // namespace unixsock
