#include "sync/fence.h"

#include <thread>

namespace moxel::sync {

void Fence::Arm() {
  for (;;) {
    uint32_t s = status_.load(std::memory_order_acquire);
    if (s != kFresh && s != kArming) return;
    uint32_t expected = kFresh;
    if (status_.compare_exchange_strong(expected, kArming, std::memory_order_acq_rel)) {
      gate_.acquire();
      status_.store(kArmed, std::memory_order_release);
      return;
    }
    std::this_thread::yield();
  }
}

void Fence::Release() {
  Arm();
  uint32_t expected = kArmed;
  if (status_.compare_exchange_strong(expected, kReleased, std::memory_order_acq_rel)) {
    gate_.release();
  }
}

void Fence::Wait() {
  if (Released()) return;
  Arm();
  // Pass the gate on: each waiter takes it once it is free and gives it back at once.
  gate_.acquire();
  gate_.release();
}

}  // namespace moxel::sync
