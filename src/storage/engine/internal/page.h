// The on-disk page layout: little-endian field access and the page header.
//
// Every page starts with a 16-byte header (id, flags, count, overflow). Fields are read and
// written byte by byte, so a page may sit at any address (inline pages lie unaligned inside a
// leaf value) and the format does not depend on the host's byte order.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/error.h"

namespace moxel::storage::engine {

inline constexpr uint16_t kBranchPage = 0x01;
inline constexpr uint16_t kLeafPage = 0x02;
inline constexpr uint16_t kMetaPage = 0x04;
inline constexpr uint16_t kFreelistPage = 0x10;
// Leaf element flag: the value is a bucket record.
inline constexpr uint32_t kBucketLeafFlag = 0x01;

inline constexpr size_t kPageHeaderSize = 16;
inline constexpr size_t kElementSize = 16;
inline constexpr size_t kBucketRecordSize = 16;
inline constexpr size_t kMaxKeySize = 32768;
inline constexpr size_t kMaxValueSize = 2147483646;
inline constexpr size_t kMaxElementsPerPage = 65534;
inline constexpr uint64_t kMaxMapSize = 0xFFFFFFFFFFFFull;
inline constexpr uint32_t kMagic = 0xED0CDAED;
inline constexpr uint32_t kVersion = 2;

inline uint16_t Load16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t Load32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t Load64(const uint8_t* p) { return Load32(p) | uint64_t(Load32(p + 4)) << 32; }
inline void Store16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void Store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}
inline void Store64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = uint8_t(v >> (8 * i));
}

// Read access to a page header and its elements. Callers check bounds before use (Tx::Page
// checks the page against the file, readers each element against the bytes it may use); the
// view itself trusts the bytes.
struct PageView {
  const uint8_t* p = nullptr;

  uint64_t id() const { return Load64(p); }
  uint16_t flags() const { return Load16(p + 8); }
  uint16_t count() const { return Load16(p + 10); }
  uint32_t overflow() const { return Load32(p + 12); }

  const uint8_t* elem(size_t i) const { return p + kPageHeaderSize + i * kElementSize; }
  // Branch element i.
  uint64_t branch_pgid(size_t i) const { return Load64(elem(i) + 8); }
  std::string_view branch_key(size_t i) const {
    const uint8_t* e = elem(i);
    return {reinterpret_cast<const char*>(e + Load32(e)), Load32(e + 4)};
  }
  // Leaf element i.
  uint32_t leaf_flags(size_t i) const { return Load32(elem(i)); }
  std::string_view leaf_key(size_t i) const {
    const uint8_t* e = elem(i);
    return {reinterpret_cast<const char*>(e + Load32(e + 4)), Load32(e + 8)};
  }
  std::string_view leaf_value(size_t i) const {
    const uint8_t* e = elem(i);
    return {reinterpret_cast<const char*>(e + Load32(e + 4) + Load32(e + 8)), Load32(e + 12)};
  }
  // Offset one past the last byte that element i uses, from the page start.
  uint64_t elem_end(size_t i, bool leaf) const {
    const uint8_t* e = elem(i);
    uint64_t off = kPageHeaderSize + i * kElementSize;
    if (leaf) return off + uint64_t(Load32(e + 4)) + Load32(e + 8) + Load32(e + 12);
    return off + uint64_t(Load32(e)) + Load32(e + 4);
  }
};

// Whether a branch or leaf page of count elements, avail readable bytes from its start, is laid
// out as the format lays pages out: each element's key (and value) where the data of the one
// before it ends, the first right after the element array, every key at least one byte long and
// greater than the one before it, all inside avail, and no leaf element with flags other than
// kBucketLeafFlag. A page below a branch (nested is set) must
// hold an element: an empty one there hides the keys its branch sends to it. ErrCorrupt naming
// the page and element otherwise. The caller has checked the type and that the element array
// fits in avail.
Error CheckPageLayout(PageView p, uint64_t avail, uint64_t pgid, bool nested);

}  // namespace moxel::storage::engine
