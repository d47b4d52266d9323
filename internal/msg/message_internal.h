// Package-private objects shared by message.pb.cc (start-up registration) and
// message_generic.cc (the generic hooks).
#ifndef CHK_INTERNAL_MSG_MESSAGE_INTERNAL_H_
#define CHK_INTERNAL_MSG_MESSAGE_INTERNAL_H_

#include <cstdint>
#include <span>

#include "internal/proto/message_info.h"

namespace msg {

// The compressed schema descriptor, generated at build time from message.proto.
extern constinit const std::span<const uint8_t> fileDescriptor_33c57e4bae7b9afd;

// One record per type, constant-initialised and empty until the runtime first
// merges, cleans or deterministically encodes a message of the type.
extern constinit proto::MessageInfo xxx_messageInfo_Header;
extern constinit proto::MessageInfo xxx_messageInfo_Request;
extern constinit proto::MessageInfo xxx_messageInfo_SplashRedirect;
extern constinit proto::MessageInfo xxx_messageInfo_Response;

}  // namespace msg

#endif  // CHK_INTERNAL_MSG_MESSAGE_INTERNAL_H_
