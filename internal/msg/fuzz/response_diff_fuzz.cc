// Differential fuzzing of Response::Unmarshal against libprotobuf's generated
// parser for the same schema (package renamed to `oracle`; test-only).
//
// Each input is decoded by both. Where both define the input the same way they
// must agree on accept or reject and, when both accept, on every field value.
// The places where the two decoders are meant to differ are listed once, in
// the enumeration Difference below, each with its reason and the one direction in which it
// lets the outcomes part. A small wire walker, independent of both decoders,
// finds which of them an input touches; a disagreement that none of them
// explains aborts the run with the input in hex.
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/unknown_field_set.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/msg/message.pb.h"
#include "internal/testing/oracle_convert.h"
#include "oracle_message.pb.h"

namespace {

// ---- The intended differences, in one place -------------------------------------

enum Difference : unsigned {
  // A tag written in more than five varint bytes. Ours reads tags as 64-bit
  // varints and cuts the field number (the tag shifted right by three) to 32
  // bits, so 8A 80 80 80 80 01 is field 1; libprotobuf reads tags of at most
  // five bytes. Direction: libprotobuf rejects.
  kLongTag = 1u << 0,
  // A five-byte tag whose value needs more than 32 bits. Ours keeps the tag's
  // bits 32 to 34 as the field number's top bits, which makes a number of 2^29
  // or more (an unknown field) or a negative one (the illegal-tag error);
  // libprotobuf drops them and reads the field number from the low 32 bits.
  // The two read different fields from there on. Direction: any outcome, and
  // the field values are not compared.
  kTagAbove32Bits = 1u << 1,
  // A length written in more than five varint bytes (an over-long encoding of a
  // small number). Ours reads lengths as 64-bit varints; libprotobuf reads sizes
  // as 32-bit varints of at most five bytes. Direction: libprotobuf rejects.
  kLongLength = 1u << 2,
  // A defined field number with another wire type than its own (0, 1, 2, 3 or
  // 5). Ours fails with "proto: wrong wireType = %d for field X"; libprotobuf
  // parses such a field as an unknown field and goes on. Direction: ours rejects.
  kWrongWireType = 1u << 3,
  // Inside a skipped group, an end-group tag whose field number is not the open
  // group's. Ours closes the innermost group whatever the number; libprotobuf
  // requires the numbers to match. Direction: libprotobuf rejects.
  kGroupEndMismatch = 1u << 4,
  // Inside a skipped group, a tag of field number 0. Ours tests no field number
  // inside skipped bytes; libprotobuf refuses field number 0 there as anywhere
  // else. Direction: libprotobuf rejects.
  kGroupTagZero = 1u << 5,
  // Groups (and messages) nested beyond libprotobuf's recursion limit of 100.
  // Ours skips groups with a depth counter and no limit. Direction: libprotobuf
  // rejects.
  kDeepNesting = 1u << 6,
  // Two or more `splashredirect` values. Both merge them into one object, but
  // ours tests the required `location` and `cookie` in each value's own bytes
  // (a nested decode is a whole Unmarshal of its range), while libprotobuf
  // tests the merged object once at the end. Direction: ours rejects with the
  // required-field error for `location` or `cookie`.
  kRedirectPerValueRequired = 1u << 7,
};
// Not in the list because they are compared exactly, not excused:
//  - Enumeration numbers that the enumeration does not name: ours stores them
//    (the low 32 bits of the varint); libprotobuf proto2 enumerations are closed
//    and move such a value to the unknown fields. The comparison reads the last
//    unnamed value back from libprotobuf's unknown-field set, and counts such a
//    value as an occurrence for the required `status`, as ours does.
//  - The required-field test: ParseFromArray fails on a missing required field
//    and says nothing of which; the target parses with ParsePartialFromArray and
//    tests the required fields itself (above, for `status`), so a required-field
//    rejection is compared like any other.

constexpr unsigned kLibprotobufRejects =
    kLongTag | kLongLength | kGroupEndMismatch | kGroupTagZero | kDeepNesting;

// libprotobuf's default recursion limit, with a margin so that the walker's
// count of levels need not match libprotobuf's exactly.
constexpr int kNestingMargin = 95;

// ---- The walker ---------------------------------------------------------------------

enum class Kind { kResponse, kHeader, kRedirect };

struct Walker {
  unsigned found = 0;
  int redirects = 0;

