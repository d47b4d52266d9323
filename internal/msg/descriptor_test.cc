// The compressed schema descriptor against libprotobuf and protoc: the gzip
// member's framing, the exact descriptor inside, and the index paths into it.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "internal/msg/message.pb.h"
#include "internal/proto/registry.h"

namespace msg {
namespace {

namespace gpb = google::protobuf;

// The size of a gzip header without optional parts. The fixture cuts at this offset, which holds
// because the flags byte is checked to be 0.
constexpr size_t kGzipHeaderSize = 10;
// Four bytes of CRC-32 followed by four bytes of uncompressed length, both little-endian.
constexpr size_t kGzipTrailerSize = 8;

// Needs at least four bytes. Each byte is widened to unsigned before the shift, so a high last
// byte does not reach the sign bit of an int. The bytes c2 03 00 00 give 194 + 3 * 256 = 962.
uint32_t LittleEndian32(std::span<const uint8_t> b) {
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

// Inflates the raw deflate stream after the header; `*consumed` is how many
// input bytes the stream used, so that the trailer can be checked to be exactly
// what follows.
bool InflateRaw(std::span<const uint8_t> in, std::string* out, size_t* consumed) {
  // Zeroing the struct leaves the allocator hooks null, which makes zlib use its default ones.
  z_stream z{};
  // A negative window size tells zlib to expect bare deflate data, so it neither parses a header
  // nor reads the trailer. That leaves both for the tests to check by hand.
  if (inflateInit2(&z, -15) != Z_OK) return false;
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  std::vector<uint8_t> chunk(4096);
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = chunk.data();
    z.avail_out = static_cast<uInt>(chunk.size());
    rc = inflate(&z, Z_NO_FLUSH);
    // Appends just the part of the chunk that this call filled; avail_out is the room left over.
    out->append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - z.avail_out);
    // With the input used up and room left in the chunk, no more output can come, so the stream
    // was cut short and rc stays Z_OK, which makes the result false. A full chunk is different:
    // zlib may still hold output, so the loop goes on.
    if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) break;  // truncated
  }
  *consumed = in.size() - z.avail_in;
  inflateEnd(&z);
  return rc == Z_STREAM_END;
}

// Unpacks the blob once per test into its parts and loads protoc's descriptor beside it. A fatal
// failure in SetUp keeps the test body from running, so the tests can use the members without
// checking them again.
class Descriptor : public testing::Test {
 protected:
  void SetUp() override {
    // The DescriptorRef is a temporary, but its blob is a view of bytes shared by all the types,
    // so the span stays usable after it is gone.
    blob_ = Response::Descriptor().blob;
    // Has to come before the subspan calls, which are undefined when the offset lies beyond the
    // end.
    ASSERT_GT(blob_.size(), kGzipHeaderSize + kGzipTrailerSize);
    size_t consumed = 0;
    ASSERT_TRUE(InflateRaw(blob_.subspan(kGzipHeaderSize), &raw_, &consumed));
    // Takes everything after the deflate stream, not just eight bytes, so that surplus bytes show
    // up as a wrong trailer size.
    trailer_ = blob_.subspan(kGzipHeaderSize + consumed);
    ASSERT_TRUE(ours_.ParseFromString(raw_));

    std::ifstream in(CHK_PROTOC_DESCRIPTOR, std::ios::binary);
    ASSERT_TRUE(in) << CHK_PROTOC_DESCRIPTOR;
    std::stringstream bytes;
    bytes << in.rdbuf();
    gpb::FileDescriptorSet set;
    ASSERT_TRUE(set.ParseFromString(bytes.str()));
    ASSERT_EQ(set.file_size(), 1);
    // Copied, because set goes away when SetUp returns.
    protoc_ = set.file(0);
  }

  std::span<const uint8_t> blob_;
  std::string raw_;
  std::span<const uint8_t> trailer_;
  gpb::FileDescriptorProto ours_;
  gpb::FileDescriptorProto protoc_;
};

TEST_F(Descriptor, IsOneGzipMemberWithFixedHeader) {
  // Magic, deflate, no flags (so no name, comment, extra or header CRC),
  // modification time 0, maximum compression, operating system unknown.
  const std::vector<uint8_t> want = {0x1f, 0x8b, 0x08, 0x00, 0, 0, 0, 0, 0x02, 0xff};
  EXPECT_EQ(std::vector<uint8_t>(blob_.begin(), blob_.begin() + kGzipHeaderSize), want);
  // The trailer follows the deflate stream directly and ends the blob.
  ASSERT_EQ(trailer_.size(), kGzipTrailerSize);
  const auto crc = static_cast<uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(raw_.data()), static_cast<uInt>(raw_.size())));
  EXPECT_EQ(LittleEndian32(trailer_.subspan(0, 4)), crc);
  // The gzip length field holds the size modulo 2^32, which for this small descriptor is the size
  // itself.
  EXPECT_EQ(LittleEndian32(trailer_.subspan(4, 4)), raw_.size());
  EXPECT_EQ(raw_.size(), 962u);
}

