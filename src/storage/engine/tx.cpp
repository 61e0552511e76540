#include "storage/engine/tx.h"

#include <algorithm>

#include "storage/engine/db.h"
#include "storage/engine/errors.h"
#include "storage/engine/internal/freelist.h"
#include "storage/engine/internal/node.h"

namespace moxel::storage::engine {

Tx::Tx(DB* db, bool writable) : db_(db), writable_(writable) {}

Tx::~Tx() {
  if (!closed_) Rollback();
}

Node* Tx::NewNode() {
  nodes_.push_back(std::make_unique<Node>());
  nodes_.back()->inodes.set_arena(&arena_);
  return nodes_.back().get();
}

Result<PageView> Tx::Page(uint64_t id, uint64_t* avail) const {
  if (writable_ && !dirty_.empty()) {
    auto it = dirty_.find(id);
    if (it != dirty_.end()) {
      if (avail != nullptr) *avail = it->second.size();
      return PageView{it->second.data()};
    }
  }
  auto p = db_->MappedPage(id, meta_.hwm);
  if (!p) return Fail(p.error());
  if (avail != nullptr) *avail = uint64_t(PageView{*p}.overflow() + 1) * db_->page_size_;
  return PageView{*p};
}

Result<engine::Bucket*> Tx::Bucket(std::string_view name) { return root_->NestedBucket(name); }

Result<engine::Bucket*> Tx::CreateBucket(std::string_view name) {
  return root_->CreateBucket(name);
}

Result<engine::Bucket*> Tx::CreateBucketIfNotExists(std::string_view name) {
  return root_->CreateBucketIfNotExists(name);
}

Error Tx::DeleteBucket(std::string_view name) { return root_->DeleteBucket(name); }

Result<uint8_t*> Tx::Allocate(uint32_t count, uint64_t* id) {
  // Pages of a large commit go out while it is being written, so that it never holds more than
  // a few MiB of them; every buffer handed out before was filled by its caller already. They
  // land in pages that no committed state uses, so a commit that fails later leaves nothing
  // behind, and the sync before the meta write still covers them all.
  constexpr size_t kWriteBehind = 4 << 20;
  if (dirty_bytes_ >= kWriteBehind) {
    if (Error err = WriteDirty()) return Fail(err);
  }
  auto first = db_->Allocate(*this, count);
  if (!first) return Fail(first.error());
  *id = *first;
  std::vector<uint8_t>& buf = dirty_[*id];
  buf.assign(size_t(count) * db_->page_size_, 0);
  dirty_bytes_ += buf.size();
  Store64(buf.data(), *id);
  Store32(buf.data() + 12, count - 1);
  return buf.data();
}

Error Tx::Commit() {
  if (closed_) return ErrTxClosed.Msg("");
  if (!writable_) return ErrTxNotWritable.Msg("");
  const uint64_t hwm_at_start = db_->meta_.hwm;
  auto fail = [this](Error err) {
    End(false);
    return err;
  };

  if (Error err = root_->Rebalance()) return fail(err);
  if (Error err = root_->Spill()) return fail(err);
  meta_.root = root_->root_;

  // The old free list becomes pending; the new one goes into pages of its own.
  auto old = Page(meta_.freelist);
  if (!old) return fail(old.error());
  db_->freelist_.Free(meta_.txid, meta_.freelist, old->overflow() + 1);
  // Free slots at the end of the file leave it: the list no longer names them, and so each
  // later commit writes that much less of it. A rollback gives them back.
  if (Error err = db_->VerifyFreelistOnce(*this)) return fail(err);
  const uint64_t top = db_->freelist_.TrimTop(meta_.hwm);
  for (uint64_t from = top; from < meta_.hwm;) {
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(meta_.hwm - from, 1u << 30));
    allocated_.emplace_back(from, n);
    from += n;
  }
  meta_.hwm = top;
  uint64_t fl_id = 0;
  auto fl =
      Allocate(static_cast<uint32_t>(db_->freelist_.PageFormSize() / db_->page_size_ + 1), &fl_id);
  if (!fl) return fail(fl.error());
  db_->freelist_.WritePage(*fl, fl_id);
  meta_.freelist = fl_id;

  if (meta_.hwm > hwm_at_start) {
    const uint64_t needed = (meta_.hwm + 1) * db_->page_size_;
    if (needed > db_->file_size_) {
      if (!db_->options_.no_grow_sync) {
        if (Error err = db_->file_->Sync()) return fail(ErrFileSync.New("%s", err));
      }
      const uint64_t mapped = db_->mapping_->size();
      constexpr uint64_t kGrowStep = 16u << 20;
      db_->file_size_ = mapped < kGrowStep ? mapped : needed + kGrowStep;
    }
  }

  if (Error err = WritePages()) return fail(err);
  if (Error err = WriteMeta()) {
    db_->meta_write_failed_ = true;
    return fail(err);
  }
  End(true);
  return {};
}

Error Tx::WritePages() {
  if (Error err = WriteDirty()) return err;
  if (Error err = db_->file_->Sync()) return ErrFileSync.New("%s", err);
  return {};
}

Error Tx::WriteDirty() {
  // Pages in ascending id order; runs of adjacent pages go out in one write of up to 1 MiB.
  constexpr size_t kMaxRun = 1 << 20;
  std::vector<uint8_t> run;
  uint64_t run_start = 0;
  auto flush = [&]() -> Error {
    if (run.empty()) return {};
    Error err = db_->file_->WriteAt(run_start * db_->page_size_, run.data(), run.size());
    run.clear();
    return err;
  };
  for (const auto& [id, buf] : dirty_) {
    db_->ForgetLaidOut(id, buf.size() / db_->page_size_);
    if (!run.empty() && (run_start * db_->page_size_ + run.size() != id * db_->page_size_ ||
                         run.size() + buf.size() > kMaxRun)) {
      if (Error err = flush()) return err;
    }
    if (run.empty()) run_start = id;
    run.insert(run.end(), buf.begin(), buf.end());
  }
  if (Error err = flush()) return err;
  dirty_.clear();
  dirty_bytes_ = 0;
  return {};
}

Error Tx::WriteMeta() {
  std::vector<uint8_t> page(db_->page_size_);
  meta_.page_size = db_->page_size_;
  meta_.EncodePage(page.data());
  if (Error err =
          db_->file_->WriteAt((meta_.txid % 2) * db_->page_size_, page.data(), page.size())) {
    return err;
  }
  if (Error err = db_->file_->Sync()) return ErrFileSync.New("%s", err);
  return {};
}

Error Tx::Rollback() {
  if (closed_) return ErrTxClosed.Msg("");
  End(false);
  return {};
}

void Tx::End(bool committed) {
  if (closed_) return;
  closed_ = true;
  if (writable_) {
    db_->EndWriteTx(this, committed);
  } else {
    db_->EndReadTx(this);
  }
  // Everything handed out is invalid now; free the memory early.
  dirty_.clear();
  nodes_.clear();
  arena_.clear();
}

}  // namespace moxel::storage::engine
