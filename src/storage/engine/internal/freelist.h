// Freelist: the free page ids of a store and the pages freed by transactions whose readers may
// still run.
//
// Not thread-safe; the DB guards it with its writer lock (and the meta lock for Release).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace moxel::storage::engine {

class Freelist {
 public:
  // Replaces the content with the ids of a free-list page (any order; sorted here).
  void Load(std::vector<uint64_t> ids);
  // Takes the first run of n consecutive free ids and returns its first id, or 0 when none.
  uint64_t Allocate(uint32_t n);
  // Puts ids, which no state in use refers to, back among the free ones.
  void GiveBack(std::vector<uint64_t> ids);
  // The free (not pending) ids, sorted.
  const std::vector<uint64_t>& FreeIds();
  // Marks the n pages starting at id as freed by transaction txid.
  void Free(uint64_t txid, uint64_t id, uint32_t n);
  // Notes that transaction txid wrote the n pages starting at id, for Release. Only while
  // readers are open: without one, a reader that begins later sees this state or a newer one.
  void Born(uint64_t txid, uint64_t id, uint32_t n);
  // Moves into the free ids every pending page that no open read transaction can reach. readers
  // holds the states the open read transactions see; a page that transaction t wrote and
  // transaction f freed is part of states t to f-1 and is kept while a reader sees one of them.
  // A page written before the DB was opened counts as written by transaction 0.
  void Release(const std::multiset<uint64_t>& readers);
  // Drops the pages freed by txid and gives back the ids it allocated.
  void Rollback(uint64_t txid, const std::vector<std::pair<uint64_t, uint32_t>>& allocated);
  // Drops the free (not pending) ids that end at hwm, the last page slot in use, from the list
  // and returns the lowered high-water mark; nothing in the file refers to those slots, so a
  // later allocation simply appends there again.
  uint64_t TrimTop(uint64_t hwm);
  // Free plus pending ids.
  size_t Count() const;
  // Bytes of the page form: header, optional count word, ids.
  size_t PageFormSize() const;
  // The bytes of the page form of a list of n ids, and the pages it takes.
  static uint64_t PageFormSize(uint64_t n);
  static uint64_t PagesFor(uint64_t n, uint64_t page_size) {
    return PageFormSize(n) / page_size + 1;
  }
  // All free and pending ids, sorted.
  std::vector<uint64_t> AllIds() const;
  // Writes the page form (header with id, flags, count; overflow left to the caller).
  void WritePage(uint8_t* page, uint64_t id) const;
  size_t pending_count() const;

 private:
  // Drops the ids that Allocate took off the front.
  void Settle();

  std::vector<uint64_t> ids_;  // sorted; those before taken_ are allocated already
  size_t taken_ = 0;
  std::map<uint64_t, std::vector<uint64_t>> pending_;  // txid -> ids freed by it
  // Page id -> the transaction that wrote it, for pages written while readers were open.
  std::unordered_map<uint64_t, uint64_t> born_;
  bool track_births_ = false;  // whether readers were open at the last Release
};

// Decodes the ids of a free-list page of at most avail bytes (header included).
Result<std::vector<uint64_t>> ReadFreelistPage(const uint8_t* page, uint64_t avail);
// Whether the free-list page of at most avail bytes lists id, by a binary search of its sorted
// ids: one lookup costs no more than the steps of that search.
Result<bool> FreelistPageHolds(const uint8_t* page, uint64_t avail, uint64_t id);

}  // namespace moxel::storage::engine
