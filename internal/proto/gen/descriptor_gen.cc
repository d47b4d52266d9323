// Build-time generator of a schema file's compressed descriptor.
//
//   descriptor_gen IN.proto FILE_NAME NAMESPACE SYMBOL OUT.cc
//
// Reads the proto2 schema IN.proto (messages, nested messages and enumerations,
// fields labelled optional/required/repeated of type string, an enumeration or a
// message; comments), serializes its FileDescriptorProto by hand with the fields
// of every record in field-number order, compresses it into one gzip member and
// writes OUT.cc, which defines
//
//   namespace NAMESPACE { constinit const std::span<const uint8_t> SYMBOL; }
//
// over a constant byte array. The descriptor records how the message code is
// made: text and enumeration fields carry the field option 65001 = false (held by
// value), the file carries options 63017, 63018, 63020 = true (own encoder,
// decoder and sizer) and 63026, 63034, 63035 = false (no unknown-field store and
// no other bookkeeping members). Every field's JSON name is its name.
//
// zlib is needed here only: the output is plain data.
#include <zlib.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "descriptor_gen: %s\n", what.c_str());
  std::exit(1);
}

// ---- Schema model ----

struct Field {
  std::string name;
  int32_t number = 0;
  int32_t label = 0;      // 1 optional, 2 required, 3 repeated
  std::string type_ref;   // as written
  int32_t type = 0;       // 9 string, 11 message, 14 enum (after resolution)
  std::string type_name;  // ".pkg.Msg" for messages and enumerations
};

struct EnumValue {
  std::string name;
  int32_t number = 0;
};

struct Enum {
  std::string name;
  std::vector<EnumValue> values;
};

struct Message {
  std::string name;
  std::vector<Field> fields;
  std::vector<Message> nested;
  std::vector<Enum> enums;
};

struct File {
  std::string package;
  std::vector<Message> messages;
  std::vector<Enum> enums;
};

// ---- Tokenizer and parser ----

class Parser {
 public:
  explicit Parser(std::string text) : text_(std::move(text)) { Next(); }

  File ParseFile() {
    File f;
    while (!tok_.empty()) {
      if (tok_ == "syntax") {
        Next();
        Expect("=");
        if (tok_ != "\"proto2\"") Die("only proto2 schemas are supported, got " + Shown());
        Next();
        Expect(";");
      } else if (tok_ == "package") {
        Next();
        f.package = Ident();
        while (tok_ == ".") {
          Next();
          f.package += '.';
          f.package += Ident();
        }
        Expect(";");
      } else if (tok_ == "message") {
        f.messages.push_back(ParseMessage());
      } else if (tok_ == "enum") {
        f.enums.push_back(ParseEnum());
      } else {
        DieAtLine("unexpected " + Shown());
      }
    }
    return f;
  }

 private:
  Message ParseMessage() {
    Expect("message");
    Message m;
    m.name = Ident();
    Expect("{");
    while (tok_ != "}") {
      if (tok_ == "message") {
        m.nested.push_back(ParseMessage());
      } else if (tok_ == "enum") {
        m.enums.push_back(ParseEnum());
      } else {
        m.fields.push_back(ParseField());
      }
    }
    Expect("}");
    return m;
  }

  Enum ParseEnum() {
    Expect("enum");
    Enum e;
    e.name = Ident();
    Expect("{");
    while (tok_ != "}") {
      EnumValue v;
      v.name = Ident();
      Expect("=");
      v.number = Number();
      Expect(";");
      e.values.push_back(v);
    }
    Expect("}");
    return e;
  }

  Field ParseField() {
    Field f;
    if (tok_ == "optional") {
      f.label = 1;
    } else if (tok_ == "required") {
      f.label = 2;
    } else if (tok_ == "repeated") {
      f.label = 3;
    } else {
      DieAtLine("expected a field label, got " + Shown());
    }
    Next();
    if (tok_ == ".") {
      f.type_ref = ".";
      Next();
    }
    f.type_ref += Ident();
    while (tok_ == ".") {
      Next();
      f.type_ref += '.';
      f.type_ref += Ident();
    }
    f.name = Ident();
    Expect("=");
    f.number = Number();
    if (f.number < 1 || f.number > 536870911) DieAtLine("field numbers run from 1 to 536870911");
    if (tok_ == "[") DieAtLine("field options are not supported");
    Expect(";");
    return f;
  }

  std::string Ident() {
    if (tok_.empty() || !(std::isalpha(static_cast<unsigned char>(tok_[0])) || tok_[0] == '_')) {
      DieAtLine("expected a name, got " + Shown());
    }
    std::string s = tok_;
    Next();
    return s;
  }

