// FaultEnv: the POSIX Env with failures on demand, for the engine's fault tests.
//
// Besides failing single writes and syncs, it can simulate a power cut: from a chosen operation
// on, every write, sync and truncation fails, and ApplyPowerCut then does to the files on disk
// what losing the page cache would: each write made since its file's last sync is kept, lost
// or torn, and a file grown since then may fall back to its synced length.
#pragma once

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "storage/engine/env.h"

namespace moxel::storage::engine::testing {

class FaultEnv : public Env {
 public:
  // The n-th write or sync from now on (1 = the next) fails; 0 never.
  std::atomic<int> fail_write_in{0};
  std::atomic<int> fail_sync_in{0};
  // The next write into one of the two meta pages (4096-byte pages) fails.
  std::atomic<bool> fail_meta_write{false};
  // Writes that fail write only their first half, like a write torn by a crash.
  std::atomic<bool> tear_failed_write{false};
  std::atomic<int> writes{0};
  std::atomic<int> syncs{0};
  // The power goes at the n-th write or sync from now on (1 = the next): that operation and
  // every file operation after it fail. 0 never.
  std::atomic<int> power_cut_in{0};

  // One file operation, in the order they happened (kept while record is set).
  struct Event {
    char op;  // 'W' write, 'S' sync, 'T' truncate
    uint64_t offset = 0;
    uint64_t size = 0;
  };
  std::atomic<bool> record{false};

  std::vector<Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  void ClearEvents() {
    std::lock_guard lock(mu_);
    events_.clear();
  }
  bool PowerIsCut() const { return cut_; }

  // After a power cut, with every file closed: undoes, tears or keeps each write that no sync
  // covered (latest first), and may shorten each file to its length at its last sync.
  void ApplyPowerCut(uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::lock_guard lock(mu_);
    for (auto& [path, log] : files_) {
      auto f = Env::Default()->OpenFile(path, false, 0600);
      if (!f) continue;
      for (auto w = log.unsynced.rbegin(); w != log.unsynced.rend(); ++w) {
        // Whole sectors of a torn write reach the disk, from its start.
        uint64_t kept = 0;
        switch (rng() % 3) {
          case 0:
            kept = w->size;
            break;
          case 1:
            kept = 0;
            break;
          default:
            kept = std::min<uint64_t>(w->size, (rng() % (w->size / 512 + 1)) * 512);
        }
        if (kept == w->size) continue;
        std::vector<uint8_t> back(w->size - kept, 0);
        for (uint64_t i = kept; i < w->old.size(); i++) back[i - kept] = w->old[i];
        (void)(*f)->WriteAt(w->offset + kept, back.data(), back.size());
      }
      auto size = (*f)->Size();
      if (size && *size > log.synced_size && rng() % 2 == 0) (void)(*f)->Truncate(log.synced_size);
      (void)(*f)->Close();
      log.unsynced.clear();
    }
  }

  Result<std::unique_ptr<File>> OpenFile(const std::string& path, bool read_only,
                                         uint32_t perm) override {
    auto f = Env::Default()->OpenFile(path, read_only, perm);
    if (!f) return f;
    {
      std::lock_guard lock(mu_);
      if (!files_.contains(path)) {
        auto size = (*f)->Size();
        files_[path].synced_size = size ? *size : 0;
      }
    }
    return std::unique_ptr<File>(new FaultFile(this, path, std::move(*f)));
  }
  Result<std::unique_ptr<FileLock>> TryLock(const std::string& path, bool shared,
                                            uint32_t perm) override {
    return Env::Default()->TryLock(path, shared, perm);
  }
  Error CreateFileIfMissing(const std::string& path, std::span<const uint8_t> content,
                            uint32_t perm) override {
    return Env::Default()->CreateFileIfMissing(path, content, perm);
  }
  // The temporary file's writes are a file's like any other, lost or torn by a power cut.
  Result<std::pair<std::string, std::unique_ptr<File>>> CreateTemp(const std::string& path,
                                                                   uint32_t perm) override {
    if (cut_) return Fail(Error::Msg("injected power cut"));
    auto t = Env::Default()->CreateTemp(path, perm);
    if (!t) return t;
    {
      std::lock_guard lock(mu_);
      files_[t->first].synced_size = 0;
    }
    t->second.reset(new FaultFile(this, t->first, std::move(t->second)));
    return t;
  }
  // A rename the power cut stopped did not happen; one that did is durable, its file's
  // writes with it, which the file's sync before it already made so.
  Error Rename(const std::string& from, const std::string& to) override {
    if (Off()) return Error::Msg("injected power cut");
    if (Error err = Env::Default()->Rename(from, to)) return err;
    std::lock_guard lock(mu_);
    auto it = files_.find(from);
    if (it != files_.end()) {
      files_[to] = std::move(it->second);
      files_.erase(from);
    }
    return {};
  }
  void RemoveStaleTemps(const std::string& path) override {
    Env::Default()->RemoveStaleTemps(path);
  }
  Error RemoveFile(const std::string& path) override {
    // A file whose writes count is not removed once the power is gone; the lock file, which
    // holds no data, still is, as the next opener would simply lock it again.
    if (cut_) {
      std::lock_guard lock(mu_);
      if (files_.contains(path)) return Error::Msg("injected power cut");
    }
    return Env::Default()->RemoveFile(path);
  }
  Result<std::unique_ptr<Mapping>> Map(File& file, size_t size) override {
    return Env::Default()->Map(*static_cast<FaultFile&>(file).inner, size);
  }
  uint32_t PageSize() override { return Env::Default()->PageSize(); }
  void SleepFor(Duration d) override { Env::Default()->SleepFor(d); }

