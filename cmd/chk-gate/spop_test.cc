/*
 * Checks the SPOP codec byte by byte, from varints and typed data up to whole frames, for reading
 * and for writing. Wire bytes are written as hex: Str and Framed supply the lengths, FromHex feeds
 * the readers and ToHex shows what the writers produced. The reading tests follow the course of a
 * connection: ScanFrame cuts a frame from the stream, ParseHello and Negotiate settle the terms,
 * and MessageReader and KvReader walk a NOTIFY. Malformed and cut input must end in an error or in
 * a wait for more bytes.
 */
#include "cmd/chk-gate/spop.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "internal/testing/hex.h"

namespace gatesrv::spop {
namespace {

using testing_util::FromHex;
using testing_util::ToHex;

// A short text as the wire has it: a one-byte length (under 240), the bytes.
std::string Str(std::string_view text) {
  // The plain cast is right only below 240, where a varint is the byte itself; a longer text would
  // need PutVarint.
  std::string out(1, static_cast<char>(text.size()));
  out.append(text);
  // Hex text, not raw bytes, so that it can be joined with the literals. Pieces are joined both
  // with and without a space between them, and FromHex has to take both.
  return ToHex(std::span(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
}

// The length field in front of a frame's hex.
std::vector<uint8_t> Framed(const std::string& hex) {
  std::vector<uint8_t> body = FromHex(hex);
  // The length is big-endian and leaves itself out. The two upper bytes are fixed at zero, so a
  // body has to stay under 65536 bytes.
  std::vector<uint8_t> out{0, 0, static_cast<uint8_t>(body.size() >> 8),
                           static_cast<uint8_t>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::span<const uint8_t> Span(const std::string& s) {
  // The view owns nothing: the string must outlive it and must not change while it is in use.
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A first byte of 240 or more says that others follow; the second counts in steps of 16, the third
// in steps of 2048, and each later one in steps 128 times larger. So fc f0 06 is 252 + 240 * 16 +
// 6 * 2048 = 16380. The table takes the values on both sides of each change in length, such as
// 2287 and 2288.
TEST(Varint, DocumentedBoundaries) {
  struct Case {
    uint64_t value;
    const char* hex;
  } const cases[] = {
      {0, "00"},
      {239, "ef"},
      {240, "f0 00"},
      {2287, "ff 7f"},
      {2288, "f0 80 00"},
      {264431, "ff ff 7f"},
      {264432, "f0 80 80 00"},
      {33818863, "ff ff ff 7f"},
      {33818864, "f0 80 80 80 00"},
      {16380, "fc f0 06"},
      {std::numeric_limits<uint32_t>::max(), "ff f0 fe fe 7e"},
      {std::numeric_limits<uint64_t>::max(), "ff f0 fe fe fe fe fe fe fe 0e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    std::string enc;
    PutVarint(c.value, &enc);
    EXPECT_EQ(ToHex(Span(enc)), c.hex);
    // VarintSize must agree with what PutVarint writes, or a size worked out in advance would not
    // match the frame.
    EXPECT_EQ(VarintSize(c.value), enc.size());
    const std::vector<uint8_t> bytes = FromHex(c.hex);
    Reader r(bytes);
    uint64_t got = 0;
    ASSERT_TRUE(r.Varint(&got));
    EXPECT_EQ(got, c.value);
    // The reader must stop exactly at the end of the number, because the next field starts there.
    EXPECT_TRUE(r.empty());
  }
}

// The tenth byte counts in steps of 2^60, so 0e there still gives 2^64 - 1 while 0f no longer
// fits. An eleventh byte would be shifted by 67 bits, which a 64-bit value cannot hold, so it is
// refused even when it is zero.
TEST(Varint, RefusesOverflowAndCuts) {
  const char* const bad[] = {
      "",                                  // nothing
      "f0",                                // a continuation missing
      "f0 80",                             // cut after a continuation byte
      "ff f0 fe fe fe fe fe fe fe 0f",     // one over 2^64 - 1
      "ff f0 fe fe fe fe fe fe fe 7f",     // far over
      "f0 80 80 80 80 80 80 80 80 80 00",  // past 64 bits of shift
  };
  for (const char* hex : bad) {
    SCOPED_TRACE(hex);
    const std::vector<uint8_t> bytes = FromHex(hex);
    Reader r(bytes);
    uint64_t got = 0;
    EXPECT_FALSE(r.Varint(&got));
    EXPECT_TRUE(r.failed());
    EXPECT_FALSE(r.Byte(nullptr));  // failed stays failed, touches nothing
  }
}

// The low four bits of the first byte are the type and the high four are flags. A boolean lives in
// the flags alone: 01 is false and 11 is true, with no byte after it. A negative int32 travels
// sign-extended to 64 bits, which is why -1 takes the same ten bytes as the largest uint64.
TEST(Data, EveryType) {
  struct Case {
    const char* name;
    const char* hex;
    // Numbers land in u and texts in bytes; the rows for addresses want both to stay empty, as
    // their bytes are checked apart below the loop.
    DataType type;
    uint64_t u;
    std::string_view bytes;
  } const cases[] = {
      {"null", "00", DataType::kNull, 0, ""},
      {"false", "01", DataType::kBool, 0, ""},
      {"true", "11", DataType::kBool, 1, ""},
      {"int32", "02 05", DataType::kInt32, 5, ""},
      {"int32 -1", "02 ff f0 fe fe fe fe fe fe fe 0e", DataType::kInt32,
       std::numeric_limits<uint64_t>::max(), ""},
      {"uint32", "03 ff f0 fe fe 7e", DataType::kUint32, 0xffffffffu, ""},
      {"int64", "04 f0 00", DataType::kInt64, 240, ""},
      {"uint64", "05 ff f0 fe fe fe fe fe fe fe 0e", DataType::kUint64,
       std::numeric_limits<uint64_t>::max(), ""},
      {"ipv4", "06 c0 00 02 01", DataType::kIpv4, 0, ""},
      {"ipv6", "07 20 01 0d b8 00 00 00 00 00 00 00 00 00 00 00 01", DataType::kIpv6, 0, ""},
      {"string", "08 03 61 62 63", DataType::kString, 0, "abc"},
      {"binary with NUL", "09 02 00 ff", DataType::kBinary, 0, std::string_view("\0\xff", 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> bytes = FromHex(c.hex);
    Reader r(bytes);
    Value v;
    ASSERT_TRUE(r.Data(&v));
    EXPECT_TRUE(r.empty());
    EXPECT_EQ(v.type, c.type);
    // A boolean is reported in its own field, so u is not compared for it.
    if (c.type == DataType::kBool) {
      EXPECT_EQ(v.boolean, c.u == 1);
    } else {
      EXPECT_EQ(v.u, c.u);
    }
    EXPECT_EQ(v.bytes, c.bytes);
  }
  const std::vector<uint8_t> v4 = FromHex("06 c0 00 02 01");
  Reader r(v4);
  Value v;
  ASSERT_TRUE(r.Data(&v));
  // The address is kept in network order: the first byte on the wire, c0 or 192, is ip[0].
  EXPECT_EQ(v.ip[0], 0xc0);
  EXPECT_EQ(v.ip[3], 0x01);
}

// The uint32 row decodes to 4294967504, 209 more than the type can hold, and must be refused
// instead of cut to 32 bits. The row with a length of 4294967295 has no bytes behind it, so a
// length has to be compared with what is left before it is used.
TEST(Data, RefusesMalformed) {
  const char* const bad[] = {
      "0a",                    // reserved type
      "0f",                    // reserved type
      "03 f0 fe fe fe 7e",     // uint32 over 32 bits
      "02 f0 80 80 80 80 00",  // int32 neither 32 bits nor a sign extension
      "06 c0 00 02",           // ipv4 short
      "07 20 01",              // ipv6 short
      "08 04 61 62 63",        // string longer than the frame
      "09 ff f0 fe fe 7e",     // length of 4 GiB, no bytes
      "08",                    // no length
  };
  for (const char* hex : bad) {
    SCOPED_TRACE(hex);
    const std::vector<uint8_t> bytes = FromHex(hex);
    Reader r(bytes);
    Value v;
    EXPECT_FALSE(r.Data(&v));
  }
}

// A HAPROXY-HELLO as HAProxy 2.6 sends it.
std::string HelloHex(const std::string& items) { return "01 00 00 00 01 00 00 " + items; }

// Each item is a name, a type byte and the value: 08 marks a string and 03 a uint32. The frame
// size fc f0 06 is 16380.
const std::string kVersions = Str("supported-versions") + " 08 " + Str("2.0");
const std::string kFrameSize = Str("max-frame-size") + " 03 fc f0 06";
const std::string kCaps = Str("capabilities") + " 08 " + Str("pipelining,async");

TEST(ScanFrame, HelloFromTheDocument) {
  const std::vector<uint8_t> wire =
      Framed(HelloHex(kVersions + kFrameSize + kCaps + Str("healthcheck") + " 11" +
                      Str("engine-id") + " 08 " + Str("E1")));
  Frame f;
  std::size_t used = 0;
  Status st = Status::kNormal;
  ASSERT_EQ(ScanFrame(wire, kDefaultFrameSize, &f, &used, &st), Scan::kFrame);
  // The count of used bytes includes the four of the length field, so a caller can step straight
  // to the next frame.
  EXPECT_EQ(used, wire.size());
  EXPECT_EQ(f.type, FrameType::kHaproxyHello);
  EXPECT_EQ(f.flags, kFlagFin);
  EXPECT_EQ(f.stream_id, 0u);
  Hello h;
  ASSERT_EQ(ParseHello(f.payload, &h), Status::kNormal);
  EXPECT_EQ(h.versions, "2.0");
  EXPECT_EQ(h.max_frame_size, 16380u);
  EXPECT_EQ(h.capabilities, "pipelining,async");
  EXPECT_TRUE(h.healthcheck);
  EXPECT_EQ(h.engine_id, "E1");

  // Every proper prefix waits for more; nothing is read past it.
  for (std::size_t n = 0; n < wire.size(); ++n) {
    // A copy of exactly n bytes, not a view into the whole wire, so that a read past the end
    // leaves the buffer and a memory checker can see it.
    const std::vector<uint8_t> cut(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_EQ(ScanFrame(cut, kDefaultFrameSize, &f, &used, &st), Scan::kNeedMore) << n;
  }
}

// The limit counts the bytes after the length field: 00 00 01 01 is 257 and too big for 256, while
// 00 00 01 00 is 256 and just waits for its body. Once the length is satisfied, a header that does
// not fit inside the frame is invalid, not a reason to wait.
TEST(ScanFrame, Errors) {
  struct Case {
    const char* name;
    std::vector<uint8_t> wire;
    uint32_t max;
    Scan want;
    Status status;
  } const cases[] = {
      // Refused from the length alone, before its bytes arrive.
      {"over the max frame size", FromHex("00 00 01 01"), 256, Scan::kError, Status::kTooBig},
      {"4 GiB", FromHex("ff ff ff ff"), kDefaultFrameSize, Scan::kError, Status::kTooBig},
      {"at the max frame size", FromHex("00 00 01 00"), 256, Scan::kNeedMore, Status::kNormal},
      {"empty frame", FromHex("00 00 00 00"), 256, Scan::kError, Status::kInvalid},
      {"flags cut", Framed("03 00 00"), 256, Scan::kError, Status::kInvalid},
      {"frame id missing", Framed("03 00 00 00 01 05"), 256, Scan::kError, Status::kInvalid},
      {"stream id overflows", Framed("03 00 00 00 01 ff f0 fe fe fe fe fe fe fe 7f 00"), 256,
       Scan::kError, Status::kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Frame f;
    std::size_t used = 0;
    Status st = Status::kNormal;
    EXPECT_EQ(ScanFrame(c.wire, c.max, &f, &used, &st), c.want);
    // While more bytes are needed the status must stay at the kNormal it was given.
    EXPECT_EQ(st, c.status);
  }
}

// The three items are required and each has its own status when missing, while the health check
// and engine id may be left out, as in the first row. An item of the wrong type is invalid, not
// treated as missing.
TEST(ParseHello, Statuses) {
  struct Case {
    const char* name;
    std::string items;
    Status want;
  } const cases[] = {
      {"all there", kVersions + kFrameSize + kCaps, Status::kNormal},
      {"any order", kCaps + kVersions + kFrameSize, Status::kNormal},
      {"unknown item ignored", Str("x-new") + " 00" + kVersions + kFrameSize + kCaps,
       Status::kNormal},
      {"no versions", kFrameSize + kCaps, Status::kNoVersion},
      {"no frame size", kVersions + kCaps, Status::kNoFrameSize},
      {"no capabilities", kVersions + kFrameSize, Status::kNoCapabilities},
      {"frame size as a string", kVersions + Str("max-frame-size") + " 08 " + Str("1") + kCaps,
       Status::kInvalid},
      {"versions as binary", Str("supported-versions") + " 09 " + Str("2.0") + kFrameSize + kCaps,
       Status::kInvalid},
      {"cut value", kVersions + kFrameSize + Str("capabilities") + " 08 05 61", Status::kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> payload = FromHex(c.items);
    Hello h;
    EXPECT_EQ(ParseHello(payload, &h), c.want);
  }
}

// The agreed size is the smaller of the two offers, and 256 is the lowest accepted. A version
// needs major 2 and a minor, so "2.1" passes while "20.0" and "2" do not. Capabilities match as
// whole words once spaces are trimmed, so "pipeliningx" does not switch pipelining on.
TEST(Negotiate, VersionsSizesCapabilities) {
  struct Case {
    const char* name;
    std::string_view versions;
    uint32_t theirs;
    std::string_view caps;
    Status want;
    uint32_t size;
    bool pipelining;
    bool async;
  } const cases[] = {
      {"HAProxy 2.6", "2.0", 16380, "pipelining,async", Status::kNormal, 16380, true, true},
      {"theirs bigger", "2.0", 1u << 20, "pipelining", Status::kNormal, 16380, true, false},
      {"theirs smaller", "2.0", 1024, "", Status::kNormal, 1024, false, false},
      {"the smallest", "2.0", 256, "async", Status::kNormal, 256, false, true},
      {"too small", "2.0", 255, "", Status::kBadFrameSize, 0, false, false},
      {"spaces and a later minor", " 2.1 , 1.0", 4096, " pipelining ", Status::kNormal, 4096, true,
       false},
      {"major 1 only", "1.0", 4096, "", Status::kBadVersion, 0, false, false},
      {"major 3 only", "3.0", 4096, "", Status::kBadVersion, 0, false, false},
      {"major 20", "20.0", 4096, "", Status::kBadVersion, 0, false, false},
      {"not a version", "2", 4096, "", Status::kBadVersion, 0, false, false},
      {"empty", "", 4096, "", Status::kBadVersion, 0, false, false},
      {"capability as a prefix", "2.0", 4096, "pipeliningx,asyncx", Status::kNormal, 4096, false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Hello h;
    h.versions = c.versions;
    h.max_frame_size = c.theirs;
    h.capabilities = c.caps;
    Agreed a;
    EXPECT_EQ(Negotiate(h, kDefaultFrameSize, true, true, &a), c.want);
    // After a refusal nothing was agreed, so the result's fields are not looked at.
    if (c.want != Status::kNormal) continue;
    EXPECT_EQ(a.max_frame_size, c.size);
    EXPECT_EQ(a.pipelining, c.pipelining);
    EXPECT_EQ(a.async, c.async);
  }
  // An agent that offers nothing works without either.
  Hello h;
  h.versions = "2.0";
  h.max_frame_size = 4096;
  h.capabilities = "pipelining,async";
  Agreed a;
  // A capability holds only when both sides have it: HAProxy names both here, and the two false
  // arguments turn them off.
  ASSERT_EQ(Negotiate(h, kDefaultFrameSize, false, false, &a), Status::kNormal);
  EXPECT_FALSE(a.pipelining);
  EXPECT_FALSE(a.async);
}

// A NOTIFY with two messages: "check" (ip as IPv4, ua) and "other" (no args).
const std::string kNotify = "03 00 00 00 01 f0 01 07" + Str("check") + " 02" + Str("ip") +
                            " 06 c0 00 02 01" + Str("ua") + " 08 " + Str("curl/8") + Str("other") +
                            " 00";

TEST(MessageReader, Notify) {
  const std::vector<uint8_t> wire = Framed(kNotify);
  Frame f;
  std::size_t used = 0;
  Status st = Status::kNormal;
  ASSERT_EQ(ScanFrame(wire, 256, &f, &used, &st), Scan::kFrame);
  EXPECT_EQ(f.type, FrameType::kNotify);
  EXPECT_EQ(f.stream_id, 256u);  // f0 01: 240 + 16
  EXPECT_EQ(f.frame_id, 7u);
  MessageReader mr(f.payload);
  Message m;
  ASSERT_TRUE(mr.Next(&m));
  EXPECT_EQ(m.name, "check");
  ASSERT_EQ(m.nargs, 2);
  // The pair reader needs the announced count as well as the bytes, since the arguments have no
  // end mark of their own.
  KvReader args(m.args, m.nargs);
  Kv kv;
  ASSERT_TRUE(args.Next(&kv));
  EXPECT_EQ(kv.name, "ip");
  EXPECT_EQ(kv.value.type, DataType::kIpv4);
  ASSERT_TRUE(args.Next(&kv));
  EXPECT_EQ(kv.name, "ua");
  EXPECT_EQ(kv.value.bytes, "curl/8");
  EXPECT_FALSE(args.Next(&kv));  // its count reached, though bytes follow
  EXPECT_FALSE(args.failed());
  ASSERT_TRUE(mr.Next(&m));  // positioned whether or not the args were read
  EXPECT_EQ(m.name, "other");
  EXPECT_EQ(m.nargs, 0);
  EXPECT_FALSE(mr.Next(&m));
  // Next returns false both at the end and on an error; only failed() tells the two apart, so a
  // caller has to ask after its loop.
  EXPECT_FALSE(mr.failed());

  // Every cut of the payload ends in failure, never a read past it, never a
  // message with fewer arguments than it announced.
  for (std::size_t n = 1; n < f.payload.size(); ++n) {
    MessageReader cut(f.payload.first(n));
    std::size_t seen = 0;
    while (cut.Next(&m)) ++seen;
    EXPECT_LE(seen, 1u) << n;
    // A cut just after the first message is a clean end; anywhere else, a failure.
    const std::size_t first_end = f.payload.size() - 7;  // "other" and its count
    if (n != first_end) {
      EXPECT_TRUE(cut.failed()) << n;
    }
  }
}

TEST(FrameWriter, AgentFrames) {
  std::string out;
  // Only the capability that was agreed is announced: with async false, the list is "pipelining"
  // alone.
  WriteAgentHello({.max_frame_size = 16380, .pipelining = true, .async = false}, &out);
  EXPECT_EQ(ToHex(Span(out)), ToHex(Framed("65 00 00 00 01 00 00" + Str("version") + " 08 " +
                                           Str("2.0") + Str("max-frame-size") + " 03 fc f0 06" +
                                           Str("capabilities") + " 08 " + Str("pipelining"))));
  out.clear();
  WriteAgentDisconnect(Status::kTooBig, &out);
  EXPECT_EQ(ToHex(Span(out)), ToHex(Framed("66 00 00 00 01 00 00" + Str("status-code") + " 03 03" +
                                           Str("message") + " 08 " + Str("frame is too big"))));
  // The ACK repeats the ids; set-var and unset-var as the document lays them out.
  out.clear();
  // The first 256 is the frame size and the second the stream id, which appears as f0 01 in the
  // expected bytes.
  FrameWriter w(&out, 256, FrameType::kAck, 256, 7);
  ASSERT_TRUE(w.SetVarString(VarScope::kTransaction, "outcome", "deny"));
  ASSERT_TRUE(w.SetVarUint(VarScope::kTransaction, "status", 403));
  ASSERT_TRUE(w.UnsetVar(VarScope::kTransaction, "x"));
  w.Finish();
  // After the ids, each action is its code, its argument count and the scope: 01 03 02 sets a
  // variable, 02 02 02 unsets one. The status 403 is written as f3 0a, that is 243 + 10 * 16.
  EXPECT_EQ(ToHex(Span(out)), ToHex(Framed("67 00 00 00 01 f0 01 07 01 03 02" + Str("outcome") +
                                           " 08 " + Str("deny") + " 01 03 02" + Str("status") +
                                           " 03 f3 0a" + " 02 02 02" + Str("x"))));
}

TEST(FrameWriter, NeverBeyondTheFrameSize) {
  // Text already in the output shows that the writer appends and that its size and room leave out
  // what was there before.
  std::string out = "kept";
  FrameWriter w(&out, 256, FrameType::kAck, 1, 1);
  const std::size_t head = w.size();  // length, type, flags, two ids
  // The header is 11 bytes with its length field, of which 7 count against the frame size, so 249
  // are left.
  EXPECT_EQ(w.room(), 256 - (head - 4));
  // The largest string that fits exactly, then not one byte more.
  const std::size_t name = 1 + 1;  // "v"
  // The first guess of 243 allows for the type byte but not for the length. From 240 on the length
  // takes two bytes, so the loop steps down to 241: 3 + 2 + 1 + 2 + 241 = 249, exactly the room.
  std::size_t n = w.room() - 3 - name - 1;
  while (BytesDataSize(n) > w.room() - 3 - name) --n;
  std::string big(n + 1, 'p');
  const std::size_t before = out.size();
  EXPECT_FALSE(w.SetVarBinary(VarScope::kTransaction, "v", big));
  // A variable that does not fit must leave no partial bytes behind, or the next action would
  // start in the middle of it.
  EXPECT_EQ(out.size(), before);
  big.pop_back();
  ASSERT_TRUE(w.SetVarBinary(VarScope::kTransaction, "v", big));
  EXPECT_EQ(w.room(), 0u);
  // Even an unset with an empty name needs a few bytes, so a full frame refuses it.
  EXPECT_FALSE(w.UnsetVar(VarScope::kTransaction, ""));
  w.Finish();
  EXPECT_EQ(out.substr(0, 4), "kept");
  // What was written reads back as one frame within the size.
  const std::span<const uint8_t> frame = Span(out).subspan(4);
  Frame f;
  std::size_t used = 0;
  Status st = Status::kNormal;
  ASSERT_EQ(ScanFrame(frame, 256, &f, &used, &st), Scan::kFrame);
  EXPECT_EQ(used, frame.size());
  // The frame is filled to its last byte: 256 bytes and the length field in front.
  EXPECT_EQ(used, 4u + 256u);
}

}  // namespace
}  // namespace gatesrv::spop