  struct Varint {
    bool ok = false;
    uint64_t value = 0;
    std::size_t size = 0;
  };

  static Varint ReadVarint(std::span<const uint8_t> d, std::size_t p) {
    Varint v;
    for (unsigned shift = 0; shift < 64; shift += 7) {
      if (p + v.size >= d.size()) return v;
      const uint8_t b = d[p + v.size];
      ++v.size;
      v.value |= static_cast<uint64_t>(b & 0x7F) << shift;
      if (b < 0x80) {
        v.ok = true;
        return v;
      }
    }
    return v;  // more than ten bytes
  }

  // Takes a tag as libprotobuf reads it; false for a tag it rejects.
  bool NoteTag(Varint* tag) {
    if (tag->size > 5) {
      found |= kLongTag;
      return false;
    }
    if (tag->value > UINT32_MAX) {
      found |= kTagAbove32Bits;
      tag->value &= UINT32_MAX;
    }
    return true;
  }

  // The expected wire type of a defined field, or -1 for an unknown number.
  static int WireType(Kind kind, int32_t number) {
    switch (kind) {
      case Kind::kResponse:
        if (number == 2 || number == 3) return 0;
        return number >= 1 && number <= 8 ? 2 : -1;
      case Kind::kHeader:
      case Kind::kRedirect:
        return number >= 1 && number <= 2 ? 2 : -1;
    }
    return -1;
  }

  // Walks a message's bytes as far as libprotobuf would read them; false where
  // it meets input that both decoders reject.
  bool Message(std::span<const uint8_t> d, Kind kind, int depth) {
    if (depth > kNestingMargin) found |= kDeepNesting;
    std::size_t p = 0;
    while (p < d.size()) {
      Varint tag = ReadVarint(d, p);
      if (!tag.ok || !NoteTag(&tag)) return false;
      p += tag.size;
      const unsigned wire = static_cast<unsigned>(tag.value & 7);
      if (wire == 4) return false;
      const auto number = static_cast<int32_t>(static_cast<uint32_t>(tag.value >> 3));
      if (number <= 0) return false;
      const int want = WireType(kind, number);
      if (want < 0) {
        if (!Skip(d, &p, tag.value, depth)) return false;
        continue;
      }
      if (static_cast<int>(wire) != want) {
        // Ours stops here; libprotobuf goes on with an unknown field, and so
        // does the walk, so that what follows is still looked at.
        if (wire == 6 || wire == 7) return false;
        found |= kWrongWireType;
        if (!Skip(d, &p, tag.value, depth)) return false;
        continue;
      }
      if (wire == 0) {
        const Varint v = ReadVarint(d, p);
        if (!v.ok) return false;
        p += v.size;
        continue;
      }
      std::span<const uint8_t> value;
      if (!Length(d, &p, &value)) return false;
      if (kind == Kind::kResponse && number == 7) {
        if (!Message(value, Kind::kHeader, depth + 1)) return false;
      } else if (kind == Kind::kResponse && number == 5) {
        if (++redirects >= 2) found |= kRedirectPerValueRequired;
        if (!Message(value, Kind::kRedirect, depth + 1)) return false;
      }
    }
    return true;
  }

  bool Length(std::span<const uint8_t> d, std::size_t* p, std::span<const uint8_t>* value) {
    const Varint len = ReadVarint(d, *p);
    if (!len.ok) return false;
    if (len.size > 5) found |= kLongLength;
    *p += len.size;
    if (len.value > d.size() - *p) return false;
    *value = d.subspan(*p, static_cast<std::size_t>(len.value));
    *p += static_cast<std::size_t>(len.value);
    return true;
  }