TEST_F(Descriptor, StandardGzipReaderAgrees) {
  // zlib's own gzip decoding (header, CRC and length checks) gives the same bytes.
  z_stream z{};
  // Adding 16 to the window size makes zlib accept gzip framing and nothing else.
  ASSERT_EQ(inflateInit2(&z, 16 + 15), Z_OK);
  std::vector<uint8_t> out(4096);
  z.next_in = const_cast<Bytef*>(blob_.data());
  z.avail_in = static_cast<uInt>(blob_.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  // Z_FINISH asks for the whole result in one call, which works because 4096 bytes are ample for
  // the 962 expected. The stream end is reported after the CRC and length in the trailer have
  // matched.
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  // No input may be left over, so nothing follows the single gzip member.
  EXPECT_EQ(z.avail_in, 0u);
  out.resize(z.total_out);
  inflateEnd(&z);
  EXPECT_EQ(std::string(out.begin(), out.end()), raw_);
}

TEST_F(Descriptor, SerializedInFieldNumberOrder) {
  // libprotobuf writes known fields in number order and unknown fields after
  // them in the order read; its output equals ours byte for byte only if every
  // record was written in number order.
  EXPECT_EQ(ours_.SerializeAsString(), raw_);
}

TEST_F(Descriptor, MatchesProtocWithoutOptions) {
  // Works on a copy, since the options are what sets our descriptor apart from protoc's and they
  // have to go before the two can be compared.
  gpb::FileDescriptorProto stripped = ours_;
  EXPECT_TRUE(stripped.has_options());
  stripped.clear_options();
  for (gpb::DescriptorProto& m : *stripped.mutable_message_type()) {
    for (gpb::FieldDescriptorProto& f : *m.mutable_field()) f.clear_options();
  }
  gpb::util::MessageDifferencer diff;
  std::string report;
  diff.ReportDifferencesToString(&report);
  EXPECT_TRUE(diff.Compare(stripped, protoc_)) << report;
  // What the differencer takes for granted, spelled out: no syntax field (the
  // version 2 rules), nothing at file level but the four messages.
  EXPECT_FALSE(ours_.has_syntax());
  EXPECT_EQ(ours_.dependency_size(), 0);
  EXPECT_EQ(ours_.enum_type_size(), 0);
  EXPECT_EQ(ours_.service_size(), 0);
  EXPECT_EQ(ours_.extension_size(), 0);
  EXPECT_FALSE(ours_.has_source_code_info());
}

TEST_F(Descriptor, FieldsHoldTheSchema) {
  // An empty type_name marks a field of a built-in type; the loop then also requires that the
  // descriptor leaves that entry unset.
  struct Want {
    const char* message;
    const char* field;
    int number;
    gpb::FieldDescriptorProto::Label label;
    gpb::FieldDescriptorProto::Type type;
    const char* type_name;
  };
  using F = gpb::FieldDescriptorProto;
  // Rows are matched by position, so they have to follow the order of the messages and of the
  // fields inside them.
  const Want kWant[] = {
      {"Header", "name", 1, F::LABEL_REQUIRED, F::TYPE_STRING, ""},
      {"Header", "value", 2, F::LABEL_OPTIONAL, F::TYPE_STRING, ""},
      {"Request", "ip", 1, F::LABEL_REQUIRED, F::TYPE_STRING, ""},
      {"Request", "ua", 2, F::LABEL_REQUIRED, F::TYPE_STRING, ""},
      {"Request", "url", 3, F::LABEL_REQUIRED, F::TYPE_STRING, ""},
      {"Request", "uid", 4, F::LABEL_REQUIRED, F::TYPE_STRING, ""},
      {"Request", "header", 5, F::LABEL_REPEATED, F::TYPE_MESSAGE, ".msg.Header"},
      {"Request", "captcha", 6, F::LABEL_REQUIRED, F::TYPE_STRING, ""},
      {"Request", "host", 7, F::LABEL_REQUIRED, F::TYPE_STRING, ""},
      {"Request", "locale", 8, F::LABEL_OPTIONAL, F::TYPE_STRING, ""},
      {"SplashRedirect", "location", 1, F::LABEL_REQUIRED, F::TYPE_STRING, ""},
      {"SplashRedirect", "cookie", 2, F::LABEL_REQUIRED, F::TYPE_STRING, ""},
      {"Response", "ip", 1, F::LABEL_REQUIRED, F::TYPE_STRING, ""},
      {"Response", "status", 2, F::LABEL_REQUIRED, F::TYPE_ENUM, ".msg.Response.Status"},
      {"Response", "action", 3, F::LABEL_OPTIONAL, F::TYPE_ENUM, ".msg.Response.Action"},
      {"Response", "splashscreen", 4, F::LABEL_OPTIONAL, F::TYPE_STRING, ""},
      {"Response", "splashredirect", 5, F::LABEL_OPTIONAL, F::TYPE_MESSAGE, ".msg.SplashRedirect"},
      {"Response", "realIp", 6, F::LABEL_OPTIONAL, F::TYPE_STRING, ""},
      {"Response", "header", 7, F::LABEL_REPEATED, F::TYPE_MESSAGE, ".msg.Header"},
      {"Response", "captchapage", 8, F::LABEL_OPTIONAL, F::TYPE_STRING, ""},
  };
  EXPECT_EQ(ours_.name(), "message.proto");
  EXPECT_EQ(ours_.package(), "msg");
  ASSERT_EQ(ours_.message_type_size(), 4);
  size_t next = 0;
  for (const gpb::DescriptorProto& m : ours_.message_type()) {
    EXPECT_EQ(m.nested_type_size(), 0);
    EXPECT_FALSE(m.has_options());
    for (const F& f : m.field()) {
      SCOPED_TRACE(m.name() + "." + f.name());
      // Guards the index below: a field too many in the descriptor stops the test here instead of
      // reading past the table.
      ASSERT_LT(next, std::size(kWant));
      const Want& w = kWant[next++];
      EXPECT_EQ(m.name(), w.message);
      EXPECT_EQ(f.name(), w.field);
      EXPECT_EQ(f.number(), w.number);
      EXPECT_EQ(f.label(), w.label);
      EXPECT_EQ(f.type(), w.type);
      EXPECT_EQ(f.type_name(), w.type_name);
      EXPECT_EQ(f.has_type_name(), *w.type_name != '\0');
      EXPECT_EQ(f.json_name(), f.name());  // realIp keeps its capital
      EXPECT_FALSE(f.has_default_value());
      EXPECT_FALSE(f.has_oneof_index());
    }
  }
  // Catches the opposite case: with a field missing, fewer than the 20 rows would have been used.
  EXPECT_EQ(next, std::size(kWant));
}

TEST_F(Descriptor, ResponseHoldsBothEnumerations) {
  const gpb::DescriptorProto& response = ours_.message_type(3);
  ASSERT_EQ(response.enum_type_size(), 2);
  const struct {
    // Refers into ours_, which belongs to the fixture and outlives this table.
    const gpb::EnumDescriptorProto& e;
    const char* name;
    const proto::EnumNameTable& table;
  } kCases[] = {
      {response.enum_type(0), "Status", Response_Status_name},
      {response.enum_type(1), "Action", Response_Action_name},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.e.name(), c.name);
    EXPECT_FALSE(c.e.has_options());
    ASSERT_EQ(static_cast<size_t>(c.e.value_size()), c.table.size());
    for (int i = 0; i < c.e.value_size(); ++i) {
      // The values run from 0 without gaps, which is why the index can serve as the number and as
      // the key for the name table.
      EXPECT_EQ(c.e.value(i).number(), i);  // number order
      EXPECT_EQ(c.table.Find(i), c.e.value(i).name());
      EXPECT_FALSE(c.e.value(i).has_options());
    }
  }
}

