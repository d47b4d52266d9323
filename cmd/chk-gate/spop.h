// The stream processing offload protocol (SPOP 2.0) as HAProxy speaks it to an
// agent: frames, its varints, typed data, the HELLO negotiation, NOTIFY's
// messages and ACK's actions. No I/O and no allocation on the reading side:
// every text read is a view into the caller's buffer, valid while it is. Every
// length read from the wire is checked against the bytes present before it is
// used; nothing here can read past a buffer or overflow.
//
//   frame    <LENGTH:4 bytes, big-endian> <TYPE:1> <FLAGS:4, big-endian>
//            <STREAM-ID:varint> <FRAME-ID:varint> <PAYLOAD>
//            LENGTH counts from TYPE on and never exceeds the max frame size
//   varint   x < 240: one byte x; else a first byte 240 | (x - 240) & 15 and
//            then 7 bits a byte, the high bit set on every byte but the last
//   data     <TYPE:4 bits><FLAGS:4 bits> and the type's bytes
#ifndef CHK_CMD_CHK_GATE_SPOP_H_
#define CHK_CMD_CHK_GATE_SPOP_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace gatesrv::spop {

// The status codes of a DISCONNECT frame.
enum class Status : uint32_t {
  kNormal = 0,
  kIo = 1,
  kTimeout = 2,
  kTooBig = 3,            // a frame over the max frame size
  kInvalid = 4,           // a frame that does not parse
  kNoVersion = 5,         // HELLO without supported-versions
  kNoFrameSize = 6,       // HELLO without max-frame-size
  kNoCapabilities = 7,    // HELLO without capabilities
  kBadVersion = 8,        // no 2.x among the versions offered
  kBadFrameSize = 9,      // a max-frame-size under 256
  kFragmentation = 10,    // a fragment: this agent announces no fragmentation
  kInterlaced = 11,       // invalid interlaced frames
  kFrameIdNotFound = 12,  // frame-id not found
  kResource = 13,         // resource allocation error
  kUnknown = 99,
};

// The words HAProxy logs for each code, as the DISCONNECT message.
std::string_view StatusMessage(Status status);
// One word for each code ("too_big", "invalid" ...), for metric labels; "unknown"
// for a number outside the enum.
std::string_view StatusName(Status status);

enum class FrameType : uint8_t {
  kUnset = 0,  // a fragment after the first
  kHaproxyHello = 1,
  kHaproxyDisconnect = 2,
  kNotify = 3,
  kAgentHello = 101,
  kAgentDisconnect = 102,
  kAck = 103,
};

inline constexpr uint32_t kFlagFin = 1;
inline constexpr uint32_t kFlagAbort = 2;

// The smallest max frame size a peer may announce.
inline constexpr uint32_t kMinFrameSize = 256;
// HAProxy's own: its buffer (16384 bytes by default) less the length field.
inline constexpr uint32_t kDefaultFrameSize = 16380;

enum class DataType : uint8_t {
  kNull = 0,
  kBool = 1,
  kInt32 = 2,
  kUint32 = 3,
  kInt64 = 4,
  kUint64 = 5,
  kIpv4 = 6,
  kIpv6 = 7,
  kString = 8,
  kBinary = 9,
};

// One typed value. Integers of either sign are kept in `u` (int32 and int64
// as their two's complement, sign-extended); `bytes` for strings and binary.
struct Value {
  DataType type = DataType::kNull;
  bool boolean = false;
  uint64_t u = 0;
  std::array<uint8_t, 16> ip{};  // IPv4 in the first 4 bytes
  std::string_view bytes;

  int64_t Signed() const { return static_cast<int64_t>(u); }
};

// Bytes from a frame, read front to back. A failure leaves the reader failed
// (every later read fails too) so that a caller checks once, at the end.
class Reader {
 public:
  Reader() = default;
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  [[nodiscard]] bool Byte(uint8_t* out);
  [[nodiscard]] bool Uint32Be(uint32_t* out);
  [[nodiscard]] bool Varint(uint64_t* out);
  // A varint length and that many bytes.
  [[nodiscard]] bool Bytes(std::string_view* out);
  [[nodiscard]] bool Data(Value* out);

  bool empty() const { return pos_ == bytes_.size(); }
  bool failed() const { return failed_; }
  std::size_t pos() const { return pos_; }
  std::span<const uint8_t> rest() const { return bytes_.subspan(pos_); }

 private:
  bool Fail() {
    failed_ = true;
    return false;
  }
  std::span<const uint8_t> bytes_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

struct Frame {
  FrameType type = FrameType::kUnset;
  uint32_t flags = 0;
  uint64_t stream_id = 0;
  uint64_t frame_id = 0;
  std::span<const uint8_t> payload;
};

enum class Scan : uint8_t {
  kFrame = 0,     // *out and *consumed are set
  kNeedMore = 1,  // the frame is not all there yet
  kError = 2,     // *status says why; the connection ends with it
};

// The frame at the front of `buf` (a 4-byte length, then the frame). A length
// over `max_frame_size` is kTooBig as soon as the length is read, before its
// bytes arrive; a frame whose metadata does not parse is kInvalid.
Scan ScanFrame(std::span<const uint8_t> buf, uint32_t max_frame_size, Frame* out,
               std::size_t* consumed, Status* status);

// One key and its value of a KV-LIST.
struct Kv {
  std::string_view name;
  Value value;
};

// The items of a KV-LIST payload in turn. Next is false at the end and on an
// error; failed() tells them apart.
class KvReader {
 public:
  explicit KvReader(std::span<const uint8_t> bytes) : r_(bytes) {}
  // Reads at most `limit` items (a message's NB-ARGS); no limit by default.
  KvReader(Reader r, std::size_t limit) : r_(r), left_(limit) {}
  [[nodiscard]] bool Next(Kv* out);
  bool failed() const { return r_.failed(); }
  const Reader& reader() const { return r_; }