  // Steps over an unknown field whose tag has been read; groups to their end.
  bool Skip(std::span<const uint8_t> d, std::size_t* p, uint64_t tag, int depth) {
    switch (tag & 7) {
      case 0: {
        const Varint v = ReadVarint(d, *p);
        if (!v.ok) return false;
        *p += v.size;
        return true;
      }
      case 1:
      case 5: {
        const std::size_t n = (tag & 7) == 1 ? 8 : 4;
        if (n > d.size() - *p) return false;
        *p += n;
        return true;
      }
      case 2: {
        std::span<const uint8_t> ignored;
        return Length(d, p, &ignored);
      }
      case 3:
        return Group(d, p, tag >> 3, depth + 1);
      default:
        return false;
    }
  }

  // The body of a group whose start tag (of field `number`) has been read, up to
  // and including its end-group tag.
  bool Group(std::span<const uint8_t> d, std::size_t* p, uint64_t number, int depth) {
    if (depth > kNestingMargin) found |= kDeepNesting;
    while (*p < d.size()) {
      Varint tag = ReadVarint(d, *p);
      if (!tag.ok || !NoteTag(&tag)) return false;
      *p += tag.size;
      const uint64_t inner = tag.value >> 3;
      if ((tag.value & 7) == 4) {
        if ((inner & UINT32_MAX) != (number & UINT32_MAX)) found |= kGroupEndMismatch;
        return true;
      }
      if ((inner & UINT32_MAX) == 0) found |= kGroupTagZero;
      if (!Skip(d, p, tag.value, depth)) return false;
    }
    return false;  // the input ended inside the group
  }
};

// ---- The comparison -------------------------------------------------------------

[[noreturn]] void Fail(std::span<const uint8_t> data, const char* what, std::string_view detail) {
  std::fprintf(stderr, "response_diff_fuzz: %s: %.*s\ninput:", what,
               static_cast<int>(detail.size()), detail.data());
  for (uint8_t b : data) std::fprintf(stderr, " %02x", b);
  std::fprintf(stderr, "\n");
  std::abort();
}

// The last unknown varint field `number`, if any.
bool LastUnknownVarint(const google::protobuf::UnknownFieldSet& set, int number, uint64_t* v) {
  bool found = false;
  for (int i = 0; i < set.field_count(); ++i) {
    const google::protobuf::UnknownField& f = set.field(i);
    if (f.number() == number && f.type() == google::protobuf::UnknownField::TYPE_VARINT) {
      *v = f.varint();
      found = true;
    }
  }
  return found;
}

// Our enumeration value against libprotobuf's closed enumeration.
template <class IsValid>
bool SameEnum(int32_t ours, bool oracle_has, int oracle_value,
              const google::protobuf::UnknownFieldSet& unknown, int number, IsValid is_valid) {
  if (is_valid(ours)) return oracle_value == ours && (oracle_has || ours == 0);
  uint64_t v = 0;
  if (!LastUnknownVarint(unknown, number, &v)) return false;
  return static_cast<int32_t>(static_cast<uint32_t>(v)) == ours;
}

// libprotobuf's message holds all required fields, counting an unnamed
// `status` number (kept in the unknown fields) as an occurrence, as ours does.
bool OracleComplete(const oracle::Response& o) {
  uint64_t ignored = 0;
  const bool status_seen = o.has_status() || LastUnknownVarint(o.unknown_fields(), 2, &ignored);
  if (!o.has_ip() || !status_seen) return false;
  for (const oracle::Header& h : o.header()) {
    if (!h.has_name()) return false;
  }
  if (o.has_splashredirect() &&
      (!o.splashredirect().has_location() || !o.splashredirect().has_cookie())) {
    return false;
  }
  // Where `status` is named, libprotobuf's own test must say the same.
  if (o.has_status() && !o.IsInitialized()) {
    std::fprintf(stderr, "response_diff_fuzz: IsInitialized disagrees with the field test\n");
    std::abort();
  }
  return true;
}

void CompareValues(std::span<const uint8_t> data, const msg::Response& m,
                   const oracle::Response& o) {
  if (!SameEnum(static_cast<int32_t>(m.Status), o.has_status(), o.status(), o.unknown_fields(), 2,
                [](int32_t v) { return oracle::Response_Status_IsValid(v); })) {
    Fail(data, "field differs", "status");
  }
  if (!SameEnum(static_cast<int32_t>(m.Action), o.has_action(), o.action(), o.unknown_fields(), 3,
                [](int32_t v) { return oracle::Response_Action_IsValid(v); })) {
    Fail(data, "field differs", "action");
  }
  // Every other field as the oracle holds it; the enumerations agree by now.
  msg::Response theirs = testing_util::FromOracle(o);
  theirs.Status = m.Status;
  theirs.Action = m.Action;
  if (!(theirs == m))
    Fail(data, "field differs", "ours " + m.String() + ", oracle " + theirs.String());
}

// How often each outcome was met, printed at exit when CHK_FUZZ_STATS is set,
// to show that the campaign compares values and does not just excuse.
struct Stats {
  unsigned long both_accept = 0, both_reject = 0, excused = 0, tag_above_32 = 0;
  ~Stats() {
    if (std::getenv("CHK_FUZZ_STATS") == nullptr) return;
    std::fprintf(stderr,
                 "response_diff_fuzz: both accept %lu, both reject %lu, excused %lu, "
                 "five-byte wide tags %lu\n",
                 both_accept, both_reject, excused, tag_above_32);
  }
} stats;

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

namespace {

// One input through both decoders.
void Check(std::span<const uint8_t> data) {
  msg::Response ours;
  const base::Error err = ours.Unmarshal(data);

  oracle::Response o;
  const bool parsed = o.ParsePartialFromArray(data.data(), static_cast<int>(data.size()));
  const bool oracle_ok = parsed && OracleComplete(o);

  Walker walker;
  walker.Message(data, Kind::kResponse, 0);
  const unsigned found = walker.found;
  if ((found & kTagAbove32Bits) != 0) {
    ++stats.tag_above_32;
    return;
  }

  if (!err && oracle_ok) {
    CompareValues(data, ours, o);
    ++stats.both_accept;
    return;
  }
  if (err && !oracle_ok) {
    ++stats.both_reject;
    return;
  }
  ++stats.excused;
  if (!err) {
    // Ours accepts, libprotobuf rejects.
    if ((found & kLibprotobufRejects) == 0) Fail(data, "only libprotobuf rejects", "");
    return;
  }
  // Ours rejects, libprotobuf accepts.
  const std::string_view text = err.Message();
  if ((found & kWrongWireType) != 0 && StartsWith(text, "proto: wrong wireType = ")) return;
  if ((found & kRedirectPerValueRequired) != 0 &&
      (text == "proto: required field \"location\" not set" ||
       text == "proto: required field \"cookie\" not set")) {
    return;
  }
  Fail(data, "only ours rejects", text);
}

// ---- Well-formed messages from the input ---------------------------------------
//
// Random bytes rarely make a whole Response, so each input is also read as a
// program that writes one: mostly well-formed fields (texts, enumeration values
// of any size, header entries, redirects, unknown fields and groups), with
// over-long varints, wrong wire types and stray bytes mixed in by the program.

class Builder {
 public:
  explicit Builder(std::span<const uint8_t> program) : in_(program) {}

