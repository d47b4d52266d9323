/*
 * Decodes and encodes SPOP frames held in memory. On the way in, ScanFrame cuts one frame off the
 * front of a buffer, and its payload goes to ParseHello or MessageReader, both built on Reader,
 * whose failed state sticks and whose strings are views into that buffer. Negotiate turns a parsed
 * Hello into the Agreed settings that WriteAgentHello announces. On the way out, FrameWriter
 * reserves the length field, checks each item's whole size before appending it, and needs Finish
 * to fill in the length. The size functions and the Put functions must therefore agree byte for
 * byte.
 */
#include "cmd/chk-gate/spop.h"

#include <algorithm>
#include <cassert>
#include <limits>

namespace gatesrv::spop {

std::string_view StatusMessage(Status status) {
  switch (status) {
    case Status::kNormal:
      return "normal";
    case Status::kIo:
      return "I/O error";
    case Status::kTimeout:
      return "a timeout occurred";
    case Status::kTooBig:
      return "frame is too big";
    case Status::kInvalid:
      return "invalid frame received";
    case Status::kNoVersion:
      return "version value not found";
    case Status::kNoFrameSize:
      return "max-frame-size value not found";
    case Status::kNoCapabilities:
      return "capabilities value not found";
    case Status::kBadVersion:
      return "unsupported version";
    case Status::kBadFrameSize:
      return "max-frame-size too big or too small";
    case Status::kFragmentation:
      return "payload fragmentation is not supported";
    case Status::kInterlaced:
      return "invalid interlaced frames";
    case Status::kFrameIdNotFound:
      return "frame-id not found";
    case Status::kResource:
      return "resource allocation error";
    case Status::kUnknown:
      // Shares the return below with numbers outside the enum, so a status cast from a raw integer
      // still gets a text.
      break;
  }
  return "an unknown error occurred";
}

std::string_view StatusName(Status status) {
  switch (status) {
    case Status::kNormal:
      return "normal";
    case Status::kIo:
      return "io";
    case Status::kTimeout:
      return "timeout";
    case Status::kTooBig:
      return "too_big";
    case Status::kInvalid:
      return "invalid";
    case Status::kNoVersion:
      return "no_version";
    case Status::kNoFrameSize:
      return "no_frame_size";
    case Status::kNoCapabilities:
      return "no_capabilities";
    case Status::kBadVersion:
      return "bad_version";
    case Status::kBadFrameSize:
      return "bad_frame_size";
    case Status::kFragmentation:
      return "fragmentation";
    case Status::kInterlaced:
      return "interlaced";
    case Status::kFrameIdNotFound:
      return "frame_id_not_found";
    case Status::kResource:
      return "resource";
    case Status::kUnknown:
      break;
  }
  return "unknown";
}

bool Reader::Byte(uint8_t* out) {
  // A failed read leaves *out and the position as they were; only the failed state changes.
  if (failed_ || pos_ >= bytes_.size()) return Fail();
  *out = bytes_[pos_++];
  return true;
}

bool Reader::Uint32Be(uint32_t* out) {
  // pos_ never passes the size, so the subtraction cannot wrap, whereas pos_ + 4 would need its
  // own overflow check. Each byte is widened to uint32_t before its shift because a promoted int
  // could overflow at 24 bits.
  if (failed_ || bytes_.size() - pos_ < 4) return Fail();
  *out = uint32_t{bytes_[pos_]} << 24 | uint32_t{bytes_[pos_ + 1]} << 16 |
         uint32_t{bytes_[pos_ + 2]} << 8 | uint32_t{bytes_[pos_ + 3]};
  pos_ += 4;
  return true;
}

// Each byte after the first adds its whole value (high bit included) at the
// shift, so the terms are checked one by one against 64 bits.
bool Reader::Varint(uint64_t* out) {
  // Example: FC 03 gives 252 + (3 << 4) = 300. With a continuation, F0 80 00 gives 240 + (128 <<
  // 4) + 0 = 2288, the smallest value that takes three bytes.
  uint8_t b = 0;
  if (!Byte(&b)) return false;
  uint64_t v = b;
  if (b < 240) {
    *out = v;
    return true;
  }
  // The first byte carries four low bits of the value, so the second starts at bit 4 and later
  // ones follow seven bits apart.
  unsigned shift = 4;
  do {
    // Shifts run 4, 11, ... 60, so a tenth continuation byte is refused here; shifting a 64-bit
    // value by 64 or more is undefined.
    if (shift >= 64) return Fail();
    if (!Byte(&b)) return false;
    // Refuses a byte whose top bits the shift would drop: at shift 60 the largest allowed is 15.
    if (uint64_t{b} > (std::numeric_limits<uint64_t>::max() >> shift)) return Fail();
    const uint64_t term = uint64_t{b} << shift;
    // The term may fit by itself while the sum does not; comparing against the space left avoids
    // wrapping v.
    if (term > std::numeric_limits<uint64_t>::max() - v) return Fail();
    v += term;
    shift += 7;
  } while (b >= 128);
  *out = v;
  return true;
}

bool Reader::Bytes(std::string_view* out) {
  uint64_t n = 0;
  if (!Varint(&n)) return false;
  // Compared as 64-bit before the cast below, so a huge announced length fails here and the
  // narrowing to size_t loses nothing. A length of zero is valid and gives an empty view.
  if (n > bytes_.size() - pos_) return Fail();
  const auto len = static_cast<std::size_t>(n);
  *out = std::string_view(reinterpret_cast<const char*>(bytes_.data()) + pos_, len);
  pos_ += len;
  return true;
}

bool Reader::Data(Value* out) {
  uint8_t tf = 0;
  if (!Byte(&tf)) return false;
  // The low nibble is the type, the high one the flags: 0x11 is a bool that is true, 0x01 one that
  // is false. Flags are looked at for bools alone.
  const uint8_t type = tf & 0x0f;
  const uint8_t flags = tf >> 4;
  *out = Value();
  switch (type) {
    case 0:
      out->type = DataType::kNull;
      return true;
    case 1:
      out->type = DataType::kBool;
      out->boolean = (flags & 1) != 0;
      return true;
    case 2:
    case 4: {
      out->type = type == 2 ? DataType::kInt32 : DataType::kInt64;
      if (!Varint(&out->u)) return false;
      // HAProxy writes a negative number as its two's complement in 64 bits.
      if (type == 2) {
        const auto low = static_cast<int32_t>(static_cast<uint32_t>(out->u));
        // An int32 is accepted either as 32 bits or sign-extended to 64. 0xFFFFFFFF is within 32
        // bits and reads as -1; 0x100000000 has a low half of 0, which does not equal the whole,
        // so it fails.
        if (out->u > std::numeric_limits<uint32_t>::max() &&
            static_cast<int64_t>(out->u) != int64_t{low}) {
          return Fail();
        }
        // Both accepted forms end up sign-extended, which is what Value::Signed() relies on.
        out->u = static_cast<uint64_t>(int64_t{low});
      }
      return true;
    }
    case 3:
      out->type = DataType::kUint32;
      if (!Varint(&out->u)) return false;
      if (out->u > std::numeric_limits<uint32_t>::max()) return Fail();
      return true;
    case 5:
      out->type = DataType::kUint64;
      return Varint(&out->u);
    case 6:
    case 7: {
      const std::size_t n = type == 6 ? 4 : 16;
      out->type = type == 6 ? DataType::kIpv4 : DataType::kIpv6;
      if (failed_ || bytes_.size() - pos_ < n) return Fail();
      // For IPv4 the other 12 bytes stay zero from the reset of *out above.
      std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), n, out->ip.begin());
      pos_ += n;
      return true;
    }
    case 8:
    case 9:
      out->type = type == 8 ? DataType::kString : DataType::kBinary;
      return Bytes(&out->bytes);
    default:
      // Types 10 to 15 have no known length, so nothing after them could be located; the whole
      // reader fails.
      return Fail();
  }
}

