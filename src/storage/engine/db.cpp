#include "storage/engine/db.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <mutex>

#include "log/logger.h"
#include "storage/engine/internal/db_state.h"
#include "storage/engine/internal/page.h"
#include "storage/engine/internal/tx_state.h"
#include "storage/engine/internal/walk.h"
#include "storage/engine/tx.h"

namespace moxel::storage::engine {
namespace {

constexpr auto kLockRetry = std::chrono::milliseconds(50);
constexpr uint64_t kGiB = 1ull << 30;
constexpr uint64_t kFirstMapSize = 1ull << 15;

bool SanePageSize(uint32_t ps) { return ps >= 512 && ps <= (1u << 16) && (ps & (ps - 1)) == 0; }

// The size to map for a wanted size: doubling from 32 KiB up to 1 GiB, then whole GiBs.
Result<uint64_t> MmapSize(uint64_t wanted, uint32_t page_size) {
  for (int i = std::countr_zero(kFirstMapSize); i <= 30; i++) {
    if (wanted <= (1ull << i)) return 1ull << i;
  }
  if (wanted > kMaxMapSize) return Fail(ErrMmapTooLarge.Msg(""));
  uint64_t sz = (wanted + kGiB - 1) / kGiB * kGiB;
  sz = (sz + page_size - 1) / page_size * page_size;
  return std::min(sz, kMaxMapSize);
}

}  // namespace

DB::DB(std::string path, const Options& options)
    : state_(std::make_unique<State>(*this, std::move(path),
                                     options.env != nullptr ? options.env : Env::Default())),
      options_(options),
      meta_(state_->meta),
      freelist_(state_->freelist) {}

DB::~DB() {
  Close();
  std::unique_lock lock(state_->batch_mu);
  state_->batch_cv.wait(lock, [this] { return state_->batch_threads == 0; });
}

Result<std::unique_ptr<DB>> DB::Open(const std::string& path, const Options& options) {
  std::unique_ptr<DB> db(new DB(path, options));
  if (Error err = db->state_->Open()) {
    db->state_->Release();
    return Fail(err);
  }
  return db;
}

const std::string& DB::Path() const { return state_->path; }

uint64_t DB::DataSize() const { return state_->data_size; }

const uint8_t* DB::MappedMeta(int slot) const {
  return mapping_->data() + size_t(slot) * page_size_;
}

Error DB::State::AcquireLock() {
  // Two locks: the companion lock file, which other tools know, and the data file itself, which
  // a second opener meets however it names the file (a symlink, a hard link, or after the lock
  // file was deleted under a running writer).
  const auto start = std::chrono::steady_clock::now();
  while (true) {
    if (lock == nullptr) {
      auto taken = env->TryLock(lock_path, db.options_.read_only, db.options_.perm);
      if (!taken) return taken.error();
      lock = std::move(*taken);
    }
    if (lock != nullptr) {
      auto held = db.file_->TryLock(db.options_.read_only);
      if (!held) return held.error();
      if (*held) return {};
    }
    if (db.options_.timeout > Duration::zero() &&
        std::chrono::steady_clock::now() - start > db.options_.timeout) {
      return ErrTimeout.Msg("");
    }
    env->SleepFor(kLockRetry);
  }
}

Error DB::State::Open() {
  if (Error err = OpenLocked()) return err;
  auto size = db.file_->Size();
  if (!size) return ErrMmapStat.New("%s", size.error());
  // What a creation killed before its rename left behind, now that no other opener can be
  // making one.
  if (!db.options_.read_only) env->RemoveStaleTemps(path);
  if (*size == 0) {
    if (Error err = SetUpEmptyFile()) return err;
    size = db.file_->Size();
    if (!size) return ErrMmapStat.New("%s", size.error());
  }
  if (Error err = ReadPageSize()) return err;
  if (Error err = ChooseMeta(*size)) return err;
  if (Error err = Remap(db.options_.initial_mmap_size)) return err;
  if (Error err = LoadFreelist()) return err;
  open = true;
  return {};
}

Error DB::State::OpenLocked() {
  if (!db.options_.read_only) {
    // A new file appears whole, with its first pages synchronised, or not at all: a file left
    // half-written by a full disk would be refused as damaged by every later opener.
    auto first = InitialPages();
    if (!first) return first.error();
    if (Error err = env->CreateFileIfMissing(path, *first, db.options_.perm)) return err;
  }
  auto file = env->OpenFile(path, db.options_.read_only, db.options_.perm);
  if (!file) return file.error();
  db.file_ = std::move(*file);
  return AcquireLock();
}

Error DB::State::SetUpEmptyFile() {
  // An empty file found in place (made by hand, or left by an older version) is set up as a
  // new one is: written whole beside it and renamed over it. Written in place, a power cut
  // could leave it neither empty nor a store, refused by every later opener.
  if (db.options_.read_only) return ErrFileSizeTooSmall.Msg("");
  auto first = InitialPages();
  if (!first) return first.error();
  auto temp = env->CreateTemp(path, db.options_.perm);
  if (!temp) return temp.error();
  auto& [name, f] = *temp;
  Error err = f->WriteAt(0, first->data(), first->size());
  if (!err) {
    if (Error sync = f->Sync()) err = ErrFileSync.New("%s", sync);
  }
  if (!err) err = env->Rename(name, path);
  if (err) {
    (void)env->RemoveFile(name);
    return err;
  }
  (void)f->Close();
  // The path names the new file now: hold that one, and lock it, as the empty one was.
  (void)db.file_->Close();
  auto opened = env->OpenFile(path, false, db.options_.perm);
  if (!opened) return opened.error();
  db.file_ = std::move(*opened);
  return AcquireLock();
}

Error DB::State::ReadPageSize() {
  db.page_size_ = env->PageSize();
  uint8_t buf[4096];
  auto n = db.file_->ReadAt(0, buf, sizeof buf);
  if (!n) return n.error();
  if (*n == sizeof buf) {
    Meta m = Meta::Decode(buf);
    if (m.Validate().ok() && SanePageSize(m.page_size)) db.page_size_ = m.page_size;
  }
  return {};
}

Error DB::State::ChooseMeta(uint64_t file_size) {
  // The meta pages are read and checked before the file is mapped: mapping a writable file
  // extends it, and a file that is not a store must be refused as it stands, not padded first.
  std::vector<uint8_t> metas(size_t(db.page_size_) * 2);
  auto got = db.file_->ReadAt(0, metas.data(), metas.size());
  if (!got) return got.error();
  if (*got < metas.size()) return ErrFileSizeTooSmall.Msg("");
  Meta m0 = Meta::Decode(metas.data());
  Meta m1 = Meta::Decode(metas.data() + db.page_size_);
  auto check = [this](const Meta& m, uint64_t slot) {
    Error err = m.Validate();
    if (!err && m.page_size != db.page_size_) err = ErrInvalid.Msg("");
    if (!err) err = m.CheckBounds(slot);
    return err;
  };
  Error e0 = check(m0, 0), e1 = check(m1, 1);
  if (e0 && e1) return e0;
  if (m1.txid > m0.txid) {
    meta = e1 ? m0 : m1;
  } else {
    meta = e0 ? m1 : m0;
  }
  // Every page below the high-water mark was written, so the file holds them all; a larger
  // mark is damage (a truncated file), and would make the next allocation grow the file without
  // bound. It is refused before mapping, which pads a writable file to the mapped size.
  if (meta.hwm > file_size / db.page_size_) {
    return ErrCorrupt.New("high-water mark %d lies past the end of the file (%d pages)", meta.hwm,
                          file_size / db.page_size_);
  }
  return {};
}

Error DB::State::LoadFreelist() {
  auto fl = db.MappedPage(meta.freelist, meta.hwm);
  if (!fl) return fl.error();
  const uint64_t avail = uint64_t(PageView{*fl}.overflow() + 1) * db.page_size_;
  auto ids = ReadFreelistPage(*fl, avail);
  if (!ids) return ids.error();
  for (uint64_t id : *ids) {
    if (id < 2 || id >= meta.hwm) {
      return ErrCorrupt.New("free list names page %d outside the file (high-water mark %d)", id,
                            meta.hwm);
    }
  }
  freelist.Load(std::move(*ids));
  return {};
}

Result<std::vector<uint8_t>> DB::State::InitialPages() const {
  const uint32_t ps = db.options_.page_size != 0 ? db.options_.page_size : env->PageSize();
  if (!SanePageSize(ps)) return Fail(ErrInvalid.New("page size %d", ps));
  // Zero up to the first mapping's size, the length a new file has once open anyway: so that a
  // page size below 4096 is read back from the meta page, which needs 4096 bytes to be trusted.
  std::vector<uint8_t> buf(std::max<size_t>(size_t(ps) * 4, kFirstMapSize), 0);
  for (uint64_t i = 0; i < 2; i++) {
    Meta m;
    m.magic = kMagic;
    m.version = kVersion;
    m.page_size = ps;
    m.root = 3;
    m.freelist = 2;
    m.hwm = 4;
    m.txid = i;
    m.EncodePage(buf.data() + i * ps);
  }
  uint8_t* fl = buf.data() + 2 * ps;
  Store64(fl, 2);
  Store16(fl + 8, kFreelistPage);
  uint8_t* leaf = buf.data() + 3 * ps;
  Store64(leaf, 3);
  Store16(leaf + 8, kLeafPage);
  return buf;
}

Error DB::State::Remap(uint64_t min_size) {
  auto size = db.file_->Size();
  if (!size) return ErrMmapStat.New("%s", size.error());
  if (*size < uint64_t(db.page_size_) * 2) return ErrFileSizeTooSmall.Msg("");
  auto map_size = MmapSize(std::max(*size, min_size), db.page_size_);
  if (!map_size) return map_size.error();
  // The file grows to the mapped size when room is asked for beyond it, not at opening: a
  // store that is only read, or whose writes are refused, keeps the length it had.
  uint64_t file_size = *size;
  if (!db.options_.read_only && min_size > *size && *size < *map_size) {
    if (Error err = db.file_->Truncate(*map_size)) return ErrTruncate.New("%s", err);
    file_size = *map_size;
  }
  // No reader may hold pointers into the old mapping while it goes.
  std::unique_lock mmap_lock(mmap_mu);
  mmap_cv.wait(mmap_lock, [this] { return open_reads == 0; });
  auto mapping = env->Map(*db.file_, *map_size);
  if (!mapping) return ErrMmapAllocate.New("%s", mapping.error());
  db.mapping_ = std::move(*mapping);
  data_size = std::min<uint64_t>(file_size, *map_size);
  // The file's bytes stay what they were, so the pages checked so far stay checked.
  const uint64_t slots = data_size / db.page_size_;
  if (slots > db.laid_out_slots_) {
    const uint64_t words = (slots + 63) / 64;
    std::unique_ptr<std::atomic<uint64_t>[]> bits(new std::atomic<uint64_t>[words]);
    for (uint64_t i = 0; i < words; i++) {
      bits[i].store(i < (db.laid_out_slots_ + 63) / 64 ? db.laid_out_[i].load() : 0);
    }
    db.laid_out_ = std::move(bits);
    db.laid_out_slots_ = slots;
  }
  return {};
}

Result<const uint8_t*> DB::MappedPage(uint64_t id, uint64_t hwm) const {
  if (id < 2 || id >= hwm) {
    return Fail(ErrCorrupt.New("page %d is not a data page below the high-water mark %d", id, hwm));
  }
  if ((id + 1) * page_size_ > state_->data_size) {
    return Fail(ErrCorrupt.New("page %d lies past the end of the file", id));
  }
  const uint8_t* p = mapping_->data() + id * page_size_;
  PageView v{p};
  if (v.id() != id) return Fail(ErrCorrupt.New("page %d: header names page %d", id, v.id()));
  uint64_t end = id + uint64_t(v.overflow()) + 1;
  if (end > hwm || end * page_size_ > state_->data_size) {
    return Fail(ErrCorrupt.New("page %d: %d overflow pages run past the file", id, v.overflow()));
  }
  return p;
}

Error DB::VerifyFreelistOnce(Tx& tx) {
  if (!state_->freelist_verified) {
    if (Error err = VerifyFreelist(tx)) return err;
    state_->freelist_verified = true;
  }
  return {};
}

Result<uint64_t> DB::Allocate(Tx& tx, uint32_t count) {
  if (Error err = VerifyFreelistOnce(tx)) return Fail(err);
  uint64_t id = freelist_.Allocate(count);
  if (id != 0) {
    tx.state_->allocated.emplace_back(id, count);
    freelist_.Born(tx.state_->meta.txid, id, count);
    return id;
  }
  id = tx.state_->meta.hwm;
  freelist_.Born(tx.state_->meta.txid, id, count);
  const uint64_t needed = (id + count + 1) * page_size_;
  if (needed >= mapping_->size() || needed > state_->data_size) {
    if (!tx.state_->grew_file) {
      // Noted before the file grows, so that a rollback gives the room back.
      auto size = file_->Size();
      if (!size) return Fail(ErrMmapStat.New("%s", size.error()));
      tx.state_->size_before_growth = *size;
      tx.state_->file_size_before_growth = file_size_;
      tx.state_->grew_file = true;
    }
    if (Error err = state_->Remap(needed)) return Fail(err);
  }
  tx.state_->meta.hwm += count;
  return id;
}

Result<std::unique_ptr<Tx>> DB::Begin(bool writable) {
  State& s = *state_;
  // A transaction refused below never began: it is marked closed, so that destroying it does
  // not end it, which would release the writer lock or the reader count it never took.
  std::unique_ptr<Tx> tx(new Tx(this, writable));
  if (writable) {
    if (options_.read_only) {
      tx->state_->closed = true;
      return Fail(ErrDatabaseReadOnly.Msg(""));
    }
    s.writer.lock();
    std::lock_guard meta_lock(s.meta_mu);
    if (!s.open) {
      tx->state_->closed = true;
      s.writer.unlock();
      return Fail(ErrDatabaseNotOpen.Msg(""));
    }
    if (meta_write_failed_) {
      tx->state_->closed = true;
      s.writer.unlock();
      return Fail(ErrNeedsReopen.Msg("an earlier commit failed while writing its meta page"));
    }
    if (meta_.txid == std::numeric_limits<uint64_t>::max()) {
      // The next id would wrap to 0, and the older meta page would then be believed.
      tx->state_->closed = true;
      s.writer.unlock();
      return Fail(ErrCorrupt.New("transaction id %d is at its maximum", meta_.txid));
    }
    tx->state_->meta = meta_;
    tx->state_->meta.txid++;
    s.writing = true;
    freelist_.Release(s.readers);
  } else {
    {
      std::lock_guard lock(s.mmap_mu);
      s.open_reads++;
    }
    std::lock_guard meta_lock(s.meta_mu);
    if (!s.open) {
      tx->state_->closed = true;
      std::lock_guard lock(s.mmap_mu);
      s.open_reads--;
      s.mmap_cv.notify_all();
      return Fail(ErrDatabaseNotOpen.Msg(""));
    }
    tx->state_->meta = meta_;
    s.readers.insert(meta_.txid);
  }
  tx->state_->root.reset(new Bucket(tx.get()));
  tx->state_->root->root_ = tx->state_->meta.root;
  tx->state_->root->sequence_ = tx->state_->meta.sequence;
  return tx;
}

void DB::EndReadTx(Tx* tx) {
  State& s = *state_;
  {
    std::lock_guard meta_lock(s.meta_mu);
    auto it = s.readers.find(tx->state_->meta.txid);
    if (it != s.readers.end()) s.readers.erase(it);
  }
  std::lock_guard lock(s.mmap_mu);
  s.open_reads--;
  s.mmap_cv.notify_all();
}

void DB::EndWriteTx(Tx* tx, bool committed) {
  if (committed) {
    std::lock_guard meta_lock(state_->meta_mu);
    meta_ = tx->state_->meta;
  } else {
    freelist_.Rollback(tx->state_->meta.txid, tx->state_->allocated);
    if (tx->state_->grew_file && !meta_write_failed_) {
      // A refused write leaves the file as long as it found it. Nothing that the committed
      // state reaches lies past that length; a failure here only leaves zeros at the end. Not
      // once the meta page went out: the file may hold the new state, whose pages lie there.
      if (!file_->Truncate(tx->state_->size_before_growth) && !state_->Remap(0)) {
        file_size_ = tx->state_->file_size_before_growth;
      }
    }
  }
  if (!tx->state_->keep_writer) ReleaseWriter();
}

void DB::ReleaseWriter() {
  state_->writing = false;
  state_->writer.unlock();
  // A batch waiting for the writer to be idle fires now.
  { std::lock_guard lock(state_->batch_mu); }
  state_->batch_cv.notify_all();
}

bool DB::WantsCompaction(uint64_t hwm) const {
  // Worth it once the list names more than a quarter of the used pages and more than a few
  // pages' worth of ids: every commit writes the whole list.
  const size_t free = freelist_.Count();
  const uint64_t used = hwm - 2;
  if (free * 4 <= used || free <= 4 * uint64_t(page_size_) / 8) return false;
  if (free >= state_->compact_retry_at) return true;
  if (!state_->compact_held_by_readers) return false;
  std::lock_guard meta_lock(state_->meta_mu);
  return state_->readers.empty();
}

void DB::CompactHoldingWriter() {
  State& s = *state_;
  const size_t free_before = freelist_.Count();
  const uint64_t used = meta_.hwm - 2;
  bool readers = false;
  auto retry_later = [&] {
    s.compact_retry_at = free_before + used / 8 + 1;
    s.compact_held_by_readers = readers;
  };
  std::unique_ptr<Tx> tx(new Tx(this, true));
  {
    std::lock_guard meta_lock(s.meta_mu);
    if (!s.open || meta_write_failed_ || meta_.txid == std::numeric_limits<uint64_t>::max()) {
      tx->state_->closed = true;
      ReleaseWriter();
      return;
    }
    tx->state_->meta = meta_;
    tx->state_->meta.txid++;
    freelist_.Release(s.readers);
    readers = !s.readers.empty();
  }
  tx->state_->compacting = true;
  tx->state_->root.reset(new Bucket(tx.get()));
  tx->state_->root->root_ = tx->state_->meta.root;
  tx->state_->root->sequence_ = tx->state_->meta.sequence;
  auto moved = tx->Compact();
  if (!moved || !*moved) {
    if (!moved) {
      log::L().Warn("store compaction failed",
                    {log::F("path", s.path), log::F("error", moved.error())});
    }
    retry_later();
    (void)tx->Rollback();
    return;
  }
  if (Error err = tx->Commit()) {
    log::L().Warn("store compaction failed", {log::F("path", s.path), log::F("error", err)});
    retry_later();
    return;
  }
  s.compact_retry_at = 0;
  s.compact_held_by_readers = false;
}

Error DB::Update(const std::function<Error(Tx&)>& fn) {
  auto tx = Begin(true);
  if (!tx) return tx.error();
  if (Error err = fn(**tx)) {
    (*tx)->Rollback();
    return err;
  }
  return (*tx)->Commit();
}

Error DB::View(const std::function<Error(Tx&)>& fn) {
  auto tx = Begin(false);
  if (!tx) return tx.error();
  Error err = fn(**tx);
  (*tx)->Rollback();
  return err;
}

Error DB::Close() {
  State& s = *state_;
  std::lock_guard writer(s.writer);
  {
    std::lock_guard meta_lock(s.meta_mu);
    if (!s.open) return {};
    s.open = false;
  }
  {
    // Read transactions end before the mapping goes.
    std::unique_lock lock(s.mmap_mu);
    s.mmap_cv.wait(lock, [&s] { return s.open_reads == 0; });
  }
  return s.Release();
}

Error DB::State::Release() {
  db.mapping_.reset();
  if (lock != nullptr) {
    // Only the last holder removes the lock file. Failing to remove it harms nobody, since a
    // left-over lock file is simply locked again by the next opener, so it is only logged.
    if (lock->TryExclusive()) {
      if (Error err = env->RemoveFile(lock_path)) {
        log::L().Warn("failed to remove the lock file",
                      {log::F("path", lock_path), log::F("error", err)});
      }
    }
    lock.reset();
  }
  if (db.file_ != nullptr) {
    Error err = db.file_->Close();
    db.file_.reset();
    if (err) return ErrFileClose.New("%s", err);
  }
  return {};
}

}  // namespace moxel::storage::engine
