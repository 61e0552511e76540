// Fuzz target for the revocation decoder: any input either fails cleanly or decodes to a
// record whose own encoding decodes to the same record.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "extensions/revocation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  moxel::extensions::Revocation rev;
  if (rev.Unmarshal(std::span<const uint8_t>(data, size))) return 0;
  auto enc = rev.Marshal();
  if (!enc) std::abort();
  moxel::extensions::Revocation again;
  if (again.Unmarshal(*enc)) std::abort();
  if (again.Timestamp != rev.Timestamp || again.KeyHash != rev.KeyHash ||
      again.Signature != rev.Signature) {
    std::abort();
  }
  return 0;
}
