/*
 * Builds the table of good, cut-off, malformed and late answers for a stub daemon to play, each
 * with the result its client should end with. A script either sends fixed bytes (Raw) or gives the
 * DENY verdict, cut, paced or ended in a set way (Shaped). Answered, NoAnswer and Failed then pair
 * the script with one of the three endings and leave the fields that this ending does not use at
 * neutral values.
 */
#include "internal/testing/answer_faults.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "internal/base/error.h"
#include "internal/msg/message.pb.h"
#include "internal/scan/scan.h"
#include "internal/testing/hex.h"

namespace testing_util {

namespace {

using std::chrono::milliseconds;
using Ending = AnswerFault::Ending;

constexpr char kDeny1234[] = "00 13 0a 07 31 2e 32 2e 33 2e 34 10 00 18 02 22 00 32 00 42 00";

StubScript Deny() {
  // The verdict is keyed by the address that the cases ask about; 2 is the action that the
  // answered cases built on this script expect.
  StubScript s;
  s.verdicts.actions[std::string(kFaultAddress)] = 2;
  return s;
}

StubScript Raw(std::vector<uint8_t> bytes) {
  StubScript s;
  s.raw = std::move(bytes);
  return s;
}

// close_after counts bytes of the answer: 0 sends none of it, 2 just the length, and nullopt sets
// no cut.
StubScript Shaped(std::optional<std::size_t> close_after, StubScript::End end, std::size_t chunk,
                  milliseconds delay) {
  StubScript s = Deny();
  s.close_after = close_after;
  s.end = end;
  s.chunk = chunk;
  s.delay = delay;
  return s;
}

// Puts the payload's length in front of it as two bytes, high byte first: 65534 becomes FF FE. The
// length does not count its own two bytes.
std::vector<uint8_t> Framed(const msg::Response& r) {
  auto [payload, err] = r.Marshal();
  std::vector<uint8_t> f(2 + payload.size());
  f[0] = static_cast<uint8_t>(payload.size() >> 8);
  f[1] = static_cast<uint8_t>(payload.size() & 0xFF);
  std::copy(payload.begin(), payload.end(), f.begin() + 2);
  return f;
}

// The initialisers here and in the two helpers below are positional, so a field added to
// AnswerFault or moved within it has to be matched in all three.
AnswerFault Answered(const char* name, StubScript script, int32_t action) {
  return {name, std::move(script), milliseconds(60000), Ending::kAnswered, action, {}, {}, {}, 0,
          {}};
}

AnswerFault NoAnswer(const char* name, StubScript script) {
  return {name, std::move(script), milliseconds(60000), Ending::kNoAnswer, -1, {}, {}, {}, 0, {}};
}

// step and kind are kept as views, so callers have to pass text that outlives the table, such as
// literals. cause stays empty unless the error is a fixed value that can be recognised by
// identity.
AnswerFault Failed(const char* name, StubScript script, milliseconds timeout, std::string text,
                   std::string_view step, std::string_view kind, int errnum = 0,
                   base::Error cause = {}) {
  return {name,   std::move(script), timeout, Ending::kFailed, -1, std::move(text), step, kind,
          errnum, std::move(cause)};
}

}  // namespace

std::vector<AnswerFault> AnswerFaults(const std::string& peer) {
  msg::Response biggest;  // a 65534-byte payload: the largest answer frame taken
  // With the two length bytes in front, the frame comes to 65536 bytes.
  biggest.Ip = std::string(65520, 'a');
  biggest.Action = msg::Response_Action::CAPTCHA;
  std::vector<uint8_t> too_long = {0xFF, 0xFF};  // announces 65535 and sends them all
  // The frame is 65537 bytes with its length, one more than the largest frame above.
  too_long.resize(2 + 65535, 0);
  std::vector<uint8_t> two_frames = FromHex(kDeny1234);
  // On its own this second frame stands for action 0, so the expected 2 shows that it was ignored.
  for (uint8_t b : FromHex("00 0b 0a 07 31 2e 32 2e 33 2e 34 10 00")) two_frames.push_back(b);
  // Closes with the request unread, once it has arrived: closing earlier would
  // race the client's write (a broken pipe there instead of a reset here).
  StubScript unread = Deny();
  unread.close_after = 0;
  unread.end = StubScript::End::kReset;

  const auto kClose = StubScript::End::kClose;
  const auto kHold = StubScript::End::kHold;
  // For cases that have to run into the timeout, so each costs the tests only a fifth of a second.
  const milliseconds kShort(200);
  const milliseconds kLong(60000);  // a hang bound, never met by an honest run
  const std::string timeout = "Can't read answer: read unix @->" + peer + ": i/o timeout";
  const std::string reset =
      "Can't read answer: read unix @->" + peer + ": read: connection reset by peer";

  std::vector<AnswerFault> cases;
  // Answers as bytes.
  cases.push_back(Answered("DENY", Raw(FromHex(kDeny1234)), 2));
  cases.push_back(
      Answered("no action: PASS", Raw(FromHex("00 0b 0a 07 31 2e 32 2e 33 2e 34 10 00")), 0));
  cases.push_back(Answered("two frames: only the first counts", Raw(two_frames), 2));
  cases.push_back(Answered("the largest frame is taken", Raw(Framed(biggest)), 7));
  cases.push_back(NoAnswer("nothing", Raw({})));
  cases.push_back(NoAnswer("part of a frame", Raw(FromHex("00 13 0a 07 31"))));
  // An empty payload is not taken as an answer until something follows it: 00 00 alone ends as no
  // answer, while the next case, one byte longer, gets as far as decoding and fails there on the
  // missing field.
  cases.push_back(NoAnswer("00 00 then end", Raw(FromHex("00 00"))));
  cases.push_back(Failed("00 00 then a byte", Raw(FromHex("00 00 00")), kLong,
                         R"(Can't unmarshal answer: proto: required field "ip" not set)", "decode",
                         "bad_answer"));
  cases.push_back(Failed("length 65535 never fits", Raw(too_long), kLong,
                         "Can't read answer: scan: token too long", "read", "too_large", 0,
                         scan::ErrTooLong));
  cases.push_back(Failed("malformed payload", Raw(FromHex("00 02 0a 05")), kLong,
                         "Can't unmarshal answer: unexpected EOF", "decode", "bad_answer", 0,
                         base::ErrUnexpectedEof));
  cases.push_back(Failed("overlong varint",
                         Raw(FromHex("00 0c 10 ff ff ff ff ff ff ff ff ff ff 01")), kLong,
                         "Can't unmarshal answer: proto: integer overflow", "decode", "bad_answer",
                         0, msg::ErrIntOverflowMessage));
  // The answer in pieces.
  cases.push_back(Answered("1-byte pieces", Shaped(std::nullopt, kClose, 1, milliseconds(0)), 2));
  cases.push_back(
      Answered("1-byte pieces, spaced out", Shaped(std::nullopt, kClose, 1, milliseconds(2)), 2));
  // Two-byte pieces put the length in a piece of its own, so the client knows the size before it
  // has any payload.
  cases.push_back(
      Answered("the length, then the rest", Shaped(std::nullopt, kClose, 2, milliseconds(5)), 2));
  cases.push_back(Answered("3-byte pieces", Shaped(std::nullopt, kClose, 3, milliseconds(1)), 2));
  // The daemon ends the connection.
  cases.push_back(NoAnswer("closes without answering", Shaped(0, kClose, 0, milliseconds(0))));
  cases.push_back(NoAnswer("closes after the length", Shaped(2, kClose, 0, milliseconds(0))));
  // A frame that lacks just its last byte counts as no answer, not as a decoding failure.
  cases.push_back(NoAnswer("closes one byte short", Shaped(20, kClose, 0, milliseconds(0))));
  cases.push_back(Failed("resets",
                         Shaped(std::nullopt, StubScript::End::kReset, 0, milliseconds(0)), kLong,
                         reset, "read", "reset", ECONNRESET));
  cases.push_back(
      Failed("closes before reading", unread, kLong, reset, "read", "reset", ECONNRESET));
  // The daemon is silent.
  cases.push_back(Failed("never answers", Shaped(0, kHold, 0, milliseconds(0)), kShort, timeout,
                         "read", "timeout"));
  cases.push_back(Failed("sends part of a frame, then nothing",
                         Shaped(5, kHold, 0, milliseconds(0)), kShort, timeout, "read", "timeout"));
  // At 40 ms a piece, only about five bytes arrive within the 200 ms. No single wait is long, so a
  // client that restarted its timeout on each read would not end this way.
  cases.push_back(Failed("too slow in total, though every piece comes soon",
                         Shaped(std::nullopt, kHold, 1, milliseconds(40)), kShort, timeout, "read",
                         "timeout"));
  return cases;
}

}  // namespace testing_util