 private:
  Reader r_;
  std::size_t left_ = SIZE_MAX;
};

// A HAPROXY-HELLO's items. Unknown ones are ignored.
struct Hello {
  std::string_view versions;
  uint32_t max_frame_size = 0;
  std::string_view capabilities;
  std::string_view engine_id;
  bool healthcheck = false;
  bool has_versions = false;
  bool has_frame_size = false;
  bool has_capabilities = false;
};

// kNormal, or the status for the DISCONNECT: kInvalid (not a KV-LIST, or an
// item of the wrong type), kNoVersion, kNoFrameSize, kNoCapabilities.
Status ParseHello(std::span<const uint8_t> payload, Hello* out);

// What the agent answers: version "2.0" when the versions offered name a major
// version 2 (each "Major.Minor", comma-separated, spaces ignored), else
// kBadVersion; the max frame size is the smaller of theirs and `ours`, and one
// under kMinFrameSize is kBadFrameSize; of the capabilities named in `ours_caps`
// those HAProxy offered too.
struct Agreed {
  uint32_t max_frame_size = 0;
  bool pipelining = false;
  bool async = false;
};
Status Negotiate(const Hello& hello, uint32_t ours, bool offer_pipelining, bool offer_async,
                 Agreed* out);

// Whether a comma-separated list (spaces ignored) names `word`.
bool ListHas(std::string_view list, std::string_view word);

// One message of a NOTIFY's LIST-OF-MESSAGES; args() reads its arguments.
struct Message {
  std::string_view name;
  uint8_t nargs = 0;
  Reader args;  // from the first argument to the end of the payload
};

// The messages of a NOTIFY in turn. Each message's arguments must be read (or
// skipped, Skip) before the next.
class MessageReader {
 public:
  explicit MessageReader(std::span<const uint8_t> payload) : r_(payload) {}
  // False at the end and on an error; failed() tells them apart. The previous
  // message's arguments are skipped when its reader was not moved on.
  [[nodiscard]] bool Next(Message* out);
  bool failed() const { return failed_ || r_.failed(); }

 private:
  Reader r_;
  bool failed_ = false;
};

// ---- The agent's frames -----------------------------------------------------------

enum class VarScope : uint8_t {
  kProcess = 0,
  kSession = 1,
  kTransaction = 2,
  kRequest = 3,
  kResponse = 4,
};

// Builds one frame into a caller's string (appended to, the length field
// first), never beyond `max_frame_size` bytes after that field: a write that
// would go beyond leaves the frame as it was and returns false.
class FrameWriter {
 public:
  FrameWriter(std::string* out, uint32_t max_frame_size, FrameType type, uint64_t stream_id,
              uint64_t frame_id);
  // KV-LIST items (AGENT-HELLO, AGENT-DISCONNECT).
  [[nodiscard]] bool KvString(std::string_view name, std::string_view value);
  [[nodiscard]] bool KvUint32(std::string_view name, uint32_t value);
  // ACK actions.
  [[nodiscard]] bool SetVar(VarScope scope, std::string_view name, const Value& value);
  [[nodiscard]] bool SetVarString(VarScope scope, std::string_view name, std::string_view text);
  [[nodiscard]] bool SetVarBinary(VarScope scope, std::string_view name, std::string_view bytes);
  [[nodiscard]] bool SetVarUint(VarScope scope, std::string_view name, uint32_t value);
  [[nodiscard]] bool UnsetVar(VarScope scope, std::string_view name);
  // The frame's bytes so far, length field included.
  std::size_t size() const { return out_->size() - start_; }
  // Bytes left under the max frame size.
  std::size_t room() const;
  // Sets the length field; the frame is complete.
  void Finish();

 private:
  bool Fits(std::size_t more) const;
  std::string* out_;
  std::size_t start_;
  uint32_t max_;
};

// Appends a varint.
void PutVarint(uint64_t value, std::string* out);
// Bytes its encoding takes.
std::size_t VarintSize(uint64_t value);
// Bytes a string or binary value of `n` bytes takes (type, length, bytes).
inline std::size_t BytesDataSize(std::size_t n) { return 1 + VarintSize(n) + n; }

// Appends an AGENT-HELLO frame with version "2.0", the agreed max frame size and
// capabilities.
void WriteAgentHello(const Agreed& agreed, std::string* out);
// Appends an AGENT-DISCONNECT frame with `status` and its message.
void WriteAgentDisconnect(Status status, std::string* out);

}  // namespace gatesrv::spop

#endif  // CHK_CMD_CHK_GATE_SPOP_H_