  int32_t Number() {
    bool negative = false;
    if (tok_ == "-") {
      negative = true;
      Next();
    }
    if (tok_.empty() || !std::isdigit(static_cast<unsigned char>(tok_[0]))) {
      DieAtLine("expected a number, got " + Shown());
    }
    int64_t v = 0;
    for (char c : tok_) {
      if (!std::isdigit(static_cast<unsigned char>(c))) DieAtLine("bad number " + tok_);
      v = v * 10 + (c - '0');
      if (v > (int64_t{1} << 31)) DieAtLine("number out of range: " + tok_);
    }
    if (negative) v = -v;
    if (v > INT32_MAX || v < INT32_MIN) DieAtLine("number out of range: " + tok_);
    Next();
    return static_cast<int32_t>(v);
  }

  std::string Shown() const { return tok_.empty() ? "end of file" : tok_; }

  void Expect(std::string_view t) {
    if (tok_ != t) DieAtLine("expected " + std::string(t) + ", got " + Shown());
    Next();
  }

  [[noreturn]] void DieAtLine(const std::string& what) {
    Die("line " + std::to_string(line_) + ": " + what);
  }

  void Next() {
    for (;;) {
      while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) {
        if (text_[pos_] == '\n') ++line_;
        ++pos_;
      }
      if (text_.compare(pos_, 2, "//") == 0) {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
        continue;
      }
      if (text_.compare(pos_, 2, "/*") == 0) {
        const size_t end = text_.find("*/", pos_ + 2);
        if (end == std::string::npos) DieAtLine("unterminated comment");
        for (size_t i = pos_; i < end; ++i) line_ += text_[i] == '\n' ? 1 : 0;
        pos_ = end + 2;
        continue;
      }
      break;
    }
    if (pos_ == text_.size()) {
      tok_.clear();
      return;
    }
    const size_t start = pos_;
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (std::isalnum(c) || c == '_') {
      while (pos_ < text_.size() &&
             (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_')) {
        ++pos_;
      }
    } else if (c == '"') {
      const size_t end = text_.find('"', pos_ + 1);
      if (end == std::string::npos) DieAtLine("unterminated string");
      pos_ = end + 1;
    } else {
      ++pos_;
    }
    tok_ = text_.substr(start, pos_ - start);
  }

  std::string text_;
  size_t pos_ = 0;
  int line_ = 1;
  std::string tok_;
};

// ---- Type resolution ----

struct Names {
  std::set<std::string> messages;  // full names without the leading point
  std::set<std::string> enums;
};

void CollectNames(const std::string& scope, const Message& m, Names& names) {
  const std::string full = scope.empty() ? m.name : scope + "." + m.name;
  if (!names.messages.insert(full).second) Die("duplicate name " + full);
  for (const Enum& e : m.enums) {
    if (!names.enums.insert(full + "." + e.name).second) Die("duplicate name " + e.name);
  }
  for (const Message& n : m.nested) CollectNames(full, n, names);
}

void Resolve(const std::string& scope, Message& m, const Names& names) {
  const std::string full = scope.empty() ? m.name : scope + "." + m.name;
  std::set<int32_t> numbers;
  for (Field& f : m.fields) {
    if (!numbers.insert(f.number).second) Die("duplicate field number in " + full);
    if (f.type_ref == "string") {
      f.type = 9;
      continue;
    }
    // Innermost scope first, as the schema language looks names up.
    std::vector<std::string> candidates;
    if (f.type_ref[0] == '.') {
      candidates.push_back(f.type_ref.substr(1));
    } else {
      std::string s = full;
      for (;;) {
        candidates.push_back(s.empty() ? f.type_ref : s + "." + f.type_ref);
        if (s.empty()) break;
        const size_t dot = s.rfind('.');
        s = dot == std::string::npos ? std::string() : s.substr(0, dot);
      }
    }
    for (const std::string& c : candidates) {
      if (names.messages.count(c) != 0) {
        f.type = 11;
      } else if (names.enums.count(c) != 0) {
        f.type = 14;
      } else {
        continue;
      }
      f.type_name = "." + c;
      break;
    }
    if (f.type == 0) Die("unsupported or unknown type " + f.type_ref + " in " + full);
  }
  for (Message& n : m.nested) Resolve(full, n, names);
}

// ---- Serialization ----

class Writer {
 public:
  void Varint(uint64_t v) {
    while (v >= 0x80) {
      out_ += static_cast<char>(static_cast<uint8_t>(v) | 0x80);
      v >>= 7;
    }
    out_ += static_cast<char>(v);
  }
  void Tag(uint32_t number, uint32_t wire) { Varint(uint64_t{number} << 3 | wire); }
  void Int32(uint32_t number, int32_t v) {
    Tag(number, 0);
    Varint(static_cast<uint64_t>(static_cast<int64_t>(v)));  // negatives take ten bytes
  }
  void Bool(uint32_t number, bool v) {
    Tag(number, 0);
    Varint(v ? 1 : 0);
  }
  void Bytes(uint32_t number, std::string_view s) {
    Tag(number, 2);
    Varint(s.size());
    out_ += s;
  }
  const std::string& str() const { return out_; }

