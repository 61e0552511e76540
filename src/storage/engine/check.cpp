#include "storage/engine/check.h"

#include <limits>
#include <optional>
#include <string_view>

#include "base/format.h"
#include "storage/engine/db.h"
#include "storage/engine/errors.h"
#include "storage/engine/internal/freelist.h"
#include "storage/engine/internal/meta.h"
#include "storage/engine/internal/page.h"
#include "storage/engine/tx.h"

namespace moxel::storage::engine {
namespace {

constexpr int kMaxDepth = 64;
// More problems than this say nothing new; stop collecting.
constexpr size_t kMaxProblems = 1000;
// Lines about one page; a page whose every key is off would otherwise fill a screen per page.
constexpr int kMaxPerPage = 3;

// A key as text: printable ASCII as it is, every other byte as \xNN, so that a key of any
// bytes can neither move the terminal nor be taken for another key.
std::string Escaped(std::string_view key) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : key) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  out.push_back('"');
  return out;
}

class Checker {
 public:
  explicit Checker(Tx& tx) : tx_(tx), ps_(tx.db().PageSize()) {}

  std::vector<std::string> Run() {
    Metas();
    const Meta& m = tx_.meta();
    // Rounds down, so a partial page at the end does not count: 10000 bytes in pages of 4096 give
    // 2.
    const uint64_t file_pages = tx_.db().DataSize() / ps_;
    if (m.hwm > file_pages) {
      Report(
          Format("high-water mark %d lies past the end of the file (%d pages)", m.hwm, file_pages));
      // Nothing below can run, as pages under the mark may not exist. The explicit move is needed
      // because returning a member would otherwise copy it.
      return std::move(problems_);
    }
    used_.assign(m.hwm, 0);
    // Pages 0 and 1 hold the metas and belong to no tree. The tests on hwm keep the index inside a
    // shorter vector.
    if (m.hwm >= 1) used_[0] = 1;
    if (m.hwm >= 2) used_[1] = 1;
    // The free list.
    if (auto p = Claim(m.freelist, "free list")) {
      uint64_t avail = uint64_t(p->overflow() + 1) * ps_;
      auto ids = ReadFreelistPage(p->p, avail);
      if (!ids) {
        Report(Format("page %d: %s", m.freelist, ids.error()));
      } else {
        uint64_t prev = 0;
        for (uint64_t id : *ids) {
          // Must come before used_ is indexed. A refused id leaves prev alone, so it cannot make
          // the ids after it look out of order.
          if (id < 2 || id >= m.hwm) {
            Report(Format("free list: page %d outside the file (high-water mark %d)", id, m.hwm));
            continue;
          }
          // For 5, 9, 7, 8 only 7 is reported, because prev then drops to 7. An id repeated at
          // once gets two reports, this one and the one below.
          if (id <= prev) Report(Format("free list: page %d out of order", id));
          prev = id;
          if (used_[id] != 0) {
            Report(Format("free list: page %d is in use or listed twice", id));
          }
          used_[id] = 2;
        }
      }
    }
    Tree(m.root, nullptr, 0, 0, std::nullopt, std::nullopt, "root bucket");
    // Pages reachable only through a page that was refused stay 0, so one damaged branch can bring
    // a report here for each page under it.
    for (uint64_t id = 2; id < used_.size() && problems_.size() < kMaxProblems; id++) {
      if (used_[id] == 0) Report(Format("page %d: neither in use nor free", id));
    }
    return std::move(problems_);
  }

