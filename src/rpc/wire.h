// The gRPC wire details shared by client and server: message framing (a compressed flag, a
// 4-byte big-endian length, the message), the grpc-timeout header and grpc-message escaping.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace moxel::rpc::wire {

// The default limit of a received message, as gRPC implementations use it.
inline constexpr size_t kMaxReceiveMessage = 4 << 20;

std::string FrameMessage(std::string_view message);

// Extracts the single message of a unary body. A body without a message, with a cut frame, a
// compressed frame (none is ever asked for) or more than one message is refused.
Result<std::string> UnframeUnary(std::string_view body);

// "<digits><unit>" with at most 8 digits, rounding up; "0n" for no time left.
std::string EncodeTimeout(std::chrono::nanoseconds d);
std::optional<std::chrono::nanoseconds> DecodeTimeout(std::string_view text);

// Percent-encodes bytes outside printable ASCII, and '%' itself.
std::string EncodeMessage(std::string_view msg);
std::string DecodeMessage(std::string_view text);

}  // namespace moxel::rpc::wire