Scan ScanFrame(std::span<const uint8_t> buf, uint32_t max_frame_size, Frame* out,
               std::size_t* consumed, Status* status) {
  // Too short for the length field: the outputs are untouched and the caller retries with more
  // bytes.
  if (buf.size() < 4) return Scan::kNeedMore;
  Reader head(buf.first(4));
  uint32_t len = 0;
  (void)head.Uint32Be(&len);
  // Must come before the completeness test, or a peer announcing an oversized frame would keep the
  // caller buffering for it.
  if (len > max_frame_size) {
    *status = Status::kTooBig;
    return Scan::kError;
  }
  if (buf.size() - 4 < len) return Scan::kNeedMore;
  // Confines the metadata to this frame, so a LENGTH too small for it (0, say) fails as invalid
  // instead of reading into the next frame.
  Reader r(buf.subspan(4, len));
  uint8_t type = 0;
  Frame f;
  if (!r.Byte(&type) || !r.Uint32Be(&f.flags) || !r.Varint(&f.stream_id) ||
      !r.Varint(&f.frame_id)) {
    *status = Status::kInvalid;
    return Scan::kError;
  }
  // The byte is cast as it is, so the caller can receive a type that FrameType does not list;
  // flags are passed on unchecked too.
  f.type = static_cast<FrameType>(type);
  f.payload = r.rest();
  *out = f;
  *consumed = std::size_t{4} + len;
  return Scan::kFrame;
}

