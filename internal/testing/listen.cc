#include "internal/testing/listen.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

#include "internal/unixsock/unixsock.h"

namespace testing_util {
namespace {

int CloseKeepingErrno(int fd) {
  const int e = errno;
  ::close(fd);
  errno = e;
  return -1;
}

}  // namespace

int BindUnix(const std::string& path) {
  sockaddr_un addr;
  const unsigned len = path.empty() ? 0 : unixsock::MakeAddress(path, &addr);
  if (len == 0) {
    errno = EINVAL;
    return -1;
  }
  if (path[0] != '@') ::unlink(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), static_cast<socklen_t>(len)) != 0) {
    return CloseKeepingErrno(fd);
  }
  return fd;
}

int ListenUnix(const std::string& path, int backlog) {
  const int fd = BindUnix(path);
  if (fd < 0) return -1;
  if (::listen(fd, backlog) != 0) return CloseKeepingErrno(fd);
  return fd;
}

}  // namespace testing_util
