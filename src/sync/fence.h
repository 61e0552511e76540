// Fence: a one-shot latch.
//
// Wait() blocks until some thread calls Release(); after that every Wait() returns at once and
// Released() is true for good. Usable from its default state; Release() may come from any
// thread, also one that never waited. All members are thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <semaphore>

namespace moxel::sync {

class Fence {
 public:
  Fence() = default;
  Fence(const Fence&) = delete;
  Fence& operator=(const Fence&) = delete;

  // Lets all waiters go; later calls do nothing.
  void Release();
  // Returns once the latch is released.
  void Wait();
  bool Released() const { return status_.load(std::memory_order_acquire) == kReleased; }

 private:
  // States: fresh, being armed (one thread takes the gate), armed (gate held), released.
  static constexpr uint32_t kFresh = 0, kArming = 1, kArmed = 2, kReleased = 3;
  void Arm();
  std::atomic<uint32_t> status_{kFresh};
  // Held while armed. A semaphore, because the thread that releases it need not be the one that
  // took it.
  std::binary_semaphore gate_{1};
};

}  // namespace moxel::sync
