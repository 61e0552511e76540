#include "storage/engine/tx.h"

#include <algorithm>

#include "storage/engine/db.h"
#include "storage/engine/errors.h"
#include "storage/engine/internal/freelist.h"
#include "storage/engine/internal/node.h"
#include "storage/engine/internal/tx_state.h"

namespace moxel::storage::engine {

Tx::Tx(DB* db, bool writable) : state_(std::make_unique<State>(db, writable)) {}

uint64_t Tx::ID() const { return state_->meta.txid; }

bool Tx::Writable() const { return state_->writable; }

DB& Tx::db() const { return *state_->db; }

engine::Bucket& Tx::Root() { return *state_->root; }

const Meta& Tx::meta() const { return state_->meta; }

Tx::~Tx() {
  if (!state_->closed) Rollback();
}

Node* Tx::NewNode() {
  state_->nodes.push_back(std::make_unique<Node>());
  state_->nodes.back()->inodes.set_arena(&state_->arena);
  return state_->nodes.back().get();
}

Result<PageView> Tx::Page(uint64_t id, uint64_t* avail) const {
  if (state_->writable && !state_->dirty.empty()) {
    auto it = state_->dirty.find(id);
    if (it != state_->dirty.end()) {
      if (avail != nullptr) *avail = it->second.size();
      return PageView{it->second.data()};
    }
  }
  auto p = state_->db->MappedPage(id, state_->meta.hwm);
  if (!p) return Fail(p.error());
  if (avail != nullptr) *avail = uint64_t(PageView{*p}.overflow() + 1) * state_->db->page_size_;
  return PageView{*p};
}

Result<engine::Bucket*> Tx::Bucket(std::string_view name) {
  return state_->root->NestedBucket(name);
}

Result<engine::Bucket*> Tx::CreateBucket(std::string_view name) {
  return state_->root->CreateBucket(name);
}

Result<engine::Bucket*> Tx::CreateBucketIfNotExists(std::string_view name) {
  return state_->root->CreateBucketIfNotExists(name);
}

Error Tx::DeleteBucket(std::string_view name) { return state_->root->DeleteBucket(name); }

Result<uint8_t*> Tx::Allocate(uint32_t count, uint64_t* id) {
  // Pages of a large commit go out while it is being written, so that it never holds more than
  // a few MiB of them; every buffer handed out before was filled by its caller already. They
  // land in pages that no committed state uses, so a commit that fails later leaves nothing
  // behind, and the sync before the meta write still covers them all.
  constexpr size_t kWriteBehind = 4 << 20;
  if (state_->dirty_bytes >= kWriteBehind) {
    if (Error err = WriteDirty()) return Fail(err);
  }
  auto first = state_->db->Allocate(*this, count);
  if (!first) return Fail(first.error());
  *id = *first;
  return PageBuffer(*id, count);
}

uint8_t* Tx::PageBuffer(uint64_t id, uint32_t count) {
  std::vector<uint8_t>& buf = state_->dirty[id];
  buf.assign(size_t(count) * state_->db->page_size_, 0);
  state_->dirty_bytes += buf.size();
  Store64(buf.data(), id);
  Store32(buf.data() + 12, count - 1);
  return buf.data();
}

Result<uint8_t*> Tx::AllocateFreelist(uint64_t* id) {
  Freelist& fl = state_->db->freelist_;
  const uint64_t ps = state_->db->page_size_;
  auto pages_for = [ps](uint64_t ids) { return Freelist::PagesFor(ids, ps); };
  auto [run, run_pages] = state_->list_run;
  state_->list_run = {0, 0};
  if (run_pages > 0) {
    // The pages of the run that the list does not take are free again, and so named in it.
    uint64_t k = 1;
    while (k < run_pages && k < pages_for(fl.Count() + (run_pages - k))) k++;
    const uint64_t listed = fl.Count() + (run_pages - k);
    if (k >= pages_for(listed)) {
      std::vector<uint64_t> rest;
      for (uint64_t i = run + k; i < run + run_pages; i++) rest.push_back(i);
      for (auto& a : state_->allocated) {
        if (a.first == run) a.second = static_cast<uint32_t>(k);
      }
      fl.GiveBack(std::move(rest));
      *id = run;
      return PageBuffer(run, static_cast<uint32_t>(k));
    }
    std::vector<uint64_t> all;
    for (uint64_t i = run; i < run + run_pages; i++) all.push_back(i);
    std::erase_if(state_->allocated, [run](const auto& a) { return a.first == run; });
    fl.GiveBack(std::move(all));
  }
  return Allocate(static_cast<uint32_t>(Freelist::PagesFor(fl.Count(), ps)), id);
}

Error Tx::Commit() {
  if (state_->closed) return ErrTxClosed.Msg("");
  if (!state_->writable) return ErrTxNotWritable.Msg("");
  const uint64_t hwm_at_start = state_->db->meta_.hwm;
  auto fail = [this](Error err) {
    End(false);
    return err;
  };

  if (Error err = state_->root->Rebalance()) return fail(err);
  if (Error err = state_->root->Spill()) return fail(err);
  state_->meta.root = state_->root->root_;

  // The old free list becomes pending; the new one goes into pages of its own.
  auto old = Page(state_->meta.freelist);
  if (!old) return fail(old.error());
  state_->db->freelist_.Free(state_->meta.txid, state_->meta.freelist, old->overflow() + 1);
  // Free slots at the end of the file leave it: the list no longer names them, and so each
  // later commit writes that much less of it. A rollback gives them back.
  if (Error err = state_->db->VerifyFreelistOnce(*this)) return fail(err);
  const uint64_t top = state_->db->freelist_.TrimTop(state_->meta.hwm);
  for (uint64_t from = top; from < state_->meta.hwm;) {
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(state_->meta.hwm - from, 1u << 30));
    state_->allocated.emplace_back(from, n);
    from += n;
  }
  state_->meta.hwm = top;
  uint64_t fl_id = 0;
  auto fl = AllocateFreelist(&fl_id);
  if (!fl) return fail(fl.error());
  state_->db->freelist_.WritePage(*fl, fl_id);
  state_->meta.freelist = fl_id;

