#include "cmd/chk-gate/listen.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "internal/base/strcat.h"

namespace gatesrv {
namespace {

struct Parsed {
  bool unix_socket = false;
  std::string path;
  sockaddr_storage addr{};
  socklen_t len = 0;
};

base::Error Parse(const std::string& where, Parsed* p) {
  if (where.starts_with("unix:")) {
    p->unix_socket = true;
    p->path = where.substr(5);
    sockaddr_un un{};
    if (p->path.empty() || p->path.size() >= sizeof(un.sun_path)) {
      return base::Error::New(base::StrCat("listen ", where, ": want unix:PATH, PATH shorter than ",
                                           std::to_string(sizeof(un.sun_path)), " bytes"));
    }
    un.sun_family = AF_UNIX;
    std::memcpy(un.sun_path, p->path.data(), p->path.size());
    std::memcpy(&p->addr, &un, sizeof(un));
    p->len = static_cast<socklen_t>(sizeof(un));
    return {};
  }
  const std::size_t colon = where.rfind(':');
  base::Error bad = base::Error::New(
      base::StrCat("listen ", where, ": want HOST:PORT ([IPv6]:PORT) or unix:PATH"));
  if (colon == std::string::npos || colon + 1 == where.size()) return bad;
  std::string host = where.substr(0, colon);
  const std::string_view port_text(where.data() + colon + 1, where.size() - colon - 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) return bad;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &in6.sin6_addr) != 1) {
      return bad;
    }
    std::memcpy(&p->addr, &in6, sizeof(in6));
    p->len = sizeof(in6);
    return {};
  }
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &in.sin_addr) != 1) return bad;
  std::memcpy(&p->addr, &in, sizeof(in));
  p->len = sizeof(in);
  return {};
}

base::Error SysError(const std::string& what, int errnum) {
  return base::Error::New(base::StrCat(what, ": ", std::strerror(errnum)));
}

// Whether the socket file at p.path is stale: a connect() that is refused
// means nobody listens there; one that succeeds means a live listener (another
// gate, most likely) owns it, and removing it would take its traffic away.
base::Error CheckStale(const std::string& where, const Parsed& p) {
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (probe < 0) return SysError("listen " + where + ": socket", errno);
  const int rc = ::connect(probe, reinterpret_cast<const sockaddr*>(&p.addr), p.len);
  const int e = rc == 0 ? 0 : errno;
  ::close(probe);
  // EAGAIN: a live listener whose backlog is full; EINPROGRESS likewise live.
  if (rc == 0 || e == EAGAIN || e == EINPROGRESS) {
    return base::Error::New(
        base::StrCat("listen ", where, ": another process is listening on this socket"));
  }
  if (e == ECONNREFUSED) return {};
  return SysError("listen " + where + ": probing the existing socket", e);
}

}  // namespace

namespace {

std::string Bound(int fd, int* family) {
  sockaddr_storage bound{};
  socklen_t len = sizeof(bound);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) return "";
  *family = bound.ss_family;
  char text[INET6_ADDRSTRLEN] = {};
  if (bound.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&bound);
    (void)inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
    return base::StrCat("[", text, "]:", std::to_string(ntohs(in6->sin6_port)));
  }
  if (bound.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&bound);
    (void)inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
    return base::StrCat(text, ":", std::to_string(ntohs(in->sin_port)));
  }
  if (bound.ss_family == AF_UNIX) {
    const auto* un = reinterpret_cast<const sockaddr_un*>(&bound);
    const std::size_t max =
        len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
    return "unix:" + std::string(un->sun_path, ::strnlen(un->sun_path, max));
  }
  return "";
}

}  // namespace

