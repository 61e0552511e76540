/*
 * Reads and writes 32-byte node IDs as raw bytes, checksummed text, JSON and database values. The
 * readers all end in NodeIDFromBytes, which enforces the length, and the member readers assign
 * only after success, so a failed read leaves the old ID in place. In text the last byte travels
 * as the version prefix: String clears it in the payload and NodeIDFromString puts it back.
 */
#include "nodeid/node_id.h"

#include <algorithm>
#include <bit>
#include <nlohmann/json.hpp>

#include "nodeid/base58.h"
#include "nodeid/errors.h"

namespace moxel::nodeid {

bool NodeID::IsZero() const {
  return std::all_of(bytes_.begin(), bytes_.end(), [](uint8_t b) { return b == 0; });
}

IDVersion NodeID::Version() const {
  auto v = GetIDVersion(bytes_[kSize - 1]);
  // The table must hold version 0, or at throws here.
  return v ? *v : IDVersions().at(0);
}

Result<uint16_t> NodeID::Difficulty() const {
  // Starts at byte 30, since byte 31 holds the version and counts as eight zero bits whatever its
  // value. If byte 30 is 0 and byte 29 is 0x04, the loop stops at k = 2 and returns 16 + 2 = 18.
  for (size_t k = 1; k < kSize; k++) {
    uint8_t b = bytes_[kSize - 1 - k];
    if (b != 0) return static_cast<uint16_t>(8 * k + static_cast<size_t>(std::countr_zero(b)));
  }
  return Fail(ErrNodeID.New("difficulty matches id hash length: %d; hash (hex): % x", kSize,
                            std::span<const uint8_t>(bytes_)));
}

std::string NodeID::String() const {
  std::array<uint8_t, kSize> payload = bytes_;
  payload[kSize - 1] = 0;
  // An ID whose last byte is an unknown version is written with prefix 0, so reading the text back
  // does not restore that byte.
  return CheckEncode(payload, Version().Number);
}

size_t NodeID::MarshalTo(std::span<uint8_t> buffer) const {
  size_t n = std::min(buffer.size(), kSize);
  std::copy_n(bytes_.begin(), n, buffer.begin());
  return n;
}

Error NodeID::Unmarshal(std::span<const uint8_t> data) {
  auto id = NodeIDFromBytes(data);
  if (!id) return id.error();
  *this = *id;
  return Error();
}

std::string NodeID::MarshalJSON() const { return "\"" + String() + "\""; }

Error NodeID::UnmarshalJSON(std::string_view json) {
  // With exceptions turned off by the last argument, malformed text yields a discarded value,
  // which is tested next.
  nlohmann::json value = nlohmann::json::parse(json, nullptr, false);
  if (value.is_discarded()) return Error::Msg("invalid JSON: " + std::string(json));
  if (!value.is_string()) {
    return Error::New("json: cannot read %s as a node ID string", value.type_name());
  }
  auto id = NodeIDFromString(value.get_ref<const std::string&>());
  if (!id) return id.error();
  *this = *id;
  return Error();
}

Error NodeID::Scan(const ScanSource& src) {
  const auto* bytes = std::get_if<std::vector<uint8_t>>(&src);
  if (bytes == nullptr) return ErrNodeID.Msg("NodeID Scan expects []byte");
  return Unmarshal(*bytes);
}

Result<NodeID> NodeIDFromBytes(std::span<const uint8_t> bytes) {
  if (bytes.size() != NodeID::kSize) {
    return Fail(ErrNodeID.New("not enough bytes to make a node id; have %d, need %d", bytes.size(),
                              NodeID::kSize));
  }
  std::array<uint8_t, NodeID::kSize> a;
  std::copy(bytes.begin(), bytes.end(), a.begin());
  return NodeID(a);
}

Result<NodeID> NodeIDFromString(std::string_view text) {
  auto decoded = CheckDecode(text);
  if (!decoded) return Fail(ErrNodeID.Wrap(decoded.error()));
  auto id = NodeIDFromBytes(decoded->payload);
  if (!id) return id;
  auto version = GetIDVersion(decoded->version);
  return NewVersionedID(*id, version ? *version : IDVersion{});
}

NodeID NewVersionedID(const NodeID& id, const IDVersion& version) {
  std::array<uint8_t, NodeID::kSize> a = id.Array();
  a[NodeID::kSize - 1] = version.Number;
  return NodeID(a);
}

}  // namespace moxel::nodeid
