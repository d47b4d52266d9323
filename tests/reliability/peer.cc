/*
 * Forks a child that plays a scripted daemon on a Unix socket, and steers it from the test over
 * two one-way pipes. Mark bytes go from the script to WaitMark, and go bytes from Go to WaitGo. A
 * failed step ends only the child, with a status that Wait hands to the test, while a failed setup
 * aborts the test program. Accept, ReadN and WaitGo have no time limit of their own; the
 * destructor's SIGKILL ends a script stuck there.
 */
#include "tests/reliability/peer.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <span>
#include <thread>

#include "internal/frame/frame.h"
#include "internal/msg/message.pb.h"
#include "tests/reliability/proc.h"

namespace reliability {

namespace {

// For the child only: _exit skips the exit handlers and buffered output inherited from the test.
// Status 3 lets Wait tell this end from a finished script, which gives 0.
[[noreturn]] void PeerDie(const char* what) {
  std::fprintf(stderr, "peer: %s: %s\n", what, std::strerror(errno));
  _exit(3);
}

// True also on hangup or error, which poll reports unasked, so a read after it may still find end
// of input.
bool PollFor(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int r = ::poll(&p, 1, timeout_ms);
    if (r >= 0) return r > 0;
    if (errno != EINTR) return false;
  }
}

constexpr int kWatchdogMs = static_cast<int>(std::chrono::milliseconds(kWatchdog).count());

}  // namespace

std::vector<uint8_t> AnswerFrame(const std::string& ip, int32_t action) {
  msg::Response r;
  r.Ip = ip;
  r.Action = static_cast<msg::Response_Action>(action);
  auto [payload, err] = r.Marshal();
  if (err || frame::CheckFrameSize("answer", payload.size())) std::abort();
  std::vector<uint8_t> out(frame::kFrameHeaderSize + payload.size());
  frame::PutFrameLength(std::span(out).first<frame::kFrameHeaderSize>(), payload.size());
  std::copy(payload.begin(), payload.end(), out.begin() + frame::kFrameHeaderSize);
  return out;
}

int PeerCtl::Accept() {
  for (;;) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno != EINTR) PeerDie("accept");
  }
}

// A short result is the only sign of an end or error: with n = 10 and a client that closes after 6
// bytes, 6 come back.
std::vector<uint8_t> PeerCtl::ReadN(int fd, std::size_t n) {
  std::vector<uint8_t> got(n);
  std::size_t have = 0;
  while (have < n) {
    const ssize_t r = ::read(fd, got.data() + have, n - have);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    have += static_cast<std::size_t>(r);
  }
  got.resize(have);
  return got;
}

// The header is built again in front of the payload, so the result has the layout of AnswerFrame.
// A frame with an empty payload still gives its header, which keeps it apart from the empty result
// of a failure.
std::vector<uint8_t> PeerCtl::ReadFrame(int fd) {
  frame::ReadFrameResult r = frame::ReadFrame(fd, std::chrono::steady_clock::now() + kWatchdog);
  if (r.err || r.eof) return {};
  std::vector<uint8_t> out(frame::kFrameHeaderSize + r.payload.size());
  frame::PutFrameLength(std::span(out).first<frame::kFrameHeaderSize>(), r.payload.size());
  std::copy(r.payload.begin(), r.payload.end(), out.begin() + frame::kFrameHeaderSize);
  return out;
}

void PeerCtl::WaitReadable(int fd) {
  if (!PollFor(fd, POLLIN, kWatchdogMs)) PeerDie("nothing to read");
}

void PeerCtl::Send(int fd, const std::vector<uint8_t>& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a client that has gone into an EPIPE error here; the loop carries on
    // after a partial send.
    const ssize_t r = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) PeerDie("send");
    sent += static_cast<std::size_t>(r);
  }
}

void PeerCtl::Mark(char mark) {
  while (::write(mark_fd_, &mark, 1) < 0 && errno == EINTR) {
  }
}

void PeerCtl::WaitGo() {
  char c = 0;
  for (;;) {
    const ssize_t r = ::read(go_fd_, &c, 1);
    if (r == 1) return;
    if (r < 0 && errno == EINTR) continue;
    // End of input means that the write end in the test is closed; the script stops here with
    // status 0.
    _exit(0);  // the test has gone
  }
}

