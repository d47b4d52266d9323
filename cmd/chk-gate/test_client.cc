#include "cmd/chk-gate/test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace gatesrv_test {

std::optional<std::string> HttpAnswer::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
  }
  return std::nullopt;
}

HttpClient::HttpClient(const std::string& address) {
  if (address.starts_with("unix:")) {
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    const std::string path = address.substr(5);
    std::memcpy(un.sun_path, path.data(), path.size());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&un), sizeof(un)) != 0) {
      std::fprintf(stderr, "connect %s: %s\n", address.c_str(), std::strerror(errno));
      std::abort();
    }
  } else {
    const std::size_t colon = address.rfind(':');
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port =
        htons(static_cast<uint16_t>(std::strtoul(address.c_str() + colon + 1, nullptr, 10)));
    (void)inet_pton(AF_INET, address.substr(0, colon).c_str(), &in.sin_addr);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&in), sizeof(in)) != 0) {
      std::fprintf(stderr, "connect %s: %s\n", address.c_str(), std::strerror(errno));
      std::abort();
    }
  }
  // A hung server fails the test rather than holding it: a minute is far past
  // anything the gate waits for.
  timeval tv{60, 0};
  (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

HttpClient::~HttpClient() {
  if (fd_ >= 0) ::close(fd_);
}

void HttpClient::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;  // the server closed; Read reports it
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::optional<HttpAnswer> HttpClient::Read() {
  auto fill = [&]() {
    char buf[16384];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffer_.append(buf, static_cast<std::size_t>(n));
      return true;
    }
  };
  std::size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  HttpAnswer a;
  const std::string head = buffer_.substr(0, end + 2);
  buffer_.erase(0, end + 4);
  std::size_t line_end = head.find("\r\n");
  const std::string status_line = head.substr(0, line_end);
  if (status_line.size() < 12) return std::nullopt;
  a.status = static_cast<int>(std::strtol(status_line.c_str() + 9, nullptr, 10));
  std::size_t pos = line_end + 2;
  while (pos < head.size()) {
    line_end = head.find("\r\n", pos);
    const std::string line = head.substr(pos, line_end - pos);
    pos = line_end + 2;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::size_t v = colon + 1;
    while (v < line.size() && line[v] == ' ') ++v;
    a.headers.emplace_back(line.substr(0, colon), line.substr(v));
  }
  std::size_t length = 0;
  if (auto cl = a.Header("Content-Length")) length = std::strtoul(cl->c_str(), nullptr, 10);
  while (buffer_.size() < length) {
    if (!fill()) return std::nullopt;
  }
  a.body = buffer_.substr(0, length);
  buffer_.erase(0, length);
  return a;
}

bool HttpClient::WaitClosed() {
  char c;
  for (;;) {
    const ssize_t n = ::recv(fd_, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
    buffer_.push_back(c);
  }
}

std::string Get(std::string_view target, const std::vector<std::string>& headers) {
  std::string r = "GET ";
  r += target;
  r += " HTTP/1.1\r\nHost: gate.test\r\n";
  for (const std::string& h : headers) {
    r += h;
    r += "\r\n";
  }
  r += "\r\n";
  return r;
}

double MetricValue(std::string_view text, std::string_view name,
                   const std::vector<std::string>& labels) {
  double sum = -1;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.starts_with(name) || line.size() <= name.size()) continue;
    if (line[name.size()] != '{' && line[name.size()] != ' ') continue;
    bool all = true;
    for (const std::string& l : labels) all = all && line.find(l) != std::string_view::npos;
    if (!all) continue;
    const std::string value(line.substr(line.rfind(' ') + 1));
    sum = std::max(sum, 0.0) + std::strtod(value.c_str(), nullptr);
  }
  return sum;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace gatesrv_test
