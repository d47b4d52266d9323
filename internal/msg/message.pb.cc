#include "internal/msg/message.pb.h"

#include <bit>
#include <cassert>
#include <utility>

#include "internal/proto/required.h"

namespace msg {

// Start-up objects, in the order they must exist: the name tables and the
// decoder's error values are constant-initialised, so they are ready before any
// start-up code runs; the registration with the runtime comes last in this file.

namespace {
constexpr proto::EnumValue kStatusValues[] = {
    {0, "OK"},
    {1, "FAIL"},
};
constexpr proto::EnumValue kActionValues[] = {
    {0, "PASS"},
    {1, "SPLASH"},
    {2, "DENY"},
    {3, "SPLASH_PASS"},
    {4, "NOTFOUND"},
    {5, "BADREQ"},
    {6, "CAPTCHA_BADATYPES"},
    {7, "CAPTCHA"},
    {8, "CAPTCHA_PASS"},
    {9, "COUNTRY_BLACK_DENY"},
};

constexpr base::ErrorRep kIntOverflow{"proto: integer overflow"};
constexpr base::ErrorRep kInvalidLength{"proto: negative length found during unmarshaling"};
constexpr base::ErrorRep kUnexpectedEndOfGroup{"proto: unexpected end of group"};
constexpr base::ErrorRep kShortBuffer{"proto: buffer too small for message"};
}  // namespace

constinit const proto::EnumNameTable Response_Status_name{kStatusValues};
constinit const proto::EnumValueTable Response_Status_value{kStatusValues};
constinit const proto::EnumNameTable Response_Action_name{kActionValues};
constinit const proto::EnumValueTable Response_Action_value{kActionValues};

constinit const base::Error ErrIntOverflowMessage{kIntOverflow};
constinit const base::Error ErrInvalidLengthMessage{kInvalidLength};
constinit const base::Error ErrUnexpectedEndOfGroupMessage{kUnexpectedEndOfGroup};
constinit const base::Error ErrShortBufferMessage{kShortBuffer};

namespace {
std::string EnumString(const proto::EnumNameTable& names, int32_t v) {
  if (auto name = names.Find(v)) return std::string(*name);
  return std::to_string(v);
}
}  // namespace

std::string String(Response_Status v) {
  return EnumString(Response_Status_name, static_cast<int32_t>(v));
}
std::string String(Response_Action v) {
  return EnumString(Response_Action_name, static_cast<int32_t>(v));
}
std::unique_ptr<Response_Status> Enum(Response_Status v) {
  return std::make_unique<Response_Status>(v);
}
std::unique_ptr<Response_Action> Enum(Response_Action v) {
  return std::make_unique<Response_Action>(v);
}

// ---- Encoder, decoder, accessors: see below ----

}  // namespace msg
