#include "internal/frame/frame.h"

#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "internal/base/io.h"
#include "internal/base/strcat.h"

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

namespace {

// A descriptor accepted by a daemon is blocking, and a blocking read or write
// would wait past any deadline. So no call here may block: a socket is read and
// written with MSG_DONTWAIT, any other descriptor only after poll() said that it
// is ready, and with at most PIPE_BUF bytes per write (what a ready pipe takes
// without waiting).

base::Error OpError(std::string_view op, std::string_view text) {
  return base::Error::New(base::StrCat(op, ": ", text));
}

// Waits for `events` until the deadline; an error on timeout or failure.
base::Error Wait(int fd, short events, std::string_view op, Clock::time_point deadline) {
  const base::WaitStatus w = base::WaitFd(fd, events, deadline);
  if (w.timed_out) return OpError(op, base::kTimeoutText);
  if (!w.ok()) return OpError(op, base::StrCat("poll: ", base::ErrnoText(w.errnum)));
  return {};
}

// Reads exactly buf.size() bytes; *eof when the peer closed first.
base::Error ReadFull(int fd, std::span<uint8_t> buf, Clock::time_point deadline, bool* eof) {
  bool socket = true;
  std::size_t done = 0;
  while (done < buf.size()) {
    ssize_t n;
    if (socket) {
      n = ::recv(fd, buf.data() + done, buf.size() - done, MSG_DONTWAIT);
      if (n < 0 && errno == ENOTSOCK) {
        socket = false;
        continue;
      }
    } else {
      if (base::Error err = Wait(fd, POLLIN, "read", deadline)) return err;
      n = ::read(fd, buf.data() + done, buf.size() - done);
    }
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
    return OpError("read", base::ErrnoText(e));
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
      n = ::sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == ENOTSOCK) {
        socket = false;
        continue;
      }
    } else {
      if (base::Error err = Wait(fd, POLLOUT, "write", deadline)) return err;
      // The pieces cut to PIPE_BUF bytes in all.
      iovec cut[2];
      int count = 0;
      for (std::size_t i = first, room = PIPE_BUF; i < 2 && room > 0; ++i, ++count) {
        cut[count] = parts[i];
        if (cut[count].iov_len > room) cut[count].iov_len = room;
        room -= cut[count].iov_len;
      }
      n = ::writev(fd, cut, count);
    }
    if (n < 0) {
      const int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) {
        if (base::Error err = Wait(fd, POLLOUT, "write", deadline)) return err;
        continue;
      }
      return OpError("write", base::ErrnoText(e));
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