  std::vector<uint8_t> Build() {
    std::vector<uint8_t> out;
    if ((Next() & 1) == 0) out = {0x0A, 0x00, 0x10, 0x00};  // the required fields
    while (!in_.empty() && out.size() < 8192) Field(out, 0);
    return out;
  }

 private:
  uint8_t Next() {
    if (in_.empty()) return 0;
    const uint8_t b = in_[0];
    in_ = in_.subspan(1);
    return b;
  }
  uint64_t NextVarintValue() {
    uint64_t v = 0;
    const unsigned n = Next() % 9;
    for (unsigned i = 0; i < n; ++i) v = v << 8 | Next();
    return v;
  }

  // A varint, sometimes padded with redundant 0x80 bytes (an over-long form).
  void Varint(std::vector<uint8_t>& out, uint64_t v, unsigned pad) {
    while (v >= 0x80 || pad > 0) {
      out.push_back(static_cast<uint8_t>(v | 0x80));
      v >>= 7;
      if (v == 0 && pad > 0) {
        while (--pad > 0) out.push_back(0x80);
        break;
      }
    }
    out.push_back(static_cast<uint8_t>(v));
  }
  void Tag(std::vector<uint8_t>& out, uint64_t number, unsigned wire) {
    const uint8_t mode = Next();
    Varint(out, number << 3 | wire, mode % 64 == 0 ? 1 + mode / 64 % 6 : 0);
  }
  void Text(std::vector<uint8_t>& out, uint64_t number) {
    Tag(out, number, 2);
    const uint8_t mode = Next();
    const unsigned pad = mode % 64 == 0 ? 1 + mode / 64 % 6 : 0;
    const std::size_t want = Next() % 24;
    const std::size_t n = std::min(want, in_.size());
    Varint(out, n, pad);
    out.insert(out.end(), in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(n));
    in_ = in_.subspan(n);
  }
  void Nested(std::vector<uint8_t>& out, uint64_t number, const std::vector<uint8_t>& body) {
    Tag(out, number, 2);
    Varint(out, body.size(), 0);
    out.insert(out.end(), body.begin(), body.end());
  }
  // Fields 1 and 2 of a Header or a SplashRedirect, in any order, any count.
  std::vector<uint8_t> Pair(int depth) {
    std::vector<uint8_t> body;
    const uint8_t shape = Next();
    for (unsigned i = 0; i < shape % 4 + (shape & 0x40 ? 0u : 1u); ++i) {
      if (shape & 0x80 && i == 1) {
        Field(body, depth + 1);  // anything, an unknown field most often
      } else {
        Text(body, (shape >> (2 + i % 4)) & 1 ? 2 : 1);
      }
    }
    return body;
  }

