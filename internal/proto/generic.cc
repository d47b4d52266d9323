/*
 * Walks messages through their field tables, reaching values only by the accessors in each
 * FieldInfo. Printing, merging and discarding recurse into single and repeated messages with the
 * record named by the field; encoding instead hands the whole message to the layout's own encoder.
 * Printing reads Schema() and leaves the records as they are, while the other operations go
 * through Learn(), which fills them, and do so only after their null checks.
 */
#include "internal/proto/generic.h"

#include <array>
#include <charconv>
#include <utility>

namespace proto {

namespace {
void AppendDecimal(std::string& out, int32_t v) {
  std::array<char, 12> digits{};
  auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), v);
  (void)ec;  // 12 bytes always hold an int32_t
  // to_chars writes no terminating zero, so the length comes from `end`. The longest value,
  // -2147483648, takes 11 characters.
  out.append(digits.data(), end);
}

void AppendText(std::string& out, const MessageInfo& info, const void* m,
                const EnumRegistry& enums) {
  for (const FieldInfo& f : info.Schema().fields) {
    switch (f.kind) {
      case FieldKind::kText:
        out += f.name;
        out += ":\"";
        AppendEscapedText(out, f.get_text(m));
        out += "\" ";
        break;
      case FieldKind::kEnum: {
        out += f.name;
        out += ':';
        const int32_t v = f.get_enum(m);
        const EnumNameTable* names = enums.FindNames(f.enum_type);
        // An unregistered enumeration type and a value without a name both end in decimal: an
        // unnamed 7 in `tint` gives `tint:7 `.
        if (auto name = names ? names->Find(v) : std::nullopt) {
          out += *name;
        } else {
          AppendDecimal(out, v);
        }
        out += ' ';
        break;
      }
      case FieldKind::kMessage:
        if (const void* sub = f.get_message(m)) {
          out += f.name;
          out += ":<";
          AppendText(out, *f.message_info, sub, enums);
          out += "> ";
        }
        break;
      case FieldKind::kRepeatedMessage:
        for (size_t i = 0, n = f.count(m); i < n; ++i) {
          out += f.name;
          out += ":<";
          AppendText(out, *f.message_info, f.at(m, i), enums);
          out += "> ";
        }
        break;
    }
  }
}

void DiscardWalk(MessageInfo& info, const void* m) {
  // Learn() is called for each message reached, so a record behind a null message or an empty list
  // is not filled by way of that field.
  for (const FieldInfo& f : info.Learn().fields) {
    if (f.kind == FieldKind::kMessage) {
      if (const void* sub = f.get_message(m)) DiscardWalk(*f.message_info, sub);
    } else if (f.kind == FieldKind::kRepeatedMessage) {
      for (size_t i = 0, n = f.count(m); i < n; ++i) DiscardWalk(*f.message_info, f.at(m, i));
    }
  }
}
}  // namespace

void AppendEscapedText(std::string& out, std::string_view text) {
  size_t clean = 0;  // start of the run not yet copied
  for (size_t i = 0; i < text.size(); ++i) {
    // Plain char may be signed; bytes from 0x80 up would then be negative and spoil the range test
    // and the octal digits.
    const auto b = static_cast<unsigned char>(text[i]);
    char short_escape = 0;
    switch (b) {
      case '"':
        short_escape = '"';
        break;
      case '\\':
        short_escape = '\\';
        break;
      case '\n':
        short_escape = 'n';
        break;
      case '\r':
        short_escape = 'r';
        break;
      case '\t':
        short_escape = 't';
        break;
      default:
        // This continues the loop, not the switch: the byte stays in the pending run and is copied
        // with it later.
        if (b >= 0x20 && b <= 0x7E) continue;
    }
    // For `a"b` the quote at index 1 flushes `a` and moves `clean` to 2; the escape follows, and
    // the append after the loop adds `b`.
    out.append(text, clean, i - clean);
    clean = i + 1;
    if (short_escape != 0) {
      out += '\\';
      out += short_escape;
    } else {
      out += '\\';
      // Two, three and three bits, high to low: 0xFF gives \377 and 0x07 gives \007. The fixed
      // width keeps a digit that follows in the text from being read as part of the escape.
      out += static_cast<char>('0' + (b >> 6));
      out += static_cast<char>('0' + ((b >> 3) & 7));
      out += static_cast<char>('0' + (b & 7));
    }
  }
  out.append(text, clean);
}

std::string CompactText(const MessageInfo& info, const void* m) {
  return CompactText(info, m, Enums());
}

std::string CompactText(const MessageInfo& info, const void* m, const EnumRegistry& enums) {
  std::string out;
  AppendText(out, info, m, enums);
  return out;
}

void Merge(MessageInfo& info, void* dst, const void* src) {
  if (src == nullptr || dst == nullptr) return;
  for (const FieldInfo& f : info.Learn().fields) {
    switch (f.kind) {
      case FieldKind::kText:
        // Empty and zero source values are skipped, here and for enumerations, so a merge cannot
        // reset a field that the destination has set.
        if (std::string_view s = f.get_text(src); !s.empty()) f.set_text(dst, s);
        break;
      case FieldKind::kEnum:
        if (int32_t v = f.get_enum(src); v != 0) f.set_enum(dst, v);
        break;
      case FieldKind::kMessage:
        if (const void* s = f.get_message(src)) Merge(*f.message_info, f.mutable_message(dst), s);
        break;
      case FieldKind::kRepeatedMessage: {
        // Counted first and fetched after each append, so merging a message
        // into itself neither loops nor reads a moved entry.
        const size_t n = f.count(src);
        // With `src` equal to `dst` and two entries, n stays 2 while the list grows to four.
        for (size_t i = 0; i < n; ++i) {
          void* d = f.add(dst);
          Merge(*f.message_info, d, f.at(src, i));
        }
        break;
      }
    }
  }
}

void DiscardUnknown(MessageInfo& info, void* m) {
  if (m == nullptr) return;
  DiscardWalk(info, m);
}

AppendResult MarshalDeterministic(MessageInfo& info, const void* m, std::vector<uint8_t> buf) {
  if (m == nullptr) return {{}, ErrNilMessage()};
  // Needs a layout with an encoder. On failure `buf` is dropped with whatever was already written
  // to it, so the caller does not get its earlier bytes back.
  if (base::Error err = info.Learn().append_encoding(m, buf)) return {{}, err};
  return {std::move(buf), {}};
}

}  // namespace proto
