// Process-wide registries of the runtime: enumerations, message types and
// schema files, each keyed by its registration name.
//
// Every registry is a fixed-capacity table of pointers and views with a
// constexpr constructor, so the process-wide instances are constant-initialised
// and exist before any start-up code runs; registering allocates nothing.
// Names, tables, types and blobs are not copied: each must outlive the registry
// (use constants). The registries are written during start-up, on one thread,
// and only read afterwards; they do not lock.
#ifndef CHK_INTERNAL_PROTO_REGISTRY_H_
#define CHK_INTERNAL_PROTO_REGISTRY_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "internal/proto/enum_table.h"

namespace proto {

class MessageInfo;

// Registering more than this many entries in one registry is a fatal stop.
inline constexpr size_t kRegistryCapacity = 32;

// Two maps keyed by registration name ("msg.Response_Status"): one to value
// tables (name to number), one to name tables (number to name).
class EnumRegistry {
 public:
  constexpr EnumRegistry() = default;
  EnumRegistry(const EnumRegistry&) = delete;
  EnumRegistry& operator=(const EnumRegistry&) = delete;

  // Null when the name is not held.
  const EnumValueTable* FindValues(std::string_view name) const;
  const EnumNameTable* FindNames(std::string_view name) const;

  // Store the name table under `name`, replacing an entry of that name. Past
  // capacity: fatal.
  void StoreNames(std::string_view name, const EnumNameTable& names);

  // The start-up registration of one enumeration: if the value map holds `name`,
  // a fatal stop with "proto: duplicate enum registered: " and the name;
  // otherwise store `values`; then the same test and store against the name map.
  void Register(std::string_view name, const EnumValueTable& values, const EnumNameTable& names);

 private:
  template <typename Table>
  struct Map {
    struct Entry {
      std::string_view name;
      const Table* table = nullptr;
    };
    std::array<Entry, kRegistryCapacity> entries{};
    size_t size = 0;
    const Table* Find(std::string_view name) const;
    void Store(std::string_view name, const Table& table);
    void Append(std::string_view name, const Table& table);  // name not held
  };
  Map<EnumValueTable> values_;
  Map<EnumNameTable> names_;
};

// Message types under their registration names ("msg.Header") and the names
// under the types. A type is identified by its message-info record.
class TypeRegistry {
 public:
  // Duplicate-name lines go to `log_fd` (standard error for the process-wide one).
  constexpr explicit TypeRegistry(int log_fd = 2) : log_fd_(log_fd) {}
  TypeRegistry(const TypeRegistry&) = delete;
  TypeRegistry& operator=(const TypeRegistry&) = delete;

  // Stores `type` under `name` and returns true. For a name already held it
  // writes "proto: duplicate proto type registered: <name>" and a line feed to
  // the log, keeps the first entry and returns false. A type keeps the first
  // name it was registered under. Past capacity: fatal.
  bool Register(const MessageInfo* type, std::string_view name);

  // Null, or empty, when not held.
  const MessageInfo* FindType(std::string_view name) const;
  std::string_view FindName(const MessageInfo* type) const;

 private:
  struct Entry {
    std::string_view name;
    const MessageInfo* type = nullptr;
  };
  std::array<Entry, kRegistryCapacity> entries_{};
  size_t size_ = 0;
  int log_fd_;
};

// Schema file name ("message.proto") to its compressed descriptor.
class FileRegistry {
 public:
  constexpr FileRegistry() = default;
  FileRegistry(const FileRegistry&) = delete;
  FileRegistry& operator=(const FileRegistry&) = delete;

  // Stores `blob` under `file`, replacing any entry of that name without a test.
  // Past capacity: fatal.
  void Register(std::string_view file, std::span<const uint8_t> blob);

  // Whether `file` is held, and its blob.
  bool Contains(std::string_view file) const;
  std::span<const uint8_t> Find(std::string_view file) const;

 private:
  struct Entry {
    std::string_view file;
    std::span<const uint8_t> blob;
  };
  std::array<Entry, kRegistryCapacity> entries_{};
  size_t size_ = 0;
};

// The process-wide registries.
EnumRegistry& Enums();
TypeRegistry& Types();
FileRegistry& Files();

}  // namespace proto

#endif  // CHK_INTERNAL_PROTO_REGISTRY_H_