bool KvReader::Next(Kv* out) {
  // Reaching the limit or the end of the bytes returns false without failing the reader. A caller
  // that expects an exact number of items has to count them, as MessageReader::Next does.
  if (left_ == 0 || r_.failed() || r_.empty()) return false;
  if (!r_.Bytes(&out->name) || !r_.Data(&out->value)) return false;
  --left_;
  return true;
}

// Views in *out point into the payload. A repeated key overwrites the earlier one, and on an error
// status *out may be partly filled.
Status ParseHello(std::span<const uint8_t> payload, Hello* out) {
  *out = Hello();
  KvReader kv(payload);
  Kv item;
  while (kv.Next(&item)) {
    const Value& v = item.value;
    if (item.name == "supported-versions") {
      if (v.type != DataType::kString) return Status::kInvalid;
      out->versions = v.bytes;
      out->has_versions = true;
    } else if (item.name == "max-frame-size") {
      if (v.type != DataType::kUint32) return Status::kInvalid;
      // Loses nothing: Reader::Data already refused a kUint32 above 32 bits.
      out->max_frame_size = static_cast<uint32_t>(v.u);
      out->has_frame_size = true;
    } else if (item.name == "capabilities") {
      if (v.type != DataType::kString) return Status::kInvalid;
      out->capabilities = v.bytes;
      out->has_capabilities = true;
    } else if (item.name == "healthcheck") {
      if (v.type != DataType::kBool) return Status::kInvalid;
      out->healthcheck = v.boolean;
    } else if (item.name == "engine-id") {
      if (v.type != DataType::kString) return Status::kInvalid;
      out->engine_id = v.bytes;
    }
  }
  // Comes before the missing-item checks, so a payload cut short is reported as kInvalid and not
  // as lacking the items that were never reached.
  if (kv.failed()) return Status::kInvalid;
  if (!out->has_versions) return Status::kNoVersion;
  if (!out->has_frame_size) return Status::kNoFrameSize;
  if (!out->has_capabilities) return Status::kNoCapabilities;
  return Status::kNormal;
}

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls fn on each element of a comma-separated list, trimmed; stops when fn is true.
template <typename Fn>
bool AnyOf(std::string_view list, Fn fn) {
  while (true) {
    const std::size_t comma = list.find(',');
    // With no comma left, substr takes the rest of the list. An empty list still calls fn once,
    // with an empty item, and so does the gap in "a,,b".
    if (fn(Trim(list.substr(0, comma)))) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

bool Major2(std::string_view version) {
  const std::size_t dot = version.find('.');
  // Both "2" and "2." are refused: a minor part is required.
  if (dot == std::string_view::npos || dot + 1 == version.size()) return false;
  const std::string_view major = version.substr(0, dot);
  const std::string_view minor = version.substr(dot + 1);
  const auto digits = [](std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // Since the split is at the first dot, "2.0.1" has the minor "0.1" and is refused.
  if (!digits(major) || !digits(minor)) return false;
  // Leading zeros are dropped, so "02.0" counts as major 2. For an all-zero major the search gives
  // npos, which min turns into the size, leaving an empty string instead of an out-of-range
  // substr.
  const std::string_view m = major.substr(std::min(major.find_first_not_of('0'), major.size()));
  return m == "2";
}

}  // namespace

bool ListHas(std::string_view list, std::string_view word) {
  // An exact, case-sensitive match on the whole item: "async" is not found in "asynchronous".
  return AnyOf(list, [word](std::string_view item) { return item == word; });
}

Status Negotiate(const Hello& hello, uint32_t ours, bool offer_pipelining, bool offer_async,
                 Agreed* out) {
  *out = Agreed();
  if (!AnyOf(hello.versions, Major2)) return Status::kBadVersion;
  if (hello.max_frame_size < kMinFrameSize) return Status::kBadFrameSize;
  // The floor matters when `ours` is small: theirs 16380 and ours 100 give 256. The result never
  // exceeds their size, already known to be at least 256.
  out->max_frame_size = std::max(std::min(hello.max_frame_size, ours), kMinFrameSize);
  out->pipelining = offer_pipelining && ListHas(hello.capabilities, "pipelining");
  out->async = offer_async && ListHas(hello.capabilities, "async");
  return Status::kNormal;
}

bool MessageReader::Next(Message* out) {
  if (failed() || r_.empty()) return false;
  Message m;
  if (!r_.Bytes(&m.name) || !r_.Byte(&m.nargs)) return false;
  // Skip this message's arguments in our own reader, so the next call is
  // positioned whatever the caller does with out->args.
  m.args = Reader(r_.rest());
  // Works on a copy of r_, starting at the same first argument as m.args, so r_ moves on only once
  // the whole message has been checked.
  KvReader skip(r_, m.nargs);
  Kv kv;
  std::size_t n = 0;
  while (skip.Next(&kv)) ++n;
  // The count catches bytes that end exactly between two arguments: with 3 announced and 2
  // present, the skip reader stops without failing.
  if (skip.failed() || n != m.nargs) {
    failed_ = true;  // an argument cut, or fewer than announced
    return false;
  }
  r_ = skip.reader();
  *out = m;
  return true;
}

// Follows the same steps as PutVarint and must change with it, since the Fits checks depend on it.
// 239 takes 1 byte, 240 to 2287 take 2, 2288 takes 3.
std::size_t VarintSize(uint64_t value) {
  if (value < 240) return 1;
  std::size_t n = 2;
  value = (value - 240) >> 4;
  while (value >= 128) {
    value = (value - 128) >> 7;
    ++n;
  }
  return n;
}

void PutVarint(uint64_t value, std::string* out) {
  if (value < 240) {
    out->push_back(static_cast<char>(value));
    return;
  }
  // 240 is a multiple of 16, so the low four bits of value equal those of value - 240. For 300
  // this writes 0xFC, then (300 - 240) >> 4 = 3.
  out->push_back(static_cast<char>(static_cast<uint8_t>(value) | 0xf0));
  value = (value - 240) >> 4;
  while (value >= 128) {
    out->push_back(static_cast<char>(static_cast<uint8_t>(value) | 0x80));
    // The 128 is subtracted because the reader adds the continuation bit as part of the byte's
    // value.
    value = (value - 128) >> 7;
  }
  out->push_back(static_cast<char>(value));
}

namespace {

void PutBytes(std::string_view bytes, std::string* out) {
  PutVarint(bytes.size(), out);
  out->append(bytes);
}

void PutUint32Be(uint32_t v, std::string* out) {
  out->push_back(static_cast<char>(v >> 24));
  out->push_back(static_cast<char>(v >> 16));
  out->push_back(static_cast<char>(v >> 8));
  out->push_back(static_cast<char>(v));
}

// Has to equal what PutData appends for the same value; SetVar reserves room by it.
std::size_t DataSize(const Value& v) {
  switch (v.type) {
    case DataType::kNull:
    case DataType::kBool:
      return 1;
    case DataType::kInt32:
    case DataType::kUint32:
    case DataType::kInt64:
    case DataType::kUint64:
      return 1 + VarintSize(v.u);
    case DataType::kIpv4:
      return 5;
    case DataType::kIpv6:
      return 17;
    case DataType::kString:
    case DataType::kBinary:
      return BytesDataSize(v.bytes.size());
  }
  return 1;
}

void PutData(const Value& v, std::string* out) {
  const auto type = static_cast<uint8_t>(v.type);
  switch (v.type) {
    case DataType::kNull:
      out->push_back(0);
      return;
    case DataType::kBool:
      out->push_back(static_cast<char>(type | (v.boolean ? 0x10 : 0)));
      return;
    case DataType::kInt32:
    case DataType::kUint32:
    case DataType::kInt64:
    case DataType::kUint64:
      out->push_back(static_cast<char>(type));
      // Signed values go out as the 64-bit pattern in u, so an int32 of -1 takes ten varint bytes.
      PutVarint(v.u, out);
      return;
    case DataType::kIpv4:
    case DataType::kIpv6:
      out->push_back(static_cast<char>(type));
      out->append(reinterpret_cast<const char*>(v.ip.data()), v.type == DataType::kIpv4 ? 4 : 16);
      return;
    case DataType::kString:
    case DataType::kBinary:
      out->push_back(static_cast<char>(type));
      PutBytes(v.bytes, out);
      return;
  }
}

}  // namespace

// Remembers an offset and not a pointer, since appending may reallocate the string; frames already
// in it stay untouched. The metadata is not checked against the limit: it takes at most 1 + 4 + 10
// + 10 = 25 bytes.
FrameWriter::FrameWriter(std::string* out, uint32_t max_frame_size, FrameType type,
                         uint64_t stream_id, uint64_t frame_id)
    : out_(out), start_(out->size()), max_(max_frame_size) {
  // Placeholder for the length, unknown until Finish.
  out_->append(4, '\0');
  out_->push_back(static_cast<char>(type));
  PutUint32Be(kFlagFin, out_);
  PutVarint(stream_id, out_);
  PutVarint(frame_id, out_);
}

std::size_t FrameWriter::room() const {
  const std::size_t used = size() - 4;
  // Guards the unsigned subtraction when the metadata alone reaches the limit. With a limit of 256
  // and both ids 0, 7 bytes are used and 249 remain.
  return used >= max_ ? 0 : max_ - used;
}

bool FrameWriter::Fits(std::size_t more) const { return more <= room(); }

bool FrameWriter::KvString(std::string_view name, std::string_view value) {
  // The full size is tested before the first append, so a refused item leaves no partial bytes
  // behind.
  if (!Fits(VarintSize(name.size()) + name.size() + BytesDataSize(value.size()))) return false;
  PutBytes(name, out_);
  out_->push_back(static_cast<char>(DataType::kString));
  PutBytes(value, out_);
  return true;
}

bool FrameWriter::KvUint32(std::string_view name, uint32_t value) {
  if (!Fits(VarintSize(name.size()) + name.size() + 1 + VarintSize(value))) return false;
  PutBytes(name, out_);
  out_->push_back(static_cast<char>(DataType::kUint32));
  PutVarint(value, out_);
  return true;
}

bool FrameWriter::SetVar(VarScope scope, std::string_view name, const Value& value) {
  // The 3 covers the action byte, the argument count and the scope.
  const std::size_t n = 3 + VarintSize(name.size()) + name.size() + DataSize(value);
  if (!Fits(n)) return false;
  out_->push_back(1);  // set-var
  // Three arguments follow: scope, name and value. UnsetVar has no value and announces two.
  out_->push_back(3);
  out_->push_back(static_cast<char>(scope));
  PutBytes(name, out_);
  PutData(value, out_);
  return true;
}

bool FrameWriter::SetVarString(VarScope scope, std::string_view name, std::string_view text) {
  Value v;
  v.type = DataType::kString;
  v.bytes = text;
  return SetVar(scope, name, v);
}

bool FrameWriter::SetVarBinary(VarScope scope, std::string_view name, std::string_view bytes) {
  Value v;
  v.type = DataType::kBinary;
  v.bytes = bytes;
  return SetVar(scope, name, v);
}

bool FrameWriter::SetVarUint(VarScope scope, std::string_view name, uint32_t value) {
  Value v;
  v.type = DataType::kUint32;
  v.u = value;
  return SetVar(scope, name, v);
}

bool FrameWriter::UnsetVar(VarScope scope, std::string_view name) {
  if (!Fits(3 + VarintSize(name.size()) + name.size())) return false;
  out_->push_back(2);  // unset-var
  out_->push_back(2);
  out_->push_back(static_cast<char>(scope));
  PutBytes(name, out_);
  return true;
}

void FrameWriter::Finish() {
  // Measures to the end of the string, so Finish must run before anything else is appended to it.
  // A length of 300 is stored as 00 00 01 2C.
  const std::size_t len = size() - 4;
  assert(len <= std::numeric_limits<uint32_t>::max());
  const auto n = static_cast<uint32_t>(len);
  (*out_)[start_] = static_cast<char>(n >> 24);
  (*out_)[start_ + 1] = static_cast<char>(n >> 16);
  (*out_)[start_ + 2] = static_cast<char>(n >> 8);
  (*out_)[start_ + 3] = static_cast<char>(n);
}

void WriteAgentHello(const Agreed& agreed, std::string* out) {
  // The floor only sizes the writer, so the items fit even with a default Agreed; the value
  // announced is agreed.max_frame_size itself.
  FrameWriter w(out, std::max(agreed.max_frame_size, kMinFrameSize), FrameType::kAgentHello, 0, 0);
  // Stays empty when neither capability was agreed; the item is still written.
  std::string_view caps;
  if (agreed.pipelining && agreed.async) {
    caps = "pipelining,async";
  } else if (agreed.pipelining) {
    caps = "pipelining";
  } else if (agreed.async) {
    caps = "async";
  }
  // Within the smallest frame size by construction: these cannot fail.
  (void)w.KvString("version", "2.0");
  (void)w.KvUint32("max-frame-size", agreed.max_frame_size);
  (void)w.KvString("capabilities", caps);
  w.Finish();
}

void WriteAgentDisconnect(Status status, std::string* out) {
  // Uses the smallest frame size, so the frame can go out before a size is negotiated and fits
  // whichever one was.
  FrameWriter w(out, kMinFrameSize, FrameType::kAgentDisconnect, 0, 0);
  (void)w.KvUint32("status-code", static_cast<uint32_t>(status));
  (void)w.KvString("message", StatusMessage(status));
  w.Finish();
}

}  // namespace gatesrv::spop
