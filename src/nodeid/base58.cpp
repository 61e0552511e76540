/*
 * Converts bytes to Base58 text and back by multiplying and carrying through a growing list of
 * digits, and frames a payload with a version byte and checksum. Leading zero bytes add nothing to
 * the number, so both directions count them apart, one '1' character for each. A character outside
 * the alphabet makes Base58Decode return nothing, which CheckDecode then reports as missing bytes.
 */
#include "nodeid/base58.h"

#include <algorithm>
#include <cstring>

#include "crypto/hash.h"

namespace moxel::nodeid {
namespace {

constexpr char kAlphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

int DigitValue(char c) {
  const char* p = std::strchr(kAlphabet, c);
  // strchr also finds the terminating NUL of the alphabet, so a NUL in the input has to be refused
  // separately.
  return (p == nullptr || c == '\0') ? -1 : static_cast<int>(p - kAlphabet);
}

}  // namespace

std::string Base58Encode(std::span<const uint8_t> data) {
  size_t zeros = 0;
  while (zeros < data.size() && data[zeros] == 0) zeros++;
  // Base-58 digits, least significant first; log(256)/log(58) < 1.37.
  std::vector<uint8_t> digits;
  digits.reserve(data.size() * 137 / 100 + 1);
  // Each round replaces the number by number * 256 + byte. For the bytes 1, 0 the first round
  // leaves the digit 1; the second has 256 = 4 * 58 + 24, so the digits are 24, 4 and the text is
  // "5R".
  for (size_t i = zeros; i < data.size(); i++) {
    uint32_t carry = data[i];
    for (uint8_t& d : digits) {
      carry += static_cast<uint32_t>(d) << 8;
      d = static_cast<uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      digits.push_back(static_cast<uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(kAlphabet[*it]);
  return out;
}

std::vector<uint8_t> Base58Decode(std::string_view text) {
  size_t ones = 0;
  while (ones < text.size() && text[ones] == '1') ones++;
  // Bytes, least significant first.
  std::vector<uint8_t> bytes;
  bytes.reserve(text.size());
  for (size_t i = ones; i < text.size(); i++) {
    int v = DigitValue(text[i]);
    if (v < 0) return {};
    uint32_t carry = static_cast<uint32_t>(v);
    for (uint8_t& b : bytes) {
      carry += static_cast<uint32_t>(b) * 58;
      b = static_cast<uint8_t>(carry & 0xff);
      carry >>= 8;
    }
    while (carry > 0) {
      bytes.push_back(static_cast<uint8_t>(carry & 0xff));
      carry >>= 8;
    }
  }
  std::vector<uint8_t> out(ones, 0);
  out.insert(out.end(), bytes.rbegin(), bytes.rend());
  return out;
}

std::string CheckEncode(std::span<const uint8_t> payload, uint8_t version) {
  std::vector<uint8_t> b;
  b.reserve(payload.size() + 5);
  b.push_back(version);
  b.insert(b.end(), payload.begin(), payload.end());
  crypto::Digest sum = crypto::DoubleSha256(b);
  b.insert(b.end(), sum.begin(), sum.begin() + 4);
  return Base58Encode(b);
}

Result<CheckDecoded> CheckDecode(std::string_view text) {
  std::vector<uint8_t> b = Base58Decode(text);
  if (b.size() < 5)
    return Fail(Error::Msg("invalid format: version and/or checksum bytes missing"));
  // The length test above ensures that this subtraction cannot wrap and that a version byte is
  // present.
  crypto::Digest sum = crypto::DoubleSha256(std::span(b).first(b.size() - 4));
  if (!std::equal(sum.begin(), sum.begin() + 4, b.end() - 4)) {
    return Fail(Error::Msg("checksum error"));
  }
  CheckDecoded d;
  d.version = b[0];
  d.payload.assign(b.begin() + 1, b.end() - 4);
  return d;
}

}  // namespace moxel::nodeid
