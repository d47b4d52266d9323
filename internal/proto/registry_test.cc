/*
 * Pins down how the enum, type and file registries treat lookups, duplicates, replacement and a
 * full table. Results are mostly compared by address, which shows that a registry hands back the
 * very object it was given. Fatal cases build their registry inside the death-test statement,
 * which runs in a child process, and match what it wrote to standard error. The non-fatal log line
 * goes through a pipe instead, which is drained after the last call that could log.
 */
#include "internal/proto/registry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include "internal/proto/message_info.h"

namespace proto {
namespace {

constexpr EnumValue kColours[] = {{0, "RED"}, {1, "GREEN"}};
// The enum registry returns pointers to these tables, not copies, so they have to live as long as
// any registry that holds them.
constexpr EnumValueTable kColourValues{kColours};
constexpr EnumNameTable kColourNames{kColours};
constexpr EnumValue kSizes[] = {{0, "SMALL"}};
constexpr EnumValueTable kSizeValues{kSizes};
constexpr EnumNameTable kSizeNames{kSizes};

// One layout serves for all test messages, since the type registry tests tell messages apart by
// address.
constexpr MessageLayout kEmptyLayout{{}, nullptr};

// Many distinct names that outlive the registries (they keep views).
const std::vector<std::string>& ManyNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    // The bound is inclusive, so the list holds one name more than fits: with a capacity of 32 it
    // runs from test.N0 to test.N32.
    for (size_t i = 0; i <= kRegistryCapacity; ++i) v.push_back("test.N" + std::to_string(i));
    return v;
  }();
  return names;
}

// Reads what a registry wrote to its log descriptor.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(pipe(fds_.data()), 0); }
  ~Pipe() {
    close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  int write_fd() const { return fds_[1]; }
  std::string ReadAll() {
    // The write end has to go first: read returns 0 only once no writer is left, so the loop below
    // would otherwise block. A registry that logs to this pipe must have finished logging by now.
    close(fds_[1]);
    // Marked as closed so that the destructor does not close the same number again, which could by
    // then belong to another descriptor.
    fds_[1] = -1;
    std::string out;
    std::array<char, 256> buf{};
    for (ssize_t n; (n = read(fds_[0], buf.data(), buf.size())) > 0;) {
      out.append(buf.data(), static_cast<size_t>(n));
    }
    return out;
  }

 private:
  std::array<int, 2> fds_{-1, -1};
};

TEST(EnumRegistry, RegisterStoresBothMaps) {
  EnumRegistry r;
  EXPECT_EQ(r.FindValues("test.Colour"), nullptr);
  r.Register("test.Colour", kColourValues, kColourNames);
  r.Register("test.Size", kSizeValues, kSizeNames);
  EXPECT_EQ(r.FindValues("test.Colour"), &kColourValues);
  EXPECT_EQ(r.FindNames("test.Colour"), &kColourNames);
  EXPECT_EQ(r.FindValues("test.Size"), &kSizeValues);
  EXPECT_EQ(r.FindNames("test.Size"), &kSizeNames);
  EXPECT_EQ(r.FindNames("test.colour"), nullptr);  // exact names
  EXPECT_EQ(r.FindNames("test.Colou"), nullptr);
}

TEST(EnumRegistry, StoreReplaces) {
  EnumRegistry r;
  r.StoreNames("test.E", kColourNames);
  // Unlike Register, storing under a held name replaces the table and does not abort.
  r.StoreNames("test.E", kSizeNames);
  EXPECT_EQ(r.FindNames("test.E"), &kSizeNames);
  EXPECT_EQ(r.FindValues("test.E"), nullptr);  // the maps are separate
}

TEST(EnumRegistryDeathTest, DuplicateIsFatal) {
  EXPECT_DEATH(
      {
        EnumRegistry r;
        r.Register("test.Colour", kColourValues, kColourNames);
        r.Register("test.Colour", kSizeValues, kSizeNames);
      },
      "^proto: duplicate enum registered: test.Colour\n$");
  // A name held only in the name map is caught by the second test.
  EXPECT_DEATH(
      {
        EnumRegistry r;
        r.StoreNames("test.Half", kColourNames);
        r.Register("test.Half", kColourValues, kColourNames);
      },
      "^proto: duplicate enum registered: test.Half\n$");
}

TEST(EnumRegistryDeathTest, PastCapacityIsFatal) {
  // The first 32 names have to go in without a message, so test.N32 in the text proves that the
  // 33rd call was the one refused.
  EXPECT_DEATH(
      {
        EnumRegistry r;
        for (const std::string& n : ManyNames()) r.Register(n, kColourValues, kColourNames);
      },
      "^proto: enum registry full, cannot register: test.N32\n$");
}

