// What a verdict daemon does with one connection: read the request frame, decode
// it, decide, and write the answer frame, with the installed frame helpers. Runs
// both ends of a socket pair: chk's side sends the bytes that chk sends for
// 1.2.3.4 and takes the answer frame by its length field; exits 0 when all agree.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "internal/frame/frame.h"
#include "internal/msg/message.pb.h"

namespace {

// The daemon's side of one connection: one request frame in, one answer frame
// out, the whole exchange within `deadline`. Gives the failure text, empty when
// answered.
std::string Serve(int fd, frame::Clock::time_point deadline) {
  frame::ReadFrameResult in = frame::ReadFrame(fd, deadline);
  if (in.err) return std::string(in.err.Message());
  if (in.eof) return "the client closed the connection before a whole request";

  msg::Request req;
  if (base::Error err = req.Unmarshal(in.payload)) return std::string(err.Message());

  msg::Response resp;
  resp.Ip = req.Ip;
  resp.Status = msg::Response_Status::OK;
  resp.Action = req.Ip == "1.2.3.4" ? msg::Response_Action::DENY : msg::Response_Action::PASS;

  auto [payload, err] = resp.Marshal();
  if (err) return std::string(err.Message());
  // chk takes at most kMaxAnswerSize bytes, length field included.
  if (payload.size() > frame::kMaxAnswerSize - frame::kFrameHeaderSize) {
    return "answer too long for chk";
  }
  if (base::Error werr = frame::WriteFrame(fd, payload, deadline)) {
    return std::string(werr.Message());
  }
  return "";
}

int failures = 0;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "FAIL: %s\n", what);
    ++failures;
  }
}

// Sends `request` (a whole frame, as chk writes it) to a daemon served on the
// other end of a socket pair; gives what the daemon wrote back and its failure
// text.
struct Exchange {
  std::vector<uint8_t> answer;
  std::string error;
};

Exchange Ask(const std::vector<uint8_t>& request) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {{}, "socketpair"};
  Exchange x;
  if (write(fds[0], request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    x.error = "write of the request";
  }
  shutdown(fds[0], SHUT_WR);  // one request per connection
  if (x.error.empty()) x.error = Serve(fds[1], frame::Clock::now() + std::chrono::seconds(10));
  close(fds[1]);
  uint8_t buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) x.answer.insert(x.answer.end(), buf, buf + n);
  close(fds[0]);
  return x;
}

}  // namespace

int main() {
  // chk's request for 1.2.3.4: ip set, the other six texts empty.
  const std::vector<uint8_t> request = {0x00, 0x15, 0x0A, 0x07, '1',  '.',  '2',  '.',
                                        '3',  '.',  '4',  0x12, 0x00, 0x1A, 0x00, 0x22,
                                        0x00, 0x32, 0x00, 0x3A, 0x00, 0x42, 0x00};
  // ip 1.2.3.4, status OK, action DENY, the other texts empty.
  const std::vector<uint8_t> want = {0x00, 0x13, 0x0A, 0x07, '1',  '.',  '2',  '.',  '3',  '.', '4',
                                     0x10, 0x00, 0x18, 0x02, 0x22, 0x00, 0x32, 0x00, 0x42, 0x00};

  Exchange x = Ask(request);
  Check(x.error.empty(), "the request is answered");
  Check(x.answer == want, "the answer frame holds the expected bytes");

  // chk's side: the length field announces the rest of what was read.
  const bool whole =
      x.answer.size() >= frame::kFrameHeaderSize &&
      frame::FrameLength(x.answer[0], x.answer[1]) == x.answer.size() - frame::kFrameHeaderSize;
  Check(whole, "the answer is one whole frame");
  msg::Response back;
  Check(whole && !back.Unmarshal(std::span(x.answer).subspan(frame::kFrameHeaderSize)),
        "the answer decodes");
  Check(msg::String(msg::GetAction(&back)) == "DENY", "the action is named DENY");

  // An empty payload lacks the required ip: the decoder refuses it, nothing is
  // written back.
  Exchange refused = Ask({0x00, 0x00});
  Check(refused.answer.empty() && !refused.error.empty(), "an empty request is refused");

  // A frame cut short: the client closed first, no answer.
  Exchange cut = Ask({0x00, 0x15, 0x0A});
  Check(cut.answer.empty() && !cut.error.empty(), "a cut request frame is refused");

  if (failures == 0) std::puts("ok");
  return failures == 0 ? 0 : 1;
}
