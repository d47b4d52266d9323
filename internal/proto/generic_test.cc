// The generic operations over a small test-only type, with registries of the
// test's own.
#include "internal/proto/generic.h"

#include <google/protobuf/stubs/strutil.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/proto/message_info.h"
#include "internal/proto/registry.h"

namespace proto {
namespace {

enum class Colour : int32_t { RED = 0, BLUE = 1 };

struct Item {
  std::string Label;
  Colour Tint = Colour::RED;
  friend bool operator==(const Item&, const Item&) = default;
};

struct Box {
  std::string Title;
  std::unique_ptr<Item> Main;
  std::vector<Item> Items;
  Colour Paint = Colour::RED;
};

extern MessageInfo item_info;
extern MessageInfo box_info;

constexpr base::ErrorRep kEncodeFailed{"test: encoder failed"};

// Stands in for a type's own encoder: the title, or an error for "fail".
base::Error AppendBox(const void* m, std::vector<uint8_t>& out) {
  const auto& b = *static_cast<const Box*>(m);
  if (b.Title == "fail") return base::Error(kEncodeFailed);
  out.insert(out.end(), b.Title.begin(), b.Title.end());
  return {};
}

constexpr FieldInfo kItemFields[] = {
    TextField<Item, &Item::Label>("label", 1),
    EnumField<Item, &Item::Tint>("tint", 2, "test.Colour"),
};
constexpr FieldInfo kBoxFields[] = {
    TextField<Box, &Box::Title>("title", 1), MessageField<Box, &Box::Main>("main", 2, item_info),
    RepeatedMessageField<Box, &Box::Items>("items", 3, item_info),
    EnumField<Box, &Box::Paint>("paint", 4, "test.Paint"),  // never registered
};
constexpr MessageLayout kItemLayout{kItemFields, nullptr};
constexpr MessageLayout kBoxLayout{kBoxFields, &AppendBox};
constinit MessageInfo item_info{kItemLayout};
constinit MessageInfo box_info{kBoxLayout};

constexpr EnumValue kColours[] = {{0, "RED"}, {1, "BLUE"}};
constexpr EnumNameTable kColourNames{kColours};
constexpr EnumValueTable kColourValues{kColours};

class Generic : public testing::Test {
 protected:
  Generic() { enums_.Register("test.Colour", kColourValues, kColourNames); }
  EnumRegistry enums_;
};

TEST_F(Generic, CompactTextNamesFromTheRegistry) {
  Box b;
  b.Title = "t";
  b.Items = {{"a", Colour::BLUE}, {"b", static_cast<Colour>(7)}};
  b.Paint = Colour::BLUE;
  // Names come from the registry under the field's enumeration type: tint is
  // registered, paint is not, so paint is a number even when it has a name.
  EXPECT_EQ(CompactText(box_info, &b, enums_),
            R"(title:"t" items:<label:"a" tint:BLUE > items:<label:"b" tint:7 > paint:1 )");
  EXPECT_EQ(CompactText(box_info, &b, EnumRegistry()),
            R"(title:"t" items:<label:"a" tint:1 > items:<label:"b" tint:7 > paint:1 )");
  b.Main = std::make_unique<Item>();
  b.Items.clear();
  EXPECT_EQ(CompactText(box_info, &b, enums_), R"(title:"t" main:<label:"" tint:RED > paint:1 )");
}

TEST(AppendEscapedText, AgreesWithLibprotobufCEscapeButForTheSingleQuote) {
  // Every byte on its own and inside a run: libprotobuf's C escaping is the
  // reference, except that it writes \' where ours keeps the quote.
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    const std::string one(1, static_cast<char>(b));
    const std::string text = "ab" + one + "cd" + one;
    std::string want = google::protobuf::CEscape(text);
    if (b == '\'') want = text;
    std::string got;
    AppendEscapedText(got, text);
    EXPECT_EQ(got, want);
  }
}

TEST(AppendEscapedText, Appends) {
  std::string out = "x";
  AppendEscapedText(out, "");
  AppendEscapedText(out, "a\"");
  EXPECT_EQ(out, R"(xa\")");
}

TEST(MessageInfo, FillsOnFirstGenericUseOnly) {
  static constinit MessageInfo info{kItemLayout};
  EXPECT_FALSE(info.Filled());
  EXPECT_EQ(info.Schema().fields.size(), 2u);
  Item item{"x", Colour::BLUE};
  (void)CompactText(info, &item);
  EXPECT_FALSE(info.Filled());
  Item other;
  Merge(info, &other, nullptr);  // a null source does not reach the record
  EXPECT_FALSE(info.Filled());
  Merge(info, &other, &item);
  EXPECT_TRUE(info.Filled());
  EXPECT_EQ(&info.Learn(), &kItemLayout);
  EXPECT_EQ(other, item);
}

TEST(Merge, MakesTheMessageOnlyWhenTheSourceHasOne) {
  Box dst;
  Box src;
  Merge(box_info, &dst, &src);
  EXPECT_EQ(dst.Main, nullptr);
  src.Main = std::make_unique<Item>();
  Merge(box_info, &dst, &src);
  ASSERT_NE(dst.Main, nullptr);
  EXPECT_EQ(*dst.Main, Item());
  Merge(box_info, nullptr, &src);  // no destination: nothing to do
}

TEST(MarshalDeterministic, NullMessageHasItsOwnError) {
  AppendResult r = MarshalDeterministic(box_info, nullptr, {1, 2});
  EXPECT_EQ(r.err, ErrNilMessage());
  EXPECT_EQ(r.err.Message(), "proto: cannot marshal a null message");
  EXPECT_TRUE(r.data.empty());
  // Identity, not text.
  EXPECT_NE(r.err, base::Error::New("proto: cannot marshal a null message"));
}

TEST(MarshalDeterministic, AppendsOrPassesTheEncoderErrorOn) {
  Box b;
  b.Title = "xy";
  AppendResult ok = MarshalDeterministic(box_info, &b, {'>'});
  EXPECT_FALSE(ok.err);
  EXPECT_EQ(ok.data, (std::vector<uint8_t>{'>', 'x', 'y'}));
  b.Title = "fail";
  AppendResult failed = MarshalDeterministic(box_info, &b, {'>'});
  EXPECT_EQ(failed.err, base::Error(kEncodeFailed));
  EXPECT_TRUE(failed.data.empty());
}

TEST(DiscardUnknown, WalksWithoutChanging) {
  Box b;
  b.Title = "t";
  b.Main = std::make_unique<Item>(Item{"m", Colour::BLUE});
  b.Items = {{"i", Colour::RED}};
  DiscardUnknown(box_info, &b);
  DiscardUnknown(box_info, nullptr);
  EXPECT_EQ(b.Title, "t");
  EXPECT_EQ(*b.Main, (Item{"m", Colour::BLUE}));
  EXPECT_EQ(b.Items, (std::vector<Item>{{"i", Colour::RED}}));
  EXPECT_TRUE(item_info.Filled());
}

}  // namespace
}  // namespace proto
