// What a verdict daemon does with one connection's bytes: take the request
// frame (2-byte big-endian length, then the encoded Request), decode it, decide,
// and frame the encoded Response. Checks itself against the bytes that chk sends
// for 1.2.3.4 and the answer it expects; exits 0 when all agree.
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "internal/msg/message.pb.h"

namespace {

struct Answer {
  std::vector<uint8_t> frame;  // empty when the request is refused
  std::string error;
};

Answer HandleRequestFrame(std::span<const uint8_t> in) {
  if (in.size() < 2) return {{}, "short frame"};
  const size_t n = size_t{in[0]} << 8 | in[1];
  if (in.size() - 2 < n) return {{}, "short frame"};

  msg::Request req;
  if (base::Error err = req.Unmarshal(in.subspan(2, n))) return {{}, std::string(err.Message())};

  msg::Response resp;
  resp.Ip = req.Ip;
  resp.Status = msg::Response_Status::OK;
  resp.Action = req.Ip == "1.2.3.4" ? msg::Response_Action::DENY : msg::Response_Action::PASS;

  auto [payload, err] = resp.Marshal();
  if (err) return {{}, std::string(err.Message())};
  if (payload.size() > 0xFFFF) return {{}, "answer too long for a frame"};
  std::vector<uint8_t> frame;
  frame.reserve(payload.size() + 2);
  frame.push_back(static_cast<uint8_t>(payload.size() >> 8));
  frame.push_back(static_cast<uint8_t>(payload.size() & 0xFF));
  frame.insert(frame.end(), payload.begin(), payload.end());
  return {frame, ""};
}

int failures = 0;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "FAIL: %s\n", what);
    ++failures;
  }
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

  Answer a = HandleRequestFrame(request);
  Check(a.error.empty(), "the request decodes");
  Check(a.frame == want, "the answer frame holds the expected bytes");

  msg::Response back;
  Check(!back.Unmarshal(std::span<const uint8_t>(want).subspan(2)), "the answer decodes");
  Check(msg::String(msg::GetAction(&back)) == "DENY", "the action is named DENY");

  // An empty payload lacks the required ip: the decoder refuses it.
  const std::vector<uint8_t> empty = {0x00, 0x00};
  Answer refused = HandleRequestFrame(empty);
  Check(refused.frame.empty() && !refused.error.empty(), "an empty request is refused");

  if (failures == 0) std::puts("ok");
  return failures == 0 ? 0 : 1;
}