 private:
  std::string out_;
};

std::string FieldOptionsByValue() {
  Writer w;
  w.Bool(65001, false);
  return w.str();
}

std::string FileOptions() {
  Writer w;
  w.Bool(63017, true);
  w.Bool(63018, true);
  w.Bool(63020, true);
  w.Bool(63026, false);
  w.Bool(63034, false);
  w.Bool(63035, false);
  return w.str();
}

std::string SerializeEnum(const Enum& e) {
  Writer w;
  w.Bytes(1, e.name);
  for (const EnumValue& v : e.values) {
    Writer vw;
    vw.Bytes(1, v.name);
    vw.Int32(2, v.number);
    w.Bytes(2, vw.str());
  }
  return w.str();
}

std::string SerializeField(const Field& f) {
  Writer w;
  w.Bytes(1, f.name);
  w.Int32(3, f.number);
  w.Int32(4, f.label);
  w.Int32(5, f.type);
  if (!f.type_name.empty()) w.Bytes(6, f.type_name);
  if (f.type == 9 || f.type == 14) w.Bytes(8, FieldOptionsByValue());
  w.Bytes(10, f.name);
  return w.str();
}

std::string SerializeMessage(const Message& m) {
  Writer w;
  w.Bytes(1, m.name);
  for (const Field& f : m.fields) w.Bytes(2, SerializeField(f));
  for (const Message& n : m.nested) w.Bytes(3, SerializeMessage(n));
  for (const Enum& e : m.enums) w.Bytes(4, SerializeEnum(e));
  return w.str();
}

std::string SerializeFile(const File& f, const std::string& file_name) {
  Writer w;
  w.Bytes(1, file_name);
  if (!f.package.empty()) w.Bytes(2, f.package);
  for (const Message& m : f.messages) w.Bytes(4, SerializeMessage(m));
  for (const Enum& e : f.enums) w.Bytes(5, SerializeEnum(e));
  w.Bytes(8, FileOptions());
  return w.str();
}

// ---- Compression ----

// One gzip member: no name, no comment, modification time 0, extra flags 2
// (maximum compression), operating system 255 (unknown).
std::vector<uint8_t> Gzip(const std::string& data) {
  std::vector<uint8_t> out = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 2, 255};
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) Die("deflateInit2");
  std::vector<uint8_t> raw(deflateBound(&z, static_cast<uLong>(data.size())));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = raw.data();
  z.avail_out = static_cast<uInt>(raw.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) Die("deflate");
  raw.resize(z.total_out);
  deflateEnd(&z);
  out.insert(out.end(), raw.begin(), raw.end());
  const uLong crc =
      crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  const auto size = static_cast<uint32_t>(data.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(crc >> (8 * i)));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(size >> (8 * i)));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) Die("usage: descriptor_gen IN.proto FILE_NAME NAMESPACE SYMBOL OUT.cc");
  const std::string in_path = argv[1];
  const std::string file_name = argv[2];
  const std::string ns = argv[3];
  const std::string symbol = argv[4];
  const std::string out_path = argv[5];

  std::ifstream in(in_path, std::ios::binary);
  if (!in) Die("cannot read " + in_path);
  std::stringstream text;
  text << in.rdbuf();

  File file = Parser(text.str()).ParseFile();
  Names names;
  for (const Message& m : file.messages) CollectNames(file.package, m, names);
  for (const Enum& e : file.enums) {
    names.enums.insert(file.package.empty() ? e.name : file.package + "." + e.name);
  }
  for (Message& m : file.messages) Resolve(file.package, m, names);

  const std::string descriptor = SerializeFile(file, file_name);
  const std::vector<uint8_t> blob = Gzip(descriptor);

  std::ostringstream cc;
  cc << "// Generated by descriptor_gen from " << file_name << "; do not edit.\n"
     << "// The gzip-compressed FileDescriptorProto, " << descriptor.size()
     << " bytes before compression.\n"
     << "#include <cstdint>\n#include <span>\n\n"
     << "namespace " << ns << " {\n\nnamespace {\nconstexpr uint8_t kBlob[" << blob.size()
     << "] = {";
  for (size_t i = 0; i < blob.size(); ++i) {
    if (i % 12 == 0) cc << "\n   ";
    std::array<char, 8> hex{};
    std::snprintf(hex.data(), hex.size(), " 0x%02x,", blob[i]);
    cc << hex.data();
  }
  cc << "\n};\n}  // namespace\n\n"
     << "extern constinit const std::span<const uint8_t> " << symbol << ";\n"
     << "constinit const std::span<const uint8_t> " << symbol << "{kBlob};\n\n"
     << "}  // namespace " << ns << "\n";

  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  out << cc.str();
  if (!out) Die("cannot write " + out_path);
  std::fprintf(stderr, "descriptor_gen: %s: %zu bytes, %zu compressed\n", file_name.c_str(),
               descriptor.size(), blob.size());
  return 0;
}
