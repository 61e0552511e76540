#include "storage/engine/internal/freelist.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "storage/engine/errors.h"
#include "storage/engine/internal/page.h"

namespace moxel::storage::engine {

void Freelist::Load(std::vector<uint64_t> ids) {
  std::sort(ids.begin(), ids.end());
  ids_ = std::move(ids);
  taken_ = 0;
  pending_.clear();
}

void Freelist::Settle() {
  if (taken_ == 0) return;
  ids_.erase(ids_.begin(), ids_.begin() + static_cast<ptrdiff_t>(taken_));
  taken_ = 0;
}

uint64_t Freelist::Allocate(uint32_t n) {
  if (ids_.size() == taken_ || n == 0) return 0;
  // Single pages, which nearly every allocation asks for, come off the front without moving
  // the rest of the list: a commit that rewrites much of a large file takes many thousands.
  if (n == 1) return ids_[taken_++];
  size_t run_start = taken_;
  for (size_t i = taken_; i < ids_.size(); i++) {
    if (i > taken_ && ids_[i] != ids_[i - 1] + 1) run_start = i;
    if (i - run_start + 1 == n) {
      uint64_t first = ids_[run_start];
      ids_.erase(ids_.begin() + static_cast<ptrdiff_t>(run_start),
                 ids_.begin() + static_cast<ptrdiff_t>(i + 1));
      return first;
    }
  }
  return 0;
}

void Freelist::GiveBack(std::vector<uint64_t> ids) {
  Settle();
  std::sort(ids.begin(), ids.end());
  std::vector<uint64_t> merged;
  merged.reserve(ids_.size() + ids.size());
  std::merge(ids_.begin(), ids_.end(), ids.begin(), ids.end(), std::back_inserter(merged));
  ids_ = std::move(merged);
}

const std::vector<uint64_t>& Freelist::FreeIds() {
  Settle();
  return ids_;
}

void Freelist::Free(uint64_t txid, uint64_t id, uint32_t n) {
  auto& list = pending_[txid];
  for (uint64_t i = id; i < id + n; i++) list.push_back(i);
}

void Freelist::Born(uint64_t txid, uint64_t id, uint32_t n) {
  if (!track_births_) return;
  for (uint64_t i = id; i < id + n; i++) born_[i] = txid;
}

void Freelist::Release(const std::multiset<uint64_t>& readers) {
  Settle();
  std::vector<uint64_t> released;
  // A page freed by transaction f is not part of state f: with every reader at f or later,
  // the whole list goes. Otherwise each page is looked at on its own.
  const uint64_t oldest = readers.empty() ? UINT64_MAX : *readers.begin();
  for (auto it = pending_.begin(); it != pending_.end();) {
    const uint64_t freed_by = it->first;
    std::vector<uint64_t>& ids = it->second;
    if (freed_by <= oldest) {
      released.insert(released.end(), ids.begin(), ids.end());
      it = pending_.erase(it);
      continue;
    }
    size_t kept = 0;
    for (uint64_t id : ids) {
      auto b = born_.find(id);
      const uint64_t written_by = b == born_.end() ? 0 : b->second;
      auto r = readers.lower_bound(written_by);
      if (r != readers.end() && *r < freed_by) {
        ids[kept++] = id;  // a reader still sees it
      } else {
        released.push_back(id);
      }
    }
    ids.resize(kept);
    it = ids.empty() ? pending_.erase(it) : std::next(it);
  }
  track_births_ = !readers.empty();
  if (readers.empty()) born_.clear();
  if (released.empty()) return;
  std::sort(released.begin(), released.end());
  std::vector<uint64_t> merged;
  merged.reserve(ids_.size() + released.size());
  std::merge(ids_.begin(), ids_.end(), released.begin(), released.end(),
             std::back_inserter(merged));
  ids_ = std::move(merged);
}

void Freelist::Rollback(uint64_t txid,
                        const std::vector<std::pair<uint64_t, uint32_t>>& allocated) {
  pending_.erase(txid);
  if (allocated.empty()) return;
  std::vector<uint64_t> back;
  for (auto [id, n] : allocated) {
    for (uint64_t i = id; i < id + n; i++) back.push_back(i);
  }
  GiveBack(std::move(back));
}

uint64_t Freelist::TrimTop(uint64_t hwm) {
  Settle();
  size_t keep = ids_.size();
  while (keep > 0 && ids_[keep - 1] == hwm - 1) {
    keep--;
    hwm--;
  }
  ids_.resize(keep);
  return hwm;
}

size_t Freelist::pending_count() const {
  size_t n = 0;
  for (const auto& [txid, list] : pending_) n += list.size();
  return n;
}

size_t Freelist::Count() const { return ids_.size() - taken_ + pending_count(); }

uint64_t Freelist::PageFormSize(uint64_t n) {
  // From 0xFFFF ids on, the count is a word of its own before them.
  if (n >= 0xFFFF) n++;
  return kPageHeaderSize + 8 * n;
}

size_t Freelist::PageFormSize() const { return PageFormSize(Count()); }

std::vector<uint64_t> Freelist::AllIds() const {
  std::vector<uint64_t> all(ids_.begin() + static_cast<ptrdiff_t>(taken_), ids_.end());
  for (const auto& [txid, list] : pending_) all.insert(all.end(), list.begin(), list.end());
  std::sort(all.begin(), all.end());
  return all;
}

// page must have room for PageFormSize() bytes.
void Freelist::WritePage(uint8_t* page, uint64_t id) const {
  std::vector<uint64_t> all = AllIds();
  Store64(page, id);
  Store16(page + 8, kFreelistPage);
  uint8_t* out = page + kPageHeaderSize;
  if (all.size() < 0xFFFF) {
    Store16(page + 10, static_cast<uint16_t>(all.size()));
  } else {
    Store16(page + 10, 0xFFFF);
    Store64(out, all.size());
    out += 8;
  }
  for (uint64_t v : all) {
    Store64(out, v);
    out += 8;
  }
}

namespace {

// The ids a free-list page holds, where they start and how many: the count is in the header,
// or in the first eight bytes after it when it does not fit there (0xFFFF). ErrCorrupt for a
// page of another type or one whose ids would run past avail.
struct FreelistIds {
  const uint8_t* at;
  uint64_t n;
};
Result<FreelistIds> IdsOf(const uint8_t* page, uint64_t avail) {
  PageView p{page};
  if (p.flags() != kFreelistPage) {
    return Fail(ErrCorrupt.New("page %d: type 0x%02x is not a free list", p.id(), p.flags()));
  }
  uint64_t n = p.count();
  const uint8_t* ids = page + kPageHeaderSize;
  uint64_t room = avail - kPageHeaderSize;
  if (n == 0xFFFF) {
    if (room < 8) return Fail(ErrCorrupt.New("page %d: free list cut short", p.id()));
    n = Load64(ids);
    ids += 8;
    room -= 8;
  }
  if (n > room / 8) {
    return Fail(ErrCorrupt.New("page %d: free list of %d ids cut short", p.id(), n));
  }
  return FreelistIds{ids, n};
}

}  // namespace

Result<std::vector<uint64_t>> ReadFreelistPage(const uint8_t* page, uint64_t avail) {
  auto ids = IdsOf(page, avail);
  if (!ids) return Fail(ids.error());
  std::vector<uint64_t> out(ids->n);
  for (uint64_t i = 0; i < ids->n; i++) out[i] = Load64(ids->at + 8 * i);
  return out;
}

Result<bool> FreelistPageHolds(const uint8_t* page, uint64_t avail, uint64_t id) {
  auto ids = IdsOf(page, avail);
  if (!ids) return Fail(ids.error());
  uint64_t lo = 0, hi = ids->n;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    const uint64_t v = Load64(ids->at + 8 * mid);
    if (v == id) return true;
    if (v < id) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return false;
}

}  // namespace moxel::storage::engine
