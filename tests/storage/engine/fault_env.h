// FaultEnv: the POSIX Env with failures on demand, for the engine's fault tests.
#pragma once

#include <atomic>
#include <memory>
#include <string>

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

  Result<std::unique_ptr<File>> OpenFile(const std::string& path, bool read_only,
                                         uint32_t perm) override {
    auto f = Env::Default()->OpenFile(path, read_only, perm);
    if (!f) return f;
    return std::unique_ptr<File>(new FaultFile(this, std::move(*f)));
  }
  Result<std::unique_ptr<FileLock>> TryLock(const std::string& path, bool shared,
                                            uint32_t perm) override {
    return Env::Default()->TryLock(path, shared, perm);
  }
  Error CreateFileIfMissing(const std::string& path, std::span<const uint8_t> content,
                            uint32_t perm) override {
    return Env::Default()->CreateFileIfMissing(path, content, perm);
  }
  Error RemoveFile(const std::string& path) override { return Env::Default()->RemoveFile(path); }
  Result<std::unique_ptr<Mapping>> Map(File& file, size_t size) override {
    return Env::Default()->Map(*static_cast<FaultFile&>(file).inner, size);
  }
  uint32_t PageSize() override { return Env::Default()->PageSize(); }
  void SleepFor(Duration d) override { Env::Default()->SleepFor(d); }

 private:
  static bool Due(std::atomic<int>& counter) {
    int v = counter.load();
    while (v > 0 && !counter.compare_exchange_weak(v, v - 1)) {
    }
    return v == 1;
  }

  class FaultFile : public File {
   public:
    FaultFile(FaultEnv* env, std::unique_ptr<File> f) : env_(env), inner(std::move(f)) {}
    Result<size_t> ReadAt(uint64_t off, void* buf, size_t n) override {
      return inner->ReadAt(off, buf, n);
    }
    Error WriteAt(uint64_t off, const void* buf, size_t n) override {
      env_->writes++;
      if (Due(env_->fail_write_in) || (off < 8192 && env_->fail_meta_write.exchange(false))) {
        if (env_->tear_failed_write) (void)inner->WriteAt(off, buf, n / 2);
        return Error::Msg("injected write failure");
      }
      return inner->WriteAt(off, buf, n);
    }
    Error Sync() override {
      env_->syncs++;
      if (Due(env_->fail_sync_in)) return Error::Msg("injected sync failure");
      return inner->Sync();
    }
    Result<uint64_t> Size() override { return inner->Size(); }
    Error Truncate(uint64_t size) override { return inner->Truncate(size); }
    Error Close() override { return inner->Close(); }
    Result<bool> TryLock(bool shared) override { return inner->TryLock(shared); }

    FaultEnv* env_;
    std::unique_ptr<File> inner;
  };
};

}  // namespace moxel::storage::engine::testing
