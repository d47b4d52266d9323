// Building a text from pieces in one allocation: StrCat("frame of ", n, " bytes").
//
// A piece is anything a std::string_view can be made from, a single char, or an
// integer (any width, signed or unsigned), written in decimal with a leading '-'
// when negative. No streams and no locale: the digits are the same everywhere.
#ifndef CHK_INTERNAL_BASE_STRCAT_H_
#define CHK_INTERNAL_BASE_STRCAT_H_

#include <charconv>
#include <concepts>
#include <initializer_list>
#include <string>
#include <string_view>

namespace base {

// One piece of a text. Made only as a temporary argument of StrCat and
// StrAppend: the view may point into the piece itself.
class TextPiece {
 public:
  TextPiece(std::string_view text) : text_(text) {}    // NOLINT(google-explicit-constructor)
  TextPiece(const char* text) : text_(text) {}         // NOLINT(google-explicit-constructor)
  TextPiece(const std::string& text) : text_(text) {}  // NOLINT(google-explicit-constructor)
  TextPiece(char c) : text_(buf_, 1) { buf_[0] = c; }  // NOLINT(google-explicit-constructor)

  // A bool is almost always a mistake here, and its digit would not say so.
  TextPiece(bool) = delete;

  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
      TextPiece(T value) {  // NOLINT(google-explicit-constructor)
    // 20 characters hold every 64-bit value, sign included; to_chars cannot fail.
    const std::to_chars_result r = std::to_chars(buf_, buf_ + sizeof buf_, value);
    text_ = std::string_view(buf_, static_cast<std::size_t>(r.ptr - buf_));
  }

  TextPiece(const TextPiece&) = delete;
  TextPiece& operator=(const TextPiece&) = delete;

  std::string_view view() const { return text_; }

 private:
  char buf_[20];
  std::string_view text_;
};

namespace strcat_internal {
std::string Cat(std::initializer_list<std::string_view> pieces);
void Append(std::string& out, std::initializer_list<std::string_view> pieces);
}  // namespace strcat_internal

// The pieces one after the other.
template <typename... Pieces>
std::string StrCat(const Pieces&... pieces) {
  // Each TextPiece lives until the end of this full expression, past Cat.
  return strcat_internal::Cat({TextPiece(pieces).view()...});
}

// Appends the pieces to `out`, growing it at most once. A piece must not be a
// view into `out` itself.
template <typename... Pieces>
void StrAppend(std::string& out, const Pieces&... pieces) {
  strcat_internal::Append(out, {TextPiece(pieces).view()...});
}

}  // namespace base

#endif  // CHK_INTERNAL_BASE_STRCAT_H_
