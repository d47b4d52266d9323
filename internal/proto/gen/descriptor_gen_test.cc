// The descriptor generator on a schema wider than message.proto, against protoc.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

namespace gen_test {
// Unzips the embedded descriptor, parses it and holds it against the descriptor set read from a
// file. The fixture does this anew for each test, keeping the raw bytes beside both parsed forms.
// One test levels the known differences on a copy and compares the rest; the others look only at
// the embedded descriptor: its byte order, whether libprotobuf can link it, and its field options.
extern constinit const std::span<const uint8_t> wideDescriptor;
}  // namespace gen_test

namespace {

namespace gpb = google::protobuf;

std::string Gunzip(std::span<const uint8_t> in) {
  z_stream z{};
  // 15 is the largest window and the added 16 makes zlib accept a gzip wrapper only. The checks
  // here are EXPECT because ASSERT cannot be used in a function that returns a value.
  EXPECT_EQ(inflateInit2(&z, 16 + 15), Z_OK);
  std::vector<uint8_t> out(1 << 16);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  // Z_FINISH asks for everything in one call, so a descriptor of more than 65536 bytes would not
  // reach Z_STREAM_END and would fail here.
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  EXPECT_EQ(z.avail_in, 0u) << "bytes after the gzip member";
  out.resize(z.total_out);
  inflateEnd(&z);
  return {out.begin(), out.end()};
}

void StripOptions(gpb::DescriptorProto* m) {
  for (gpb::FieldDescriptorProto& f : *m->mutable_field()) f.clear_options();
  for (gpb::DescriptorProto& n : *m->mutable_nested_type()) StripOptions(&n);
}

class WideSchema : public testing::Test {
 protected:
  void SetUp() override {
    raw_ = Gunzip(gen_test::wideDescriptor);
    ASSERT_TRUE(ours_.ParseFromString(raw_));
    std::ifstream in(WIDE_PROTOC_DESCRIPTOR, std::ios::binary);
    ASSERT_TRUE(in) << WIDE_PROTOC_DESCRIPTOR;
    std::stringstream bytes;
    bytes << in.rdbuf();
    gpb::FileDescriptorSet set;
    ASSERT_TRUE(set.ParseFromString(bytes.str()));
    // A single entry means the set holds no imports, so file(0) is the schema itself.
    ASSERT_EQ(set.file_size(), 1);
    protoc_ = set.file(0);
  }

  std::string raw_;
  gpb::FileDescriptorProto ours_;
  gpb::FileDescriptorProto protoc_;
};

TEST_F(WideSchema, MatchesProtocButForOptionsAndJsonNames) {
  gpb::FileDescriptorProto stripped = ours_;
  stripped.clear_options();
  for (gpb::DescriptorProto& m : *stripped.mutable_message_type()) StripOptions(&m);
  // The one place where the JSON name differs: ours is always the field's name,
  // protoc's drops the underscore and capitalises.
  gpb::FieldDescriptorProto* snake = stripped.mutable_message_type(0)->mutable_field(2);
  ASSERT_EQ(snake->name(), "snake_case");
  EXPECT_EQ(snake->json_name(), "snake_case");
  EXPECT_EQ(protoc_.message_type(0).field(2).json_name(), "snakeCase");
  snake->set_json_name("snakeCase");

  gpb::util::MessageDifferencer diff;
  std::string report;
  // Must precede Compare, which writes the differences into the report as it finds them.
  diff.ReportDifferencesToString(&report);
  EXPECT_TRUE(diff.Compare(stripped, protoc_)) << report;
}

TEST_F(WideSchema, SerializedInFieldNumberOrderAndBuildable) {
  // libprotobuf writes known fields by ascending number, so equal bytes after a round trip show
  // that the raw form had that order too.
  EXPECT_EQ(ours_.SerializeAsString(), raw_);
  gpb::DescriptorPool pool;
  const gpb::FileDescriptor* file = pool.BuildFile(ours_);
  ASSERT_NE(file, nullptr);
  const gpb::Descriptor* outer = file->FindMessageTypeByName("Outer");
  ASSERT_NE(outer, nullptr);
  EXPECT_EQ(outer->FindFieldByName("deeps")->enum_type()->full_name(),
            "test.wide.Outer.Inner.Deep");
  EXPECT_EQ(outer->nested_type(0)->FindFieldByName("back")->message_type(), outer);
  EXPECT_EQ(outer->FindFieldByName("sibling")->number(), 536870911);
  // Written as a subtraction because 2147483648 does not fit an int, so negating it would not give
  // an int.
  EXPECT_EQ(file->FindEnumTypeByName("Top")->FindValueByName("MIN")->number(), -2147483647 - 1);
}

TEST_F(WideSchema, ByValueOptionOnTextAndEnumerationFieldsOnly) {
  // A lambda cannot name itself, so it is handed in as `self` to reach nested messages.
  const auto check = [](const gpb::DescriptorProto& m, const auto& self) -> void {
    for (const gpb::FieldDescriptorProto& f : m.field()) {
      SCOPED_TRACE(m.name() + "." + f.name());
      const bool by_value = f.type() == gpb::FieldDescriptorProto::TYPE_STRING ||
                            f.type() == gpb::FieldDescriptorProto::TYPE_ENUM;
      EXPECT_EQ(f.has_options(), by_value);
      if (by_value) {
        // The option's number is not known to the linked FieldOptions, so parsing keeps it among
        // the unknown fields. Its varint is 0 yet it must be present.
        const auto& u = f.options().GetReflection()->GetUnknownFields(f.options());
        ASSERT_EQ(u.field_count(), 1);
        EXPECT_EQ(u.field(0).number(), 65001);
        EXPECT_EQ(u.field(0).varint(), 0u);
      }
    }
    for (const gpb::DescriptorProto& n : m.nested_type()) self(n, self);
  };
  for (const gpb::DescriptorProto& m : ours_.message_type()) check(m, check);
}

}  // namespace
