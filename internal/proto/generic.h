// The runtime's generic operations over any described message type: the compact
// text form, merge, removal of unknown fields and deterministic encoding.
#ifndef CHK_INTERNAL_PROTO_GENERIC_H_
#define CHK_INTERNAL_PROTO_GENERIC_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/proto/message_info.h"
#include "internal/proto/registry.h"

namespace proto {

// ---- Compact text form -------------------------------------------------------
//
// One line: every field in table order as `name:value ` (note the trailing
// blank). Texts are always written, in double quotes, escaped as by
// AppendEscapedText. Enumerations are always written, as the value's name from
// the enumeration registry under the field's enumeration type, or in decimal
// when the registry has no name for it. A message field is left out when null,
// otherwise written as `name:<...> ` with the fields of the message inside;
// each list entry likewise. Reads the constant schema only.

std::string CompactText(const MessageInfo& info, const void* m);
// The same, with names from `enums` instead of the process-wide registry.
std::string CompactText(const MessageInfo& info, const void* m, const EnumRegistry& enums);

// Appends `text` escaped for the text form, without quotes: \" and \\, \n \r \t,
// every other byte below 0x20 or above 0x7E as a backslash and three octal digits,
// all other bytes unchanged. Bytes are not decoded as characters.
void AppendEscapedText(std::string& out, std::string_view text);

// ---- Merge, removal of unknown fields, deterministic encoding ----------------
// Each fills `info` (and the records of the messages reached) on first use.

// Merges `src` into `dst`, both of the type of `info`. A null `src` changes
// nothing. A text is copied when the source's is not empty; an enumeration when
// the source's is not 0; a present source message is merged into the
// destination's, an empty one being made first when it has none; a new copy of
// each source list entry is appended in order. `src` may be `dst`: the list
// then gains a copy of each entry it held before the merge.
void Merge(MessageInfo& info, void* dst, const void* src);

// Removes the unknown fields of `m` and of the messages it holds. Types
// described by a MessageLayout keep no unknown fields, so this only walks them.
void DiscardUnknown(MessageInfo& info, void* m);

// What MarshalDeterministic gives: the buffer with the encoding appended, or no
// buffer and an error.
struct [[nodiscard]] AppendResult {
  std::vector<uint8_t> data;
  base::Error err;
};

// The encoding of `m` in deterministic form appended to `buf`. A null `m` gives
// ErrNilMessage(); an encoder error is passed on unchanged. For these types the
// deterministic form is the type's own encoding, since they hold no maps.
AppendResult MarshalDeterministic(MessageInfo& info, const void* m, std::vector<uint8_t> buf);

// The error of a null message, "proto: cannot marshal a null message". Values
// are recognised by identity: every one this gives equals every other. A
// function rather than an object, so that nothing is registered for exit.
inline constexpr base::ErrorRep kNilMessageRep{"proto: cannot marshal a null message"};
inline base::Error ErrNilMessage() { return base::Error(kNilMessageRep); }

}  // namespace proto

#endif  // CHK_INTERNAL_PROTO_GENERIC_H_