TEST(EnumRegistry, HoldsExactlyItsCapacity) {
  EnumRegistry r;
  const std::vector<std::string>& names = ManyNames();
  for (size_t i = 0; i < kRegistryCapacity; ++i) r.Register(names[i], kColourValues, kColourNames);
  // A second pass, after all names are in, so that a name lost to a later registration would show.
  for (size_t i = 0; i < kRegistryCapacity; ++i) EXPECT_EQ(r.FindNames(names[i]), &kColourNames);
}

TEST(TypeRegistry, DuplicateNameIsLoggedAndFirstKept) {
  const MessageInfo a{kEmptyLayout};
  const MessageInfo b{kEmptyLayout};
  Pipe log;
  TypeRegistry r{log.write_fd()};
  EXPECT_TRUE(r.Register(&a, "test.A"));
  // A second type under a taken name is refused with a log line and the process goes on; b is left
  // without a name.
  EXPECT_FALSE(r.Register(&b, "test.A"));
  EXPECT_EQ(log.ReadAll(), "proto: duplicate proto type registered: test.A\n");
  EXPECT_EQ(r.FindType("test.A"), &a);
  EXPECT_EQ(r.FindName(&a), "test.A");
  EXPECT_EQ(r.FindName(&b), "");
  EXPECT_EQ(r.FindType("test.B"), nullptr);
}

TEST(TypeRegistry, TypeKeepsItsFirstName) {
  const MessageInfo a{kEmptyLayout};
  Pipe log;
  TypeRegistry r{log.write_fd()};
  EXPECT_TRUE(r.Register(&a, "test.A"));
  // A new name for a known type is no duplicate: it finds the type, but the lookup from type to
  // name keeps its first answer.
  EXPECT_TRUE(r.Register(&a, "test.Alias"));
  EXPECT_EQ(log.ReadAll(), "");
  EXPECT_EQ(r.FindType("test.Alias"), &a);
  EXPECT_EQ(r.FindName(&a), "test.A");
}

TEST(TypeRegistryDeathTest, PastCapacityIsFatal) {
  // One message under 33 names: the names use up the capacity, though there is just a single type.
  EXPECT_DEATH(
      {
        const MessageInfo a{kEmptyLayout};
        TypeRegistry r;
        for (const std::string& n : ManyNames()) r.Register(&a, n);
      },
      "^proto: type registry full, cannot register: test.N32\n$");
}

TEST(FileRegistry, ReplacesWithoutTest) {
  constexpr uint8_t kOne[] = {1};
  constexpr uint8_t kTwo[] = {2, 2};
  FileRegistry r;
  EXPECT_FALSE(r.Contains("a.proto"));
  EXPECT_TRUE(r.Find("a.proto").empty());
  r.Register("a.proto", kOne);
  r.Register("b.proto", kTwo);
  r.Register("a.proto", kTwo);
  EXPECT_TRUE(r.Contains("a.proto"));
  EXPECT_EQ(r.Find("a.proto").data(), kTwo);  // not copied
  EXPECT_EQ(r.Find("a.proto").size(), 2u);
  EXPECT_EQ(r.Find("b.proto").data(), kTwo);
  // Replacing takes no new slot.
  for (size_t i = 0; i < 3 * kRegistryCapacity; ++i) r.Register("a.proto", kOne);
  // With a capacity of 32 the loop makes 96 calls, so one slot per call would have ended the
  // process before this line.
  EXPECT_EQ(r.Find("a.proto").data(), kOne);
}

TEST(FileRegistryDeathTest, PastCapacityIsFatal) {
  EXPECT_DEATH(
      {
        constexpr uint8_t kOne[] = {1};
        FileRegistry r;
        for (const std::string& n : ManyNames()) r.Register(n, kOne);
      },
      "^proto: file registry full, cannot register: test.N32\n$");
}

// The process-wide registries must be constant-initialised so that start-up
// code in any file can use them; these would not compile otherwise.
constinit EnumRegistry kConstantEnums;
// Descriptor 2 is standard error, where a duplicate type name would be logged.
constinit TypeRegistry kConstantTypes{2};
constinit FileRegistry kConstantFiles;

TEST(Registries, ConstantInitialised) {
  EXPECT_EQ(kConstantEnums.FindNames("x"), nullptr);
  EXPECT_EQ(kConstantTypes.FindType("x"), nullptr);
  EXPECT_FALSE(kConstantFiles.Contains("x"));
}

}  // namespace
}  // namespace proto