 private:
  // Both meta pages: each must be valid and sit in the page its transaction id gives. A newest
  // page that is not valid leaves the store at the older state, which the caller must know of.
  void Metas() {
    // Both slots are decoded before any failure is worded, because the wording depends on how the
    // two transaction ids compare.
    Meta m[2];
    Error err[2];
    for (int slot = 0; slot < 2; slot++) {
      const uint8_t* page = tx_.db().MappedMeta(slot);
      m[slot] = Meta::Decode(page);
      err[slot] = m[slot].Validate();
      if (!err[slot] && m[slot].page_size != ps_) err[slot] = ErrInvalid.Msg("");
      if (!err[slot]) err[slot] = m[slot].CheckBounds(uint64_t(slot));
      if (err[slot]) continue;
      PageView h{page};
      if (h.id() != uint64_t(slot) || h.flags() != kMetaPage) {
        Report(
            Format("meta page %d: header names page %d of type 0x%02x", slot, h.id(), h.flags()));
      }
      if (m[slot].txid == std::numeric_limits<uint64_t>::max()) {
        Report(Format("meta page %d: transaction id %d is at its maximum; no commit can follow",
                      slot, m[slot].txid));
      }
      // Even ids belong in page 0 and odd ones in page 1, so consecutive transactions use
      // different pages: 7 goes to page 1, 8 to page 0.
      if (m[slot].txid % 2 != uint64_t(slot)) {
        Report(Format("meta page %d: holds transaction %d, which belongs in meta page %d", slot,
                      m[slot].txid, m[slot].txid % 2));
      }
    }
    const uint64_t used = tx_.meta().txid;
    for (int slot = 0; slot < 2; slot++) {
      if (!err[slot]) continue;
      // If page 1 fails with id 7 and page 0 is good with id 6, the store is at the older state;
      // had page 1 held 5, at the newest.
      const bool newer = err[1 - slot] || m[slot].txid > m[1 - slot].txid;
      Report(Format("meta page %d: %s; the store opens at the %s state of transaction %d", slot,
                    err[slot], newer ? "older" : "newest", used));
    }
  }

  void Report(std::string s) {
    // Only the text is dropped at the limit; the tree walk itself goes on.
    if (problems_.size() < kMaxProblems) problems_.push_back(std::move(s));
  }

  // Marks the slots of page id as used; nullopt (after reporting) when it cannot be used.
  std::optional<PageView> Claim(uint64_t id, std::string_view what) {
    auto p = tx_.Page(id);
    if (!p) {
      Report(Format("%s: %s", what, p.error()));
      return std::nullopt;
    }
    // A page with overflow 2 at id 10 claims 10, 11 and 12. The index is not checked here, so this
    // relies on tx_.Page refusing a run that passes the high-water mark.
    for (uint64_t i = id; i <= id + p->overflow(); i++) {
      if (used_[i] == 2) {
        Report(Format("%s: page %d is also in the free list", what, i));
      } else if (used_[i] == 1) {
        // Refusing a second visit is what ends a cycle and keeps a shared subtree from being
        // walked twice. A page also in the free list is still walked.
        Report(Format("%s: page %d is reached twice", what, i));
        return std::nullopt;
      }
      used_[i] = 1;
    }
    return *p;
  }