TEST_F(Descriptor, OptionsRecordHowTheCodeIsMade) {
  // Text and enumeration fields, and only they, carry option 65001 = false.
  for (const gpb::DescriptorProto& m : ours_.message_type()) {
    for (const gpb::FieldDescriptorProto& f : m.field()) {
      SCOPED_TRACE(m.name() + "." + f.name());
      if (f.type() == gpb::FieldDescriptorProto::TYPE_MESSAGE) {
        EXPECT_FALSE(f.has_options());
        continue;
      }
      ASSERT_TRUE(f.has_options());
      // The generated option classes do not know this number, so the parser keeps it among the
      // unknown fields, and it has to be read from there.
      const gpb::UnknownFieldSet& u = f.options().GetReflection()->GetUnknownFields(f.options());
      ASSERT_EQ(u.field_count(), 1);
      EXPECT_EQ(u.field(0).number(), 65001);
      // Asserted because varint() may be called just on a field of that type.
      ASSERT_EQ(u.field(0).type(), gpb::UnknownField::TYPE_VARINT);
      EXPECT_EQ(u.field(0).varint(), 0u);
    }
  }
  const gpb::FileOptions& options = ours_.options();
  const gpb::UnknownFieldSet& u = options.GetReflection()->GetUnknownFields(options);
  const struct {
    int number;
    uint64_t value;
  } kFileOptions[] = {{63017, 1}, {63018, 1}, {63020, 1}, {63026, 0}, {63034, 0}, {63035, 0}};
  // The loop indexes the table by the descriptor's count, so a difference has to stop the test
  // first.
  ASSERT_EQ(static_cast<size_t>(u.field_count()), std::size(kFileOptions));
  for (int i = 0; i < u.field_count(); ++i) {
    SCOPED_TRACE(kFileOptions[i].number);
    EXPECT_EQ(u.field(i).number(), kFileOptions[i].number);
    ASSERT_EQ(u.field(i).type(), gpb::UnknownField::TYPE_VARINT);
    EXPECT_EQ(u.field(i).varint(), kFileOptions[i].value);
  }
  // No known file option is set.
  gpb::FileOptions bare = options;
  // Once the unknown entries are removed from the copy, a remaining byte could come only from a
  // known option, so a size of 0 shows that none is set.
  bare.GetReflection()->MutableUnknownFields(&bare)->Clear();
  EXPECT_EQ(bare.ByteSizeLong(), 0u);
}

