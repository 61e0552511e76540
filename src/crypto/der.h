// A strict reader of DER (distinguished encoding) elements.
//
// Reader walks a byte string element by element. It accepts only definite lengths in their
// shortest form and single-byte tags, and never reads past its input: every failure is an error
// value with a short description. It borrows the input, which must outlive the reader and the
// spans it returns.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"

namespace moxel::crypto::der {

inline constexpr uint8_t kInteger = 0x02;
inline constexpr uint8_t kBitString = 0x03;
inline constexpr uint8_t kOctetString = 0x04;
inline constexpr uint8_t kOid = 0x06;
inline constexpr uint8_t kBoolean = 0x01;
inline constexpr uint8_t kSequence = 0x30;
inline constexpr uint8_t kSet = 0x31;
// Context-specific constructed tag [n].
constexpr uint8_t ContextTag(int n) { return static_cast<uint8_t>(0xa0 | n); }

struct Element {
  uint8_t tag = 0;
  std::span<const uint8_t> full;     // tag, length and content
  std::span<const uint8_t> content;  // content only
};

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> input) : rest_(input) {}

  bool empty() const { return rest_.empty(); }
  std::span<const uint8_t> rest() const { return rest_; }
  // Whether the next element has the given tag (false at the end).
  bool Peek(uint8_t tag) const { return !rest_.empty() && rest_[0] == tag; }

  // Reads the next element, whatever its tag.
  Result<Element> Next();
  // Reads the next element and fails unless its tag is the given one.
  Result<Element> Expect(uint8_t tag);

 private:
  std::span<const uint8_t> rest_;
};

// The dotted text of an OBJECT IDENTIFIER's content ("2.999.2.1"), or an error when the content
// is not a valid identifier.
Result<std::string> OidText(std::span<const uint8_t> content);

}  // namespace moxel::crypto::der
