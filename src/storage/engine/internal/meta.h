// The meta record: the 64 bytes at offset 16 of pages 0 and 1 that say where the tree and the
// free list are, how far the file is used and which transaction wrote them.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace moxel::storage::engine {

struct Meta {
  uint32_t magic = 0;
  uint32_t version = 0;
  uint32_t page_size = 0;
  uint32_t flags = 0;
  uint64_t root = 0;      // root bucket's root page
  uint64_t sequence = 0;  // root bucket's sequence
  uint64_t freelist = 0;  // free-list page
  uint64_t hwm = 0;       // high-water mark: page slots in use
  uint64_t txid = 0;
  uint64_t checksum = 0;

  // Decodes the record of a meta page (reads bytes 16..79).
  static Meta Decode(const uint8_t* page);
  // FNV-1a 64 of the record's first 56 bytes as they would be encoded.
  uint64_t Sum() const;
  // ErrInvalid, ErrVersionMismatch, ErrChecksum or ok; a stored checksum of 0 is accepted.
  Error Validate() const;
  // ErrCorrupt when the record names what no valid file holds: a root or free-list page outside
  // the data pages 2 .. hwm - 1, or both in one page. slot is the meta page's own id.
  Error CheckBounds(uint64_t slot) const;
  // Writes a whole meta page (header, record with a fresh checksum, zero tail) of page_size.
  void EncodePage(uint8_t* page) const;
};

}  // namespace moxel::storage::engine