  if (state_->meta.hwm > hwm_at_start) {
    const uint64_t needed = (state_->meta.hwm + 1) * state_->db->page_size_;
    if (needed > state_->db->file_size_) {
      if (!state_->db->options_.no_grow_sync) {
        if (Error err = state_->db->file_->Sync()) return fail(ErrFileSync.New("%s", err));
      }
      const uint64_t mapped = state_->db->mapping_->size();
      constexpr uint64_t kGrowStep = 16u << 20;
      state_->db->file_size_ = mapped < kGrowStep ? mapped : needed + kGrowStep;
    }
  }

  if (Error err = WritePages()) return fail(err);
  if (Error err = WriteMeta()) {
    state_->db->meta_write_failed_ = true;
    return fail(err);
  }
  // A commit that left much of the file free has the next writer wait for a compaction: its
  // own writer pays for the mess it made, and later small commits do not write that list.
  const bool compact = !state_->compacting && state_->db->WantsCompaction(state_->meta.hwm);
  state_->keep_writer = compact;
  DB* db = state_->db;
  End(true);
  if (compact) db->CompactHoldingWriter();
  return {};
}

Error Tx::WritePages() {
  if (Error err = WriteDirty()) return err;
  if (Error err = state_->db->file_->Sync()) return ErrFileSync.New("%s", err);
  return {};
}

Error Tx::WriteDirty() {
  // Pages in ascending id order; runs of adjacent pages go out in one write of up to 1 MiB.
  constexpr size_t kMaxRun = 1 << 20;
  std::vector<uint8_t> run;
  uint64_t run_start = 0;
  auto flush = [&]() -> Error {
    if (run.empty()) return {};
    Error err =
        state_->db->file_->WriteAt(run_start * state_->db->page_size_, run.data(), run.size());
    run.clear();
    return err;
  };
  for (const auto& [id, buf] : state_->dirty) {
    state_->db->ForgetLaidOut(id, buf.size() / state_->db->page_size_);
    if (!run.empty() &&
        (run_start * state_->db->page_size_ + run.size() != id * state_->db->page_size_ ||
         run.size() + buf.size() > kMaxRun)) {
      if (Error err = flush()) return err;
    }
    if (run.empty()) run_start = id;
    run.insert(run.end(), buf.begin(), buf.end());
  }
  if (Error err = flush()) return err;
  state_->dirty.clear();
  state_->dirty_bytes = 0;
  return {};
}

Error Tx::WriteMeta() {
  std::vector<uint8_t> page(state_->db->page_size_);
  state_->meta.page_size = state_->db->page_size_;
  state_->meta.EncodePage(page.data());
  if (Error err = state_->db->file_->WriteAt((state_->meta.txid % 2) * state_->db->page_size_,
                                             page.data(), page.size())) {
    return err;
  }
  if (Error err = state_->db->file_->Sync()) return ErrFileSync.New("%s", err);
  return {};
}

Error Tx::Rollback() {
  if (state_->closed) return ErrTxClosed.Msg("");
  End(false);
  return {};
}

void Tx::End(bool committed) {
  if (state_->closed) return;
  state_->closed = true;
  if (state_->writable) {
    state_->db->EndWriteTx(this, committed);
  } else {
    state_->db->EndReadTx(this);
  }
  // Everything handed out is invalid now; free the memory early.
  state_->dirty.clear();
  state_->nodes.clear();
  state_->arena.clear();
}

}  // namespace moxel::storage::engine
