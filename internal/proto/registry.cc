/*
 * Holds the three process-wide registries and their operations, each a linear search by name over
 * the filled front part of a fixed array. They differ in how they meet a name already held:
 * enumeration registration stops the process, message types keep the first entry and log a line,
 * and schema files take the newer blob. New entries go at the end, so a search meets the earliest
 * first.
 */
#include "internal/proto/registry.h"

#include "internal/base/io.h"
#include "internal/proto/fatal.h"

namespace proto {

namespace {
// Constant-initialised: they exist before any dynamic initialiser, whatever the
// order in which translation units start.
constinit EnumRegistry enum_registry;
constinit TypeRegistry type_registry{2};
constinit FileRegistry file_registry;
}  // namespace

EnumRegistry& Enums() { return enum_registry; }
TypeRegistry& Types() { return type_registry; }
FileRegistry& Files() { return file_registry; }

// ---- Enumerations ----

template <typename Table>
const Table* EnumRegistry::Map<Table>::Find(std::string_view name) const {
  // Only the first size entries are searched; the unused ones have empty names and would match an
  // empty query.
  for (size_t i = 0; i < size; ++i) {
    if (entries[i].name == name) return entries[i].table;
  }
  return nullptr;
}

// Overwrites in place, so replacing a name works even when the table is full.
template <typename Table>
void EnumRegistry::Map<Table>::Store(std::string_view name, const Table& table) {
  for (size_t i = 0; i < size; ++i) {
    if (entries[i].name == name) {
      entries[i].table = &table;
      return;
    }
  }
  Append(name, table);
}

template <typename Table>
void EnumRegistry::Map<Table>::Append(std::string_view name, const Table& table) {
  // Relies on Fatal not returning, since the next line would write past the array. Append does not
  // look for duplicates; its callers do that first.
  if (size == entries.size()) Fatal("proto: enum registry full, cannot register: ", name);
  entries[size++] = {name, &table};
}

const EnumValueTable* EnumRegistry::FindValues(std::string_view name) const {
  return values_.Find(name);
}
const EnumNameTable* EnumRegistry::FindNames(std::string_view name) const {
  return names_.Find(name);
}
void EnumRegistry::StoreNames(std::string_view name, const EnumNameTable& names) {
  names_.Store(name, names);
}

void EnumRegistry::Register(std::string_view name, const EnumValueTable& values,
                            const EnumNameTable& names) {
  if (values_.Find(name) != nullptr) Fatal("proto: duplicate enum registered: ", name);
  values_.Append(name, values);
  // A name put in earlier by StoreNames alone passes the first test and stops here, after its
  // value table was stored.
  if (names_.Find(name) != nullptr) Fatal("proto: duplicate enum registered: ", name);
  names_.Append(name, names);
}

// ---- Message types ----

bool TypeRegistry::Register(const MessageInfo* type, std::string_view name) {
  if (FindType(name) != nullptr) {
    // Start-up goes on with the first entry; the line is the only trace.
    constexpr std::string_view kPrefix = "proto: duplicate proto type registered: ";
    // Built in a fixed buffer, so nothing is allocated. The prefix takes 40 characters and the
    // line feed one, so a name longer than 215 is cut.
    std::array<char, 256> line{};
    size_t n = 0;
    for (std::string_view part : {kPrefix, name}) {
      for (char c : part) {
        // Keeps the last byte free for the line feed.
        if (n + 1 < line.size()) line[n++] = c;
      }
    }
    line[n++] = '\n';
    (void)base::WriteFd(log_fd_, std::string_view(line.data(), n));
    return false;
  }
  if (size_ == entries_.size()) Fatal("proto: type registry full, cannot register: ", name);
  entries_[size_++] = {name, type};
  return true;
}

const MessageInfo* TypeRegistry::FindType(std::string_view name) const {
  for (size_t i = 0; i < size_; ++i) {
    if (entries_[i].name == name) return entries_[i].type;
  }
  return nullptr;
}

// Compares record addresses, not contents. A type refused as a duplicate was not stored by that
// call, so it may have no name here.
std::string_view TypeRegistry::FindName(const MessageInfo* type) const {
  // The earliest entry wins, so a type keeps its first name.
  for (size_t i = 0; i < size_; ++i) {
    if (entries_[i].type == type) return entries_[i].name;
  }
  return {};
}

// ---- Files ----

void FileRegistry::Register(std::string_view file, std::span<const uint8_t> blob) {
  // Replacing comes before the capacity test, so a full registry still accepts a new blob for a
  // file it holds.
  for (size_t i = 0; i < size_; ++i) {
    if (entries_[i].file == file) {
      entries_[i].blob = blob;
      return;
    }
  }
  if (size_ == entries_.size()) Fatal("proto: file registry full, cannot register: ", file);
  entries_[size_++] = {file, blob};
}

// Tells an unknown file from one registered with an empty blob; Find returns an empty span for
// both.
bool FileRegistry::Contains(std::string_view file) const {
  for (size_t i = 0; i < size_; ++i) {
    if (entries_[i].file == file) return true;
  }
  return false;
}

std::span<const uint8_t> FileRegistry::Find(std::string_view file) const {
  for (size_t i = 0; i < size_; ++i) {
    if (entries_[i].file == file) return entries_[i].blob;
  }
  return {};
}

}  // namespace proto