TEST_F(Descriptor, PoolBuildsItAndIndexPathsNameTheTypes) {
  gpb::DescriptorPool pool;
  // BuildFile resolves the type names and returns null when the schema is not valid, so this also
  // checks that references such as .msg.Header lead somewhere.
  const gpb::FileDescriptor* file = pool.BuildFile(ours_);
  ASSERT_NE(file, nullptr);
  const struct {
    const char* full_name;
    std::vector<int> path;
  } kMessages[] = {
      {"msg.Header", Header::Descriptor().path},
      {"msg.Request", Request::Descriptor().path},
      {"msg.SplashRedirect", SplashRedirect::Descriptor().path},
      {"msg.Response", Response::Descriptor().path},
  };
  for (const auto& c : kMessages) {
    SCOPED_TRACE(c.full_name);
    ASSERT_EQ(c.path.size(), 1u);
    ASSERT_LT(c.path[0], file->message_type_count());
    EXPECT_EQ(file->message_type(c.path[0])->full_name(), c.full_name);
  }
  const struct {
    const char* full_name;
    std::vector<int> path;
  } kEnums[] = {
      {"msg.Response.Status", EnumDescriptor(Response_Status::OK).path},
      {"msg.Response.Action", EnumDescriptor(Response_Action::PASS).path},
  };
  for (const auto& c : kEnums) {
    SCOPED_TRACE(c.full_name);
    ASSERT_EQ(c.path.size(), 2u);
    // An enum's path starts with the index of the message around it and ends with its index inside
    // that message: {3, 0} is the first enum of the fourth message.
    const gpb::Descriptor* m = file->message_type(c.path[0]);
    ASSERT_LT(c.path[1], m->enum_type_count());
    EXPECT_EQ(m->enum_type(c.path[1])->full_name(), c.full_name);
  }
}

TEST(DescriptorRef, PathsAreTheFixedOnes) {
  const struct {
    const char* type;
    DescriptorRef ref;
    std::vector<int> want;
  } kCases[] = {
      {"Header", Header::Descriptor(), {0}},
      {"Request", Request::Descriptor(), {1}},
      {"SplashRedirect", SplashRedirect::Descriptor(), {2}},
      {"Response", Response::Descriptor(), {3}},
      {"Response_Status", EnumDescriptor(Response_Status::FAIL), {3, 0}},
      {"Response_Action", EnumDescriptor(Response_Action::DENY), {3, 1}},
  };
  // Keeping this pointer past the temporary is fine because the blob itself is shared; the loop
  // compares addresses, so equal bytes in a separate copy would not pass.
  const uint8_t* shared = Header::Descriptor().blob.data();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(c.ref.path, c.want);
    // One shared blob, not a copy per type.
    EXPECT_EQ(c.ref.blob.data(), shared);
    EXPECT_EQ(c.ref.blob.size(), Header::Descriptor().blob.size());
  }
}

TEST(DescriptorRef, PathIsNewEachTime) {
  DescriptorRef a = Response::Descriptor();
  // Changes the caller's own vector. If the path were shared, the next call would give 3 and 7
  // instead of 3 alone.
  a.path.push_back(7);
  EXPECT_EQ(Response::Descriptor().path, std::vector<int>{3});
}

TEST(FileRegistry, HoldsTheBlobUnderTheFileName) {
  const std::span<const uint8_t> held = proto::Files().Find("message.proto");
  // Compares the address as well as the size, so the registry has to refer to the same bytes and
  // not to a copy.
  EXPECT_EQ(held.data(), Header::Descriptor().blob.data());
  EXPECT_EQ(held.size(), Header::Descriptor().blob.size());
}

}  // namespace
}  // namespace msg
