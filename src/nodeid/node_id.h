// Node IDs.
//
// A NodeID is 32 bytes: bytes 0 to 30 come from the double SHA-256 of a CA's public key, byte 31
// is the identity version number. It is a plain value, compared bytewise from byte 0; the
// all-zero ID is "zero". Its text form is Base58Check with the version number as prefix and the
// ID with byte 31 zeroed as payload. All operations are pure and thread-safe.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "nodeid/version.h"

namespace moxel::nodeid {

// A value read from a database column, as handed to NodeID::Scan.
using ScanSource =
    std::variant<std::monostate, int64_t, double, bool, std::string, std::vector<uint8_t>>;

class NodeID {
 public:
  static constexpr size_t kSize = 32;

  // The zero ID.
  constexpr NodeID() = default;
  explicit constexpr NodeID(const std::array<uint8_t, kSize>& bytes) : bytes_(bytes) {}

  const std::array<uint8_t, kSize>& Array() const { return bytes_; }
  // A new 32-byte copy.
  std::vector<uint8_t> Bytes() const { return {bytes_.begin(), bytes_.end()}; }
  bool IsZero() const;
  bool Less(const NodeID& other) const { return bytes_ < other.bytes_; }
  // The version named by byte 31; version 0 when that number is 0 or unknown.
  IDVersion Version() const;
  // Trailing zero bits, byte 31 counting as eight; fails with ErrNodeID when bytes 0 to 30 are
  // all zero.
  Result<uint16_t> Difficulty() const;
  // The Base58Check text form.
  std::string String() const;

  // Binary message form.
  std::vector<uint8_t> Marshal() const { return Bytes(); }
  // Copies min(32, buffer size) bytes and returns that count.
  size_t MarshalTo(std::span<uint8_t> buffer) const;
  Error Unmarshal(std::span<const uint8_t> data);
  static constexpr size_t Size() { return kSize; }

  // JSON form: the text form as a JSON string.
  std::string MarshalJSON() const;
  Error UnmarshalJSON(std::string_view json);

  // Database column form: the 32 bytes; Scan accepts only bytes.
  std::vector<uint8_t> Value() const { return Bytes(); }
  Error Scan(const ScanSource& src);

  friend bool operator==(const NodeID&, const NodeID&) = default;
  friend auto operator<=>(const NodeID&, const NodeID&) = default;

 private:
  std::array<uint8_t, kSize> bytes_{};
};

// Exactly 32 bytes, copied; any other length fails with ErrNodeID "not enough bytes to make a node
// id; have %d, need %d".
Result<NodeID> NodeIDFromBytes(std::span<const uint8_t> bytes);
// Parses the text form; decoding failures ("checksum error", ...) carry ErrNodeID. An unknown
// version prefix gives version byte 0.
Result<NodeID> NodeIDFromString(std::string_view text);
// A copy of id with byte 31 set to the version's number.
NodeID NewVersionedID(const NodeID& id, const IDVersion& version);

inline void FormatArg(FormatSink& out, const NodeID& id, const FormatSpec& spec) {
  FormatArg(out, id.String(), spec);
}

}  // namespace moxel::nodeid
