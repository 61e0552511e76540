// SHA-256 digests.
//
// One-shot SHA-256 and double SHA-256 over byte strings. Each thread keeps its own digest
// context, so the functions allocate nothing after a thread's first call and are safe to call
// from any number of threads.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace moxel::crypto {

using Digest = std::array<uint8_t, 32>;

Digest Sha256(std::span<const uint8_t> data);
// SHA-256 of the SHA-256 of data.
Digest DoubleSha256(std::span<const uint8_t> data);

}  // namespace moxel::crypto