  void Field(std::vector<uint8_t>& out, int depth) {
    const uint8_t op = Next();
    const unsigned kind = op % 32;
    if (kind < 8) {
      static constexpr uint8_t kTexts[] = {1, 4, 6, 8};
      Text(out, kTexts[kind % 4]);
    } else if (kind < 12) {
      Tag(out, kind < 10 ? 2 : 3, 0);
      Varint(out, NextVarintValue(), 0);
    } else if (kind < 17) {
      Nested(out, 7, Pair(depth));
    } else if (kind < 20) {
      Nested(out, 5, Pair(depth));
    } else if (kind < 24) {  // an unknown field of a well-formed kind
      const uint64_t high = Next();
      const uint64_t number = 9 + (high << 8 | Next()) % (op & 0x80 ? (1u << 29) - 9 : 40);
      switch (Next() % 4) {
        case 0:
          Tag(out, number, 0);
          Varint(out, NextVarintValue(), 0);
          break;
        case 1:
          Tag(out, number, 1);
          out.insert(out.end(), 8, Next());
          break;
        case 2:
          Text(out, number);
          break;
        default:
          Tag(out, number, 5);
          out.insert(out.end(), 4, Next());
          break;
      }
    } else if (kind < 27) {  // an unknown group, with fields inside
      const uint64_t number = 9 + Next() % 20;
      Tag(out, number, 3);
      if (depth < 4) {
        for (unsigned i = Next() % 3; i > 0; --i) Field(out, depth + 1);
      }
      Tag(out, Next() % 16 == 0 ? number + 1 : number, 4);
    } else if (kind < 29) {  // the required fields again
      Text(out, 1);
      Tag(out, 2, 0);
      Varint(out, Next() % 3, 0);
    } else if (kind < 31) {  // a defined field with another wire type
      const uint64_t number = 1 + Next() % 8;
      Tag(out, number, Next() % 6);
    } else {  // a stray byte
      out.push_back(Next());
    }
  }

  std::span<const uint8_t> in_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, std::size_t size) {
  // Texts of arbitrary bytes make libprotobuf's debug builds log UTF-8
  // complaints; proto2 string fields carry them all the same. (Set here, not in
  // an initialiser hook, so that the corpus replay does it too.)
  static const bool quiet = (google::protobuf::SetLogHandler(nullptr), true);
  (void)quiet;
  const std::span<const uint8_t> data(bytes, size);
  Check(data);
  // The same behind the two required fields, so that most inputs get as far as
  // the field values (a later occurrence of either replaces these).
  std::vector<uint8_t> with_required = {0x0A, 0x00, 0x10, 0x00};
  with_required.insert(with_required.end(), data.begin(), data.end());
  Check(with_required);
  Check(Builder(data).Build());
  return 0;
}
