// TarWriter: a POSIX ustar archive assembled in memory.
//
// Each member is a regular file: WriteHeader(name, mode, size) and then exactly `size` bytes of
// Write. Headers carry the name, mode and size; every other field keeps its zero value (owner
// and group 0, modification time 0, no user or group names). Close() ends the archive with two
// zero blocks; Bytes() is then the whole archive, ready for one write. The archive may hold
// private keys, so its buffer is wiped when released. Not thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "crypto/secret.h"

namespace moxel::cli {

inline constexpr ErrorClass ErrTar{"archive/tar"};

class TarWriter {
 public:
  // Fails when the member before is short, the name does not fit a ustar header (100 bytes),
  // the mode has bits beyond 07777, or the archive is closed.
  Error WriteHeader(std::string_view name, uint32_t mode, uint64_t size);
  // Fails when data goes past the size of the current member.
  Error Write(std::span<const uint8_t> data);
  Error Write(std::string_view text) {
    return Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
  // Pads the last member and writes the end-of-archive blocks; fails when that member is short.
  Error Close();

  const crypto::SecretBytes& Bytes() const { return out_; }

 private:
  Error FinishMember();
  crypto::SecretBytes out_;
  uint64_t remaining_ = 0;  // bytes still owed to the current member
  uint64_t written_ = 0;    // bytes of the current member so far
  bool closed_ = false;
};

}  // namespace moxel::cli
