/*
 * Packs and unpacks the parts of a gRPC call with functions that share no state. The encoders have
 * no failure result, while UnframeUnary and DecodeTimeout refuse input that does not fit the
 * format. DecodeMessage instead keeps malformed escapes as plain text.
 */
#include "rpc/wire.h"

#include <charconv>
#include <cstdint>

#include "rpc/status.h"

namespace moxel::rpc::wire {

std::string FrameMessage(std::string_view message) {
  std::string out;
  out.reserve(5 + message.size());
  uint32_t n = static_cast<uint32_t>(message.size());
  // Flag 0 marks the message as uncompressed; the length follows with its high byte first, so 258
  // bytes give 0, 0, 1, 2.
  out.push_back(0);
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.append(message);
  return out;
}

Result<std::string> UnframeUnary(std::string_view body) {
  if (body.empty()) return Fail(StatusError(Code::kInternal, "grpc: no message in the stream"));
  if (body.size() < 5) return Fail(StatusError(Code::kInternal, "grpc: truncated message frame"));
  // The cast through uint8_t keeps a byte such as 0xff at 255 where char is signed; sign extension
  // would spoil the other bytes of the length.
  auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<uint8_t>(body[i])); };
  uint32_t n = b(1) << 24 | b(2) << 16 | b(3) << 8 | b(4);
  if (b(0) != 0) {
    return Fail(
        StatusError(Code::kInternal, "grpc: compressed message without a negotiated encoding"));
  }
  if (n > kMaxReceiveMessage) {
    return Fail(StatusError(
        Code::kResourceExhausted,
        Format("grpc: received message larger than max (%d vs. %d)", n, kMaxReceiveMessage)));
  }
  // At least 5 bytes are present here, so the subtraction cannot wrap below zero.
  if (body.size() - 5 < n)
    return Fail(StatusError(Code::kInternal, "grpc: truncated message frame"));
  if (body.size() - 5 > n) {
    return Fail(StatusError(Code::kInternal, "grpc: more than one message in a unary stream"));
  }
  return std::string(body.substr(5));
}

std::string EncodeTimeout(std::chrono::nanoseconds d) {
  constexpr int64_t kMax = 99999999;
  int64_t ns = d.count();
  if (ns <= 0) return "0n";
  struct Unit {
    int64_t div;
    char c;
  };
  constexpr Unit kUnits[] = {{1, 'n'},          {1000, 'u'},          {1000000, 'm'},
                             {1000000000, 'S'}, {60000000000LL, 'M'}, {3600000000000LL, 'H'}};
  for (const auto& u : kUnits) {
    // Rounds up, so the receiver is not given less time than was left. 100000001 ns is too long
    // for 'n'; in 'u' it becomes 100001, which fits and gives "100001u".
    int64_t v = ns / u.div + (ns % u.div != 0 ? 1 : 0);
    if (v <= kMax) return std::to_string(v) + u.c;
  }
  return std::to_string(kMax) + "H";
}

std::optional<std::chrono::nanoseconds> DecodeTimeout(std::string_view text) {
  if (text.size() < 2 || text.size() > 9) return std::nullopt;
  int64_t v = 0;
  auto digits = text.substr(0, text.size() - 1);
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // from_chars stops at the first non-digit and accepts a minus sign, so both the end position and
  // the sign are checked.
  if (ec != std::errc() || p != digits.data() + digits.size() || v < 0) return std::nullopt;
  using namespace std::chrono;
  switch (text.back()) {
    case 'n':
      return nanoseconds(v);
    case 'u':
      return microseconds(v);
    case 'm':
      return milliseconds(v);
    case 'S':
      return seconds(v);
    case 'M':
      return minutes(v);
    case 'H':
      return hours(v);
    default:
      return std::nullopt;
  }
}

std::string EncodeMessage(std::string_view msg) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // unsigned char keeps bytes from 0x80 up positive, so that c >> 4 stays within kHex. A newline
  // becomes "%0A" and '%' becomes "%25".
  for (unsigned char c : msg) {
    if (c >= 0x20 && c <= 0x7e && c != '%') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string DecodeMessage(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    // Both hex digits must lie inside the text: "%41" becomes "A", but "100%" and "%zz" are copied
    // unchanged.
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) << 4 | hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace moxel::rpc::wire
