#include "internal/frame/frame.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "internal/base/strcat.h"
#include "internal/unixsock/unixsock.h"

namespace frame {

base::Error CheckFrameSize(std::string_view what, uint64_t size) {
  if (size <= kMaxPayloadSize) return {};
  return base::Error::New(
      base::StrCat(what, " of ", size, " bytes exceeds the 65535-byte frame limit"));
}

void PutFrameLength(std::span<uint8_t, kFrameHeaderSize> out, std::size_t size) {
  out[0] = static_cast<uint8_t>(size >> 8 & 0xFF);
  out[1] = static_cast<uint8_t>(size & 0xFF);
}

scan::SplitResult ScanMsg(std::span<const uint8_t> data, bool /*at_eof*/) {
  if (data.size() <= kFrameHeaderSize) return {};
  const std::size_t n = FrameLength(data[0], data[1]);
  if (data.size() - kFrameHeaderSize < n) return {};
  return {.advance = kFrameHeaderSize + n,
          .has_token = true,
          .token = data.subspan(kFrameHeaderSize, n),
          .final = true,
          .err = {}};
}

namespace {

int RemainingMs(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Round up so that a wait never ends just before the deadline.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  constexpr long long kMaxWait = 1 << 30;
  return static_cast<int>(ms < kMaxWait ? ms : kMaxWait);
}

base::Error OpError(std::string_view op, std::string_view text) {
  return base::Error::New(base::StrCat(op, ": ", text));
}

// Waits for `events` until the deadline; an error on timeout or failure.
base::Error Wait(int fd, short events, std::string_view op, Clock::time_point deadline) {
  for (;;) {
    const int ms = RemainingMs(deadline);
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, ms);
    if (r > 0) return {};
    if (r < 0) {
      if (errno == EINTR) continue;
      return OpError(op, base::StrCat("poll: ", unixsock::ErrnoText(errno)));
    }
    if (ms == 0) return OpError(op, unixsock::kTimeoutText);
  }
}

// Reads exactly buf.size() bytes; *eof when the peer closed first.
base::Error ReadFull(int fd, std::span<uint8_t> buf, Clock::time_point deadline, bool* eof) {
  std::size_t done = 0;
  while (done < buf.size()) {
    const ssize_t n = ::read(fd, buf.data() + done, buf.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) {
      *eof = true;
      return {};
    }
    const int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      if (base::Error err = Wait(fd, POLLIN, "read", deadline)) return err;
      continue;
    }
    return OpError("read", unixsock::ErrnoText(e));
  }
  return {};
}

}  // namespace

base::Error WriteFrame(int fd, std::span<const uint8_t> payload, Clock::time_point deadline) {
  if (base::Error err = CheckFrameSize("frame", payload.size())) return err;
  uint8_t head[kFrameHeaderSize];
  PutFrameLength(head, payload.size());
  // Two pieces, one system call each time: no copy of the payload.
  iovec parts[2] = {{head, sizeof(head)}, {const_cast<uint8_t*>(payload.data()), payload.size()}};
  std::size_t left = sizeof(head) + payload.size();
  bool socket = true;
  std::size_t first = 0;  // first part with bytes left
  while (left > 0) {
    ssize_t n;
    if (socket) {
      msghdr m{};
      m.msg_iov = parts + first;
      m.msg_iovlen = 2 - first;
      n = ::sendmsg(fd, &m, MSG_NOSIGNAL);
      if (n < 0 && errno == ENOTSOCK) {
        socket = false;
        continue;
      }
    } else {
      n = ::writev(fd, parts + first, static_cast<int>(2 - first));
    }
    if (n < 0) {
      const int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        if (base::Error err = Wait(fd, POLLOUT, "write", deadline)) return err;
        continue;
      }
      return OpError("write", unixsock::ErrnoText(e));
    }
    auto done = static_cast<std::size_t>(n);
    left -= done;
    while (first < 2 && done >= parts[first].iov_len) {
      done -= parts[first].iov_len;
      parts[first].iov_len = 0;
      ++first;
    }
    if (first < 2) {
      parts[first].iov_base = static_cast<uint8_t*>(parts[first].iov_base) + done;
      parts[first].iov_len -= done;
    }
  }
  return {};
}

ReadFrameResult ReadFrame(int fd, Clock::time_point deadline, std::size_t max_payload) {
  ReadFrameResult r;
  uint8_t head[kFrameHeaderSize];
  if ((r.err = ReadFull(fd, head, deadline, &r.eof)) || r.eof) return r;
  const std::size_t n = FrameLength(head[0], head[1]);
  if (n > max_payload) {
    r.err = base::Error::New(
        base::StrCat("frame of ", n, " bytes exceeds the ", max_payload, "-byte limit"));
    return r;
  }
  r.payload.resize(n);
  if ((r.err = ReadFull(fd, r.payload, deadline, &r.eof)) || r.eof) r.payload.clear();
  return r;
}

}  // namespace frame
