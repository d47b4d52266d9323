#include "cmd/chk-gate/listen.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "internal/base/strcat.h"

namespace gatesrv {
namespace {

struct Parsed {
  bool unix_socket = false;
  std::string path;
  sockaddr_storage addr{};
  socklen_t len = 0;
};

base::Error Parse(const std::string& spec, Parsed* p) {
  if (spec.starts_with("unix:")) {
    p->unix_socket = true;
    p->path = spec.substr(5);
    sockaddr_un un{};
    if (p->path.empty() || p->path.size() >= sizeof(un.sun_path)) {
      return base::Error::New(base::StrCat("listen ", spec, ": want unix:PATH, PATH shorter than ",
                                           std::to_string(sizeof(un.sun_path)), " bytes"));
    }
    un.sun_family = AF_UNIX;
    std::memcpy(un.sun_path, p->path.data(), p->path.size());
    std::memcpy(&p->addr, &un, sizeof(un));
    p->len = static_cast<socklen_t>(sizeof(un));
    return {};
  }
  const std::size_t colon = spec.rfind(':');
  base::Error bad = base::Error::New(
      base::StrCat("listen ", spec, ": want HOST:PORT ([IPv6]:PORT) or unix:PATH"));
  if (colon == std::string::npos || colon + 1 == spec.size()) return bad;
  std::string host = spec.substr(0, colon);
  const std::string_view port_text(spec.data() + colon + 1, spec.size() - colon - 1);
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

}  // namespace

base::Error CheckListenSpec(const std::string& spec) {
  Parsed p;
  return Parse(spec, &p);
}

base::Error Listen(const std::string& spec, unsigned unix_mode, Listening* out) {
  Parsed p;
  if (base::Error err = Parse(spec, &p)) return err;
  const int family = p.addr.ss_family;
  const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return SysError("listen " + spec + ": socket", errno);
  if (p.unix_socket) {
    struct stat st {};
    // Only a socket left by an earlier run is replaced, never another file.
    if (::lstat(p.path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(p.path.c_str());
  } else {
    const int one = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (family == AF_INET6) (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&p.addr), p.len) != 0) {
    const int e = errno;
    ::close(fd);
    return SysError("listen " + spec + ": bind", e);
  }
  // Connecting takes write permission on the file: the mode says who may.
  if (p.unix_socket && ::chmod(p.path.c_str(), static_cast<mode_t>(unix_mode & 07777)) != 0) {
    const int e = errno;
    ::close(fd);
    return SysError("listen " + spec + ": chmod", e);
  }
  if (::listen(fd, 4096) != 0) {
    const int e = errno;
    ::close(fd);
    return SysError("listen " + spec + ": listen", e);
  }
  out->fd = fd;
  out->family = family;
  if (p.unix_socket) {
    out->address = spec;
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