 private:
  struct Unsynced {
    uint64_t offset;
    uint64_t size;
    std::vector<uint8_t> old;  // the bytes it replaced (shorter where it wrote past the end)
  };
  struct FileLog {
    uint64_t synced_size = 0;
    std::vector<Unsynced> unsynced;
  };

  static bool Due(std::atomic<int>& counter) {
    int v = counter.load();
    while (v > 0 && !counter.compare_exchange_weak(v, v - 1)) {
    }
    return v == 1;
  }
  // Whether the power is off for this operation (cutting it when its turn has come).
  bool Off() {
    if (cut_) return true;
    if (Due(power_cut_in)) cut_ = true;
    return cut_;
  }
  void Note(Event e) {
    if (!record) return;
    std::lock_guard lock(mu_);
    events_.push_back(e);
  }

  class FaultFile : public File {
   public:
    FaultFile(FaultEnv* env, std::string path, std::unique_ptr<File> f)
        : env_(env), path_(std::move(path)), inner(std::move(f)) {}
    Result<size_t> ReadAt(uint64_t off, void* buf, size_t n) override {
      return inner->ReadAt(off, buf, n);
    }
    Error WriteAt(uint64_t off, const void* buf, size_t n) override {
      env_->writes++;
      if (env_->Off()) return Error::Msg("injected power cut");
      if (Due(env_->fail_write_in) || (off < 8192 && env_->fail_meta_write.exchange(false))) {
        if (env_->tear_failed_write) (void)inner->WriteAt(off, buf, n / 2);
        return Error::Msg("injected write failure");
      }
      Unsynced w{off, n, std::vector<uint8_t>(n)};
      auto got = inner->ReadAt(off, w.old.data(), n);
      w.old.resize(got ? *got : 0);
      Error err = inner->WriteAt(off, buf, n);
      {
        std::lock_guard lock(env_->mu_);
        env_->files_[path_].unsynced.push_back(std::move(w));
      }
      env_->Note({'W', off, n});
      return err;
    }
    Error Sync() override {
      env_->syncs++;
      if (env_->Off()) return Error::Msg("injected power cut");
      if (Due(env_->fail_sync_in)) return Error::Msg("injected sync failure");
      Error err = inner->Sync();
      if (!err) {
        auto size = inner->Size();
        std::lock_guard lock(env_->mu_);
        FileLog& log = env_->files_[path_];
        log.unsynced.clear();
        if (size) log.synced_size = *size;
      }
      env_->Note({'S'});
      return err;
    }
    Result<uint64_t> Size() override { return inner->Size(); }
    Error Truncate(uint64_t size) override {
      if (env_->cut_) return Error::Msg("injected power cut");
      env_->Note({'T', 0, size});
      return inner->Truncate(size);
    }
    Error Close() override { return inner->Close(); }
    Result<bool> TryLock(bool shared) override { return inner->TryLock(shared); }

    FaultEnv* env_;
    std::string path_;
    std::unique_ptr<File> inner;
  };

  std::atomic<bool> cut_{false};
  std::mutex mu_;
  std::map<std::string, FileLog> files_;
  std::vector<Event> events_;
};

}  // namespace moxel::storage::engine::testing
