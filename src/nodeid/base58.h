// Base58 with the Bitcoin alphabet, and Base58Check framing.
//
// Base58Check text is Base58 of: one version byte, the payload, and the first four bytes of the
// double SHA-256 of version and payload. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace moxel::nodeid {

std::string Base58Encode(std::span<const uint8_t> data);
// The decoded bytes; an empty result when the text holds a character outside the alphabet.
std::vector<uint8_t> Base58Decode(std::string_view text);

std::string CheckEncode(std::span<const uint8_t> payload, uint8_t version);

struct CheckDecoded {
  std::vector<uint8_t> payload;
  uint8_t version = 0;
};
// Fails with "invalid format: version and/or checksum bytes missing" when fewer than five bytes
// decode, and with "checksum error" when the check bytes do not match. Errors carry no class.
Result<CheckDecoded> CheckDecode(std::string_view text);

}  // namespace moxel::nodeid