  // Checks the page (or inline page) and everything below it. Keys must lie in [lo, hi).
  // depth counts the levels of the current bucket's tree, nesting the buckets above it.
  void Tree(uint64_t id, const uint8_t* inline_page, uint64_t inline_size, int depth,
            std::optional<std::string> lo, std::optional<std::string> hi, const std::string& where,
            int nesting = 0) {
    if (depth > kMaxDepth) {
      Report(Format("%s: tree deeper than %d levels", where, kMaxDepth));
      return;
    }
    if (nesting > kMaxNesting) {
      Report(
          Format("%s: nested more than %d levels below the root bucket, beyond what this "
                 "engine reads",
                 where, kMaxNesting));
      return;
    }
    PageView p;
    uint64_t avail = 0;
    if (inline_page != nullptr) {
      p.p = inline_page;
      avail = inline_size;
    } else {
      auto claimed = Claim(id, where);
      if (!claimed) return;
      p = *claimed;
      avail = uint64_t(p.overflow() + 1) * ps_;
    }
    std::string at = inline_page != nullptr ? Format("%s: inline page", where)
                                            : Format("%s: page %d", where, id);
    uint16_t flags = p.flags();
    if (flags != kLeafPage && (flags != kBranchPage || inline_page != nullptr)) {
      Report(Format("%s: type 0x%02x where a %s was expected", at, flags,
                    inline_page != nullptr ? "leaf" : "branch or leaf"));
      return;
    }
    const bool leaf = flags == kLeafPage;
    size_t count = p.count();
    if (kPageHeaderSize + count * kElementSize > avail) {
      Report(Format("%s: %d elements do not fit", at, count));
      return;
    }
    if (!leaf && count == 0) Report(Format("%s: empty branch", at));
    if (leaf && count == 0 && depth > 0 && lo) {
      Report(Format("%s: a leaf below a branch holds no elements", at));
    }
    // Problems of this page's own elements, beyond kMaxPerPage summed up in one line.
    int reported = 0, held_back = 0;
    auto report = [&](std::string s) {
      if (reported++ < kMaxPerPage) {
        Report(std::move(s));
      } else {
        held_back++;
      }
    };
    std::string prev;
    // Keys (and values) follow the element array in element order, without gaps or overlaps.
    uint64_t data_end = kPageHeaderSize + count * kElementSize;
    bool layout_reported = false;
    for (size_t i = 0; i < count; i++) {
      if (p.elem_end(i, leaf) > avail) {
        report(Format("%s: element %d runs off the page", at, i));
        break;
      }
      const uint64_t key_start =
          kPageHeaderSize + i * kElementSize + Load32(p.elem(i) + (leaf ? 4 : 0));
      if (key_start != data_end && !layout_reported) {
        report(Format("%s: %s before the data of element %d (%d bytes)", at,
                      key_start > data_end ? "gap" : "overlap", i,
                      key_start > data_end ? key_start - data_end : data_end - key_start));
        layout_reported = true;
      }
      data_end = p.elem_end(i, leaf);
      if (leaf && (p.leaf_flags(i) & ~kBucketLeafFlag) != 0) {
        report(Format("%s: element %d has unknown flags 0x%02x", at, i, p.leaf_flags(i)));
      }
      std::string_view key = leaf ? p.leaf_key(i) : p.branch_key(i);
      if (key.empty()) report(Format("%s: element %d has an empty key", at, i));
      if (i > 0 && key <= prev) report(Format("%s: key %s out of order", at, Escaped(key)));
      if ((lo && key < *lo && !(i == 0 && !leaf)) || (hi && key >= *hi)) {
        report(Format("%s: key %s outside its branch's range", at, Escaped(key)));
      }
      prev.assign(key);
      if (!leaf) {
        std::optional<std::string> child_hi = hi;
        if (i + 1 < count && p.elem_end(i + 1, false) <= avail) {
          child_hi = std::string(p.branch_key(i + 1));
        }
        Tree(p.branch_pgid(i), nullptr, 0, depth + 1, std::string(key), child_hi, where, nesting);
        continue;
      }
      // A bucket inside an inline bucket was reported when its parent was; its bytes lie in
      // its parent's value, where overlapping elements could make it be walked again and again.
      if ((p.leaf_flags(i) & kBucketLeafFlag) == 0 || inline_page != nullptr) continue;
      std::string_view v = p.leaf_value(i);
      std::string name = Format("bucket %s", Escaped(key));
      if (v.size() < kBucketRecordSize) {
        Report(Format("%s: record of %d bytes", name, v.size()));
        continue;
      }
      const uint8_t* rec = reinterpret_cast<const uint8_t*>(v.data());
      uint64_t root = Load64(rec);
      if (root == 0) {
        uint64_t size = v.size() - kBucketRecordSize;
        if (size < kPageHeaderSize) {
          Report(Format("%s: inline page of %d bytes", name, size));
          continue;
        }
        if (size > ps_ / 4) {
          Report(Format("%s: inline page of %d bytes, more than the %d an inline bucket may hold",
                        name, size, ps_ / 4));
        }
        PageView ip{rec + kBucketRecordSize};
        for (size_t j = 0; j < ip.count() && kPageHeaderSize + ip.count() * kElementSize <= size;
             j++) {
          if (ip.elem_end(j, true) <= size && (ip.leaf_flags(j) & kBucketLeafFlag) != 0) {
            Report(Format("%s: inline bucket holds a nested bucket", name));
            break;
          }
        }
        Tree(0, rec + kBucketRecordSize, size, 0, std::nullopt, std::nullopt, name, nesting + 1);
      } else {
        Tree(root, nullptr, 0, 0, std::nullopt, std::nullopt, name, nesting + 1);
      }
    }
    if (held_back > 0) Report(Format("%s: %d more problems", at, held_back));
  }

  Tx& tx_;
  uint32_t ps_;
  std::vector<uint8_t> used_;  // per slot: 0 unseen, 1 in use, 2 free
  std::vector<std::string> problems_;
};

}  // namespace

// Each call needs a new Checker, because Run moves the problem list out.
std::vector<std::string> Check(Tx& tx) { return Checker(tx).Run(); }

}  // namespace moxel::storage::engine
