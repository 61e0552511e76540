// Buffers for secret bytes.
//
// SecretBytes is a byte vector whose storage is wiped before it is released (also when it grows),
// so that key encodings do not linger in freed memory. Use it for anything that holds private key
// material: PKCS#8 DER, PEM text of a key, raw scalars.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace moxel::crypto {

// Overwrites n bytes at p with zeros in a way the compiler does not remove.
void Wipe(void* p, size_t n);

template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) {}
  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) {
    Wipe(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <typename U>
  bool operator==(const WipingAllocator<U>&) const {
    return true;
  }
};

using SecretBytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;

}  // namespace moxel::crypto
