/*
 * Turns the meta record into page bytes and back. The record follows the page header and takes 64
 * bytes, the last eight being an FNV-1a checksum of the rest. Decode checks nothing, so Validate
 * (magic, version, checksum) and CheckBounds (page ids) have to pass before the fields are relied
 * on. EncodePage computes a fresh checksum as it writes.
 */
#include "storage/engine/internal/meta.h"

#include <cstring>

#include "storage/engine/errors.h"
#include "storage/engine/internal/page.h"

namespace moxel::storage::engine {
namespace {

constexpr size_t kRecordOffset = kPageHeaderSize;
// Four 32-bit and five 64-bit fields, 16 + 40 bytes. The checksum starts right after them, so Sum
// gives the same result whatever that field holds.
constexpr size_t kSummedBytes = 56;

void EncodeRecord(const Meta& m, uint8_t* r) {
  Store32(r + 0, m.magic);
  Store32(r + 4, m.version);
  Store32(r + 8, m.page_size);
  Store32(r + 12, m.flags);
  Store64(r + 16, m.root);
  Store64(r + 24, m.sequence);
  Store64(r + 32, m.freelist);
  Store64(r + 40, m.hwm);
  Store64(r + 48, m.txid);
  Store64(r + 56, m.checksum);
}

uint64_t Fnv1a64(const uint8_t* p, size_t n) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < n; i++) {
    h ^= p[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

}  // namespace

Meta Meta::Decode(const uint8_t* page) {
  const uint8_t* r = page + kRecordOffset;
  Meta m;
  m.magic = Load32(r + 0);
  m.version = Load32(r + 4);
  m.page_size = Load32(r + 8);
  m.flags = Load32(r + 12);
  m.root = Load64(r + 16);
  m.sequence = Load64(r + 24);
  m.freelist = Load64(r + 32);
  m.hwm = Load64(r + 40);
  m.txid = Load64(r + 48);
  m.checksum = Load64(r + 56);
  return m;
}

uint64_t Meta::Sum() const {
  uint8_t r[64];
  EncodeRecord(*this, r);
  return Fnv1a64(r, kSummedBytes);
}

Error Meta::Validate() const {
  if (magic != kMagic) return ErrInvalid.Msg("");
  if (version != kVersion) return ErrVersionMismatch.Msg("");
  if (checksum != 0 && checksum != Sum()) return ErrChecksum.Msg("");
  return {};
}

Error Meta::CheckBounds(uint64_t slot) const {
  // Checked even when the checksum matched: a zero checksum is taken without comparison, so
  // zeroed bytes would otherwise pass as a meta record.
  if (root < 2 || root >= hwm) {
    return ErrCorrupt.New("page %d: root page %d lies outside the data pages 2 to %d", slot, root,
                          hwm == 0 ? 0 : hwm - 1);
  }
  if (freelist < 2 || freelist >= hwm) {
    // hwm - 1 cannot wrap here: the root test has passed, so hwm is at least 3.
    return ErrCorrupt.New("page %d: free-list page %d lies outside the data pages 2 to %d", slot,
                          freelist, hwm - 1);
  }
  if (root == freelist) {
    return ErrCorrupt.New("page %d: root and free list are both page %d", slot, root);
  }
  return {};
}

// page must have room for page_size bytes, so that field has to be set before the call.
void Meta::EncodePage(uint8_t* page) const {
  std::memset(page, 0, page_size);
  // The page's own id: transaction 7 goes to page 1 and transaction 8 to page 0, so a commit
  // leaves the meta of the one before it in place.
  Store64(page, txid % 2);
  Store16(page + 8, kMetaPage);
  Meta m = *this;
  m.checksum = Sum();
  EncodeRecord(m, page + kRecordOffset);
}

}  // namespace moxel::storage::engine
