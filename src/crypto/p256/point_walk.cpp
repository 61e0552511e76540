/*
 * Builds the table of multiples of G that all walks share, and centers a walk. Next() reads
 * through table_, so Init() must succeed first.
 */
#include "crypto/p256/point_walk.h"

#include <memory>
#include <mutex>

#include "crypto/p256/openssl_ec.h"

namespace moxel::crypto::p256 {

const PointWalk::Table* PointWalk::table_ = nullptr;

Error PointWalk::Init() {
  static std::once_flag once;
  // Kept because call_once does not run again: later calls return the first outcome.
  static Error init_error;
  std::call_once(once, [] {
    auto mul = GeneratorMultiplier::New();
    if (!mul) {
      init_error = mul.error();
      return;
    }
    // The table holds public multiples of G only; the small scalars are not secrets.
    auto table = std::make_unique<Table>();
    std::array<uint8_t, 32> scalar{};
    std::array<uint8_t, 65> point{};
    for (int i = 0; i <= kHalf; i++) {
      // The last pass, i = 512, makes the step: m = 1025 = 0x0401, so the scalar ends in bytes 4,
      // 1.
      uint32_t m = i < kHalf ? static_cast<uint32_t>(i + 1) : static_cast<uint32_t>(kBatch);
      scalar[30] = static_cast<uint8_t>(m >> 8);
      scalar[31] = static_cast<uint8_t>(m);
      if (Error err = mul->Mul(scalar, point)) {
        init_error = err;
        return;
      }
      (i < kHalf ? table->multiples[i] : table->step) = PointFromBytes(point);
    }
    table_ = table.release();
  });
  return init_error;
}

void PointWalk::Start(const AffinePoint& p) {
  center_ = p;
  center_offset_ = 0;
}

}  // namespace moxel::crypto::p256
