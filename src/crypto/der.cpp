/*
 * Splits DER input into tag, length and content, and turns identifier content into dotted text.
 * Next makes its checks before it moves rest_, so a failed read leaves the reader where it was.
 * Expect looks at the tag first and then hands over to Next, while OidText keeps no state and
 * works on an element's content.
 */
#include "crypto/der.h"

#include <string>

namespace moxel::crypto::der {

Result<Element> Reader::Next() {
  if (rest_.size() < 2) return Fail(Error::Msg("data truncated"));
  uint8_t tag = rest_[0];
  if ((tag & 0x1f) == 0x1f) return Fail(Error::Msg("high-tag-number form is not supported"));
  size_t header = 2;
  size_t length = rest_[1];
  if (length == 0x80) return Fail(Error::Msg("indefinite length is not allowed in DER"));
  if (length > 0x80) {
    size_t octets = length & 0x7f;
    if (octets > 4) return Fail(Error::Msg("length too large"));
    if (rest_.size() < 2 + octets) return Fail(Error::Msg("data truncated"));
    if (rest_[2] == 0) return Fail(Error::Msg("length is not minimally encoded"));
    length = 0;
    // Big-endian octets: 0x82 0x01 0x00 gives length 256 and a header of 4.
    for (size_t i = 0; i < octets; i++) length = (length << 8) | rest_[2 + i];
    if (length < 0x80) return Fail(Error::Msg("length is not minimally encoded"));
    header += octets;
  }
  // rest_ holds at least header bytes here, so the subtraction cannot wrap, whereas header +
  // length could with a 32-bit size_t.
  if (length > rest_.size() - header) return Fail(Error::Msg("data truncated"));
  Element e;
  e.tag = tag;
  e.full = rest_.subspan(0, header + length);
  e.content = rest_.subspan(header, length);
  rest_ = rest_.subspan(header + length);
  return e;
}

Result<Element> Reader::Expect(uint8_t tag) {
  if (rest_.empty()) return Fail(Error::Msg("data truncated"));
  if (rest_[0] != tag) {
    return Fail(Error::New("tag mismatch: have 0x%02x, want 0x%02x", rest_[0], tag));
  }
  return Next();
}

Result<std::string> OidText(std::span<const uint8_t> content) {
  if (content.empty()) return Fail(Error::Msg("empty object identifier"));
  std::string out;
  bool first = true;
  uint64_t value = 0;
  size_t digits = 0;
  for (size_t i = 0; i < content.size(); i++) {
    uint8_t b = content[i];
    // A leading 0x80 contributes only zero bits, so it would give one identifier several
    // encodings.
    if (digits == 0 && b == 0x80)
      return Fail(Error::Msg("object identifier not minimally encoded"));
    // The top seven bits must be clear, or the shift would lose them.
    if (value > (UINT64_MAX >> 7)) return Fail(Error::Msg("object identifier component too large"));
    value = (value << 7) | (b & 0x7f);
    digits++;
    if (b & 0x80) continue;
    if (first) {
      // The first component carries the first two arcs.
      uint64_t arc0 = value < 40 ? 0 : value < 80 ? 1 : 2;
      // Content 0x88 0x37 gives 8 * 128 + 55 = 1079, so arc0 is 2 and the text "2.999".
      out = std::to_string(arc0) + "." + std::to_string(value - 40 * arc0);
      first = false;
    } else {
      out += "." + std::to_string(value);
    }
    value = 0;
    digits = 0;
  }
  if (digits != 0) return Fail(Error::Msg("object identifier truncated"));
  return out;
}

}  // namespace moxel::crypto::der
