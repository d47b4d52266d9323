// The exchange's read path over a real socket, fed any answer bytes in any
// pieces: the outcome is the one that the frame rules and the decoder give for
// the whole answer at once, whatever the cuts, and the answer decoded in the
// exchange equals the one decoded directly.
//
// Input: byte 0 is the piece size (1 to 256 bytes per write); bit 0 of byte 1
// appends 65,536 zero bytes to the answer, sent 4096 at a time (so that frames
// too long for the answer buffer are reached); the rest is the answer.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/client.h"
#include "internal/frame/frame.h"
#include "internal/msg/message.pb.h"
#include "internal/testing/listen.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "exchange_fuzz: %s\n", what);
    std::abort();
  }
}

// One listening socket for the whole run, in the abstract namespace.
struct Listener {
  std::string path;
  int fd = -1;
  Listener() {
    path = "@chk-exchange-fuzz-" + std::to_string(::getpid());
    fd = testing_util::ListenUnix(path, 4);
    Check(fd >= 0, "listen");
  }
};

// Advances the exchange until it ends or wants to wait longer than `ms`.
void Drive(client::Exchange& x, int ms) {
  while (!x.done()) {
    pollfd p{x.fd(), static_cast<short>(x.want()), 0};
    if (::poll(&p, 1, ms) == 0) return;
    x.Advance();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Listener listener;
  if (size < 2) return 0;
  const std::size_t piece = std::size_t{data[0]} + 1;
  std::vector<uint8_t> answer(data + 2, data + size);
  if (data[1] & 1) answer.resize(answer.size() + 65536, 0);

  client::Exchange x;
  msg::Request req;
  req.Ip = "1.2.3.4";
  x.Start(listener.path, req, client::Clock::now() + std::chrono::seconds(20));
  Check(!x.done(), "start");
  const int peer = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  Check(peer >= 0, "accept");
  // The whole request frame first, so that closing later resets nothing.
  auto request = frame::ReadFrame(peer, client::Clock::now() + std::chrono::seconds(5));
  Check(!request.err && !request.eof, "request frame");

  std::size_t sent = 0;
  while (sent < answer.size() && !x.done()) {
    const std::size_t n = std::min(sent < size - 2 ? piece : 4096, answer.size() - sent);
    const ssize_t w = ::send(peer, answer.data() + sent, n, MSG_NOSIGNAL);
    if (w > 0) sent += static_cast<std::size_t>(w);
    Drive(x, w > 0 ? 0 : 10);
  }
  ::shutdown(peer, SHUT_WR);
  Drive(x, 5000);
  ::close(peer);
  Check(x.done(), "ended");

  // The expectation from the whole answer at once.
  const std::size_t n =
      answer.size() >= 2 ? frame::FrameLength(answer[0], answer[1]) : std::size_t{0};
  const bool whole = answer.size() > 2 && answer.size() >= 2 + n && 2 + n <= frame::kMaxAnswerSize;
  if (whole) {
    msg::Response want;
    const base::Error err = want.Unmarshal(std::span(answer).subspan(2, n));
    if (err) {
      Check(x.outcome() == client::Outcome::kFailed, "decode failure is a failure");
      Check(x.err().Message() == "Can't unmarshal answer: " + std::string(err.Message()),
            "decode failure text");
      Check(x.response() == msg::Response(), "nothing kept after a failure");
    } else {
      Check(x.outcome() == client::Outcome::kAnswered, "answered");
      Check(x.response() == want, "the same answer");
    }
  } else if (answer.size() >= frame::kMaxAnswerSize) {
    Check(x.outcome() == client::Outcome::kFailed, "too long is a failure");
    Check(x.err().Message() == "Can't read answer: scan: token too long", "too long text");
  } else {
    Check(x.outcome() == client::Outcome::kNoAnswer, "no answer");
  }
  return 0;
}