// Drops whatever the client still sends. A read error or the watchdog also ends the wait, and the
// script is not told which it was.
void PeerCtl::WaitClientClosed(int fd) {
  char buf[256];
  for (;;) {
    if (!PollFor(fd, POLLIN, kWatchdogMs)) return;
    const ssize_t r = ::read(fd, buf, sizeof(buf));
    if (r == 0 || (r < 0 && errno != EINTR)) return;
  }
}

void PeerCtl::WaitAllTaken(int fd) {
  // A Unix-domain stream socket counts what it sent as its own until the
  // receiver has read it: SIOCOUTQ is 0 once the client has taken everything.
  const auto until = std::chrono::steady_clock::now() + kWatchdog;
  for (;;) {
    int left = 0;
    if (::ioctl(fd, SIOCOUTQ, &left) != 0) PeerDie("ioctl SIOCOUTQ");
    if (left == 0) return;
    if (std::chrono::steady_clock::now() > until) PeerDie("the client does not read");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

Peer::Peer(const std::string& path, std::function<void(PeerCtl&)> script) : path_(path) {
  // The parent keeps this descriptor until the destructor, so a client can still connect and queue
  // after the script has ended.
  listen_fd_ = ListenUnix(path, 16);
  if (listen_fd_ < 0) {
    std::perror(("peer: listen " + path).c_str());
    std::abort();
  }
  int mark[2];
  int go[2];
  if (::pipe2(mark, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) std::abort();
  pid_ = ::fork();
  if (pid_ < 0) std::abort();
  // Each side closes the pipe ends it does not use. A write end left open in the reading process
  // would hide the other's death: WaitGo or WaitMark would never see end of input.
  if (pid_ == 0) {
    ::close(mark[0]);
    ::close(go[1]);
    signal(SIGPIPE, SIG_IGN);
    PeerCtl ctl(listen_fd_, mark[1], go[0]);
    script(ctl);
    _exit(0);  // no exit handlers: they belong to the test process
  }
  ::close(mark[1]);
  ::close(go[0]);
  mark_fd_ = mark[0];
  go_fd_ = go[1];
}

Peer::~Peer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::kill(pid_, SIGCONT);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  for (int fd : {listen_fd_, mark_fd_, go_fd_}) {
    if (fd >= 0) ::close(fd);
  }
  if (!path_.empty() && path_[0] != '@') ::unlink(path_.c_str());
}

// Other marks read on the way are dropped, so wait for marks in script order: after 'a' and 'b'
// are written, WaitMark('b') takes both and a later WaitMark('a') cannot find its byte.
bool Peer::WaitMark(char mark) {
  const auto until = std::chrono::steady_clock::now() + kWatchdog;
  while (std::chrono::steady_clock::now() < until) {
    if (!PollFor(mark_fd_, POLLIN, 100)) continue;
    char c = 0;
    const ssize_t r = ::read(mark_fd_, &c, 1);
    if (r == 1 && c == mark) return true;
    if (r == 0) return false;  // the peer ended
  }
  return false;
}

// The byte stays in the pipe until read, so Go may come before WaitGo; each call releases one
// WaitGo.
void Peer::Go() {
  const char c = 'g';
  while (::write(go_fd_, &c, 1) < 0 && errno == EINTR) {
  }
}

int Peer::Wait() {
  if (pid_ <= 0) return -1;
  const auto until = std::chrono::steady_clock::now() + kWatchdog;
  int st = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
      pid_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Once reaped, the pid may be reused; -1 keeps the destructor from signalling a stranger.
  pid_ = -1;
  // A peer killed by SIGKILL (9) gives 137.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

char ProcessState(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return 0;
  // "pid (comm) S ...": the name may hold blanks and parentheses.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return 0;
  return line[close + 2];
}

bool WaitState(pid_t pid, char state) {
  const auto until = std::chrono::steady_clock::now() + kWatchdog;
  while (std::chrono::steady_clock::now() < until) {
    if (ProcessState(pid) == state) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace reliability
