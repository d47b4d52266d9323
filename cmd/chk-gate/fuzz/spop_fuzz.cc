// The agent protocol's reader over any bytes: byte 0 chooses the max frame size
// (256 up to 65,535), the rest is what HAProxy's side of a connection sent.
// Frames are scanned one after the other as the server does; each HELLO is
// parsed and negotiated, each NOTIFY's messages and arguments read. No frame
// may be longer than the size, no view may leave the input, an agreed size is
// within both sides' bounds, and an ACK written back with what was read never
// exceeds the size and scans back as the same frame. A finding aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "cmd/chk-gate/spop.h"

namespace {

using gatesrv::spop::Agreed;
using gatesrv::spop::Frame;
using gatesrv::spop::FrameType;
using gatesrv::spop::FrameWriter;
using gatesrv::spop::Hello;
using gatesrv::spop::kMinFrameSize;
using gatesrv::spop::Kv;
using gatesrv::spop::KvReader;
using gatesrv::spop::Message;
using gatesrv::spop::MessageReader;
using gatesrv::spop::Negotiate;
using gatesrv::spop::ParseHello;
using gatesrv::spop::Scan;
using gatesrv::spop::ScanFrame;
using gatesrv::spop::Status;
using gatesrv::spop::VarScope;
using gatesrv::spop::WriteAgentHello;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "spop_fuzz: %s\n", what);
    std::abort();
  }
}

void CheckWithin(std::span<const uint8_t> all, std::string_view v) {
  if (v.empty()) return;
  const auto* b = reinterpret_cast<const uint8_t*>(v.data());
  Check(b >= all.data() && static_cast<std::size_t>(b - all.data()) <= all.size() &&
            v.size() <= all.size() - static_cast<std::size_t>(b - all.data()),
        "a view outside the input");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const uint32_t max = kMinFrameSize + uint32_t{data[0]} * 256u;
  std::span<const uint8_t> all(data + 1, size - 1);
  std::span<const uint8_t> buf = all;
  std::string ack;
  for (int frames = 0; frames < 64; ++frames) {
    Frame f;
    std::size_t used = 0;
    Status st = Status::kNormal;
    const Scan s = ScanFrame(buf, max, &f, &used, &st);
    if (s == Scan::kNeedMore) break;
    if (s == Scan::kError) {
      Check(st == Status::kTooBig || st == Status::kInvalid, "an unexpected scan status");
      break;
    }
    Check(used >= 4 && used <= buf.size() && used - 4 <= max, "a frame beyond its bounds");
    Check(
        f.payload.data() >= buf.data() && f.payload.data() + f.payload.size() <= buf.data() + used,
        "a payload outside its frame");
    if (f.type == FrameType::kHaproxyHello) {
      Hello h;
      if (ParseHello(f.payload, &h) == Status::kNormal) {
        CheckWithin(all, h.versions);
        CheckWithin(all, h.capabilities);
        Agreed a;
        if (Negotiate(h, max, true, true, &a) == Status::kNormal) {
          Check(a.max_frame_size >= kMinFrameSize && a.max_frame_size <= max &&
                    a.max_frame_size <= h.max_frame_size,
                "an agreed size outside both bounds");
          std::string hello;
          WriteAgentHello(a, &hello);
          Frame back;
          std::size_t n = 0;
          Check(ScanFrame(std::span(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()),
                          a.max_frame_size, &back, &n, &st) == Scan::kFrame &&
                    n == hello.size(),
                "an AGENT-HELLO that does not scan back");
        }
      }
    } else if (f.type == FrameType::kNotify) {
      ack.clear();
      FrameWriter w(&ack, max, FrameType::kAck, f.stream_id, f.frame_id);
      MessageReader mr(f.payload);
      Message m;
      while (mr.Next(&m)) {
        CheckWithin(all, m.name);
        KvReader args(m.args, m.nargs);
        Kv kv;
        std::size_t n = 0;
        while (args.Next(&kv)) {
          ++n;
          CheckWithin(all, kv.name);
          CheckWithin(all, kv.value.bytes);
          // Echo what was read; a refusal leaves the frame as it was.
          const std::size_t before = ack.size();
          if (!w.SetVar(VarScope::kTransaction, kv.name, kv.value)) {
            Check(ack.size() == before, "a refused set-var wrote");
          }
        }
        Check(!args.failed() && n == m.nargs, "a message read short after its skip");
      }
      w.Finish();
      Frame back;
      std::size_t n = 0;
      Check(ScanFrame(std::span(reinterpret_cast<const uint8_t*>(ack.data()), ack.size()), max,
                      &back, &n, &st) == Scan::kFrame &&
                n == ack.size() && back.stream_id == f.stream_id && back.frame_id == f.frame_id &&
                back.type == FrameType::kAck,
            "an ACK that does not scan back");
    }
    buf = buf.subspan(used);
  }
  return 0;
}