base::Error InheritedListeners(std::vector<Inherited>* out) {
  out->clear();
  const char* pid = std::getenv("LISTEN_PID");
  const char* fds = std::getenv("LISTEN_FDS");
  if (pid == nullptr || fds == nullptr) return {};
  const long want_pid = std::strtol(pid, nullptr, 10);
  const long n = std::strtol(fds, nullptr, 10);
  const char* names_env = std::getenv("LISTEN_FDNAMES");
  const std::string names = names_env != nullptr ? names_env : "";
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  if (want_pid != static_cast<long>(::getpid()) || n <= 0) return {};
  if (n > 64) return base::Error::New("LISTEN_FDS: more than 64 sockets");
  std::size_t start = 0;
  for (int i = 0; i < static_cast<int>(n); ++i) {
    const int fd = 3 + i;
    Inherited in;
    const std::size_t colon = names.find(':', start);
    if (start <= names.size()) {
      in.name = names.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    }
    start = colon == std::string::npos ? names.size() + 1 : colon + 1;
    int type = 0;
    socklen_t len = sizeof(type);
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) {
      return base::Error::New(
          base::StrCat("LISTEN_FDS: descriptor ", std::to_string(fd), " is not a stream socket"));
    }
    (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
    (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    in.listening.fd = fd;
    in.listening.address = Bound(fd, &in.listening.family);
    out->push_back(std::move(in));
  }
  return {};
}

base::Error CheckListenAddress(const std::string& where) {
  Parsed p;
  return Parse(where, &p);
}

base::Error LookUpGroup(const std::string& name, unsigned* gid) {
  if (name.empty()) return base::Error::New("unix_group: empty");
  unsigned number = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), number);
  if (ec == std::errc() && end == name.data() + name.size()) {
    // chown() reads the largest id as "leave the group as it is".
    if (number == static_cast<unsigned>(static_cast<gid_t>(-1))) {
      return base::Error::New(base::StrCat("unix_group ", name, ": not a group id"));
    }
    *gid = number;
    return {};
  }
  group g{};
  group* found = nullptr;
  std::vector<char> buf(16384);
  int rc = 0;
  while ((rc = ::getgrnam_r(name.c_str(), &g, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() <= (std::size_t{1} << 24)) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0) return SysError("unix_group " + name + ": looking it up", rc);
  if (found == nullptr) {
    return base::Error::New(base::StrCat("unix_group ", name, ": no such group"));
  }
  *gid = static_cast<unsigned>(g.gr_gid);
  return {};
}

base::Error Listen(const std::string& where, unsigned unix_mode, Listening* out) {
  return Listen(where, unix_mode, "", out);
}

base::Error Listen(const std::string& where, unsigned unix_mode, const std::string& unix_group,
                   Listening* out) {
  Parsed p;
  if (base::Error err = Parse(where, &p)) return err;
  const int family = p.addr.ss_family;
  const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return SysError("listen " + where + ": socket", errno);
  if (p.unix_socket) {
    struct stat st {};
    // Only a socket left by an earlier run is replaced, never another file
    // and never one that a live listener still answers on.
    if (::lstat(p.path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      if (base::Error err = CheckStale(where, p)) {
        ::close(fd);
        return err;
      }
      ::unlink(p.path.c_str());
    }
  } else {
    const int one = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (family == AF_INET6) (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&p.addr), p.len) != 0) {
    const int e = errno;
    ::close(fd);
    return SysError("listen " + where + ": bind", e);
  }
  // Connecting takes write permission on the file: the mode says who may.
  if (p.unix_socket && ::chmod(p.path.c_str(), static_cast<mode_t>(unix_mode & 07777)) != 0) {
    const int e = errno;
    ::close(fd);
    return SysError("listen " + where + ": chmod", e);
  }
  // The group before anyone may connect: listen() comes after it.
  if (p.unix_socket && !unix_group.empty()) {
    unsigned gid = 0;
    base::Error err = LookUpGroup(unix_group, &gid);
    if (!err && ::chown(p.path.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(gid)) != 0) {
      const int e = errno;
      err = base::Error::New(base::StrCat(
          "listen ", where, ": giving the socket to group ", unix_group, ": ", std::strerror(e),
          e == EPERM ? " (the gate's user is not a member of that group)" : ""));
    }
    if (err) {
      ::close(fd);
      ::unlink(p.path.c_str());
      return err;
    }
  }
  if (::listen(fd, 4096) != 0) {
    const int e = errno;
    ::close(fd);
    return SysError("listen " + where + ": listen", e);
  }
  out->fd = fd;
  out->family = family;
  if (p.unix_socket) {
    out->address = where;
    out->unix_path = p.path;
    return {};
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof(bound);
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  char text[INET6_ADDRSTRLEN] = {};
  if (family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&bound);
    (void)inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof(text));
    out->address = base::StrCat("[", text, "]:", std::to_string(ntohs(in6->sin6_port)));
  } else {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&bound);
    (void)inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
    out->address = base::StrCat(text, ":", std::to_string(ntohs(in->sin_port)));
  }
  return {};
}

}  // namespace gatesrv
