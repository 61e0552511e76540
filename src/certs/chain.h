// Writing certificate chains as PEM.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/writer.h"
#include "crypto/certificate.h"

namespace moxel::certs {

// Writes each certificate as one "CERTIFICATE" block, in order. An empty chain fails with
// "expected at least one certificate for writing"; the first write error ends it unchanged.
Error WriteChain(Writer& w, std::span<const crypto::Certificate> chain);
// What WriteChain writes, in memory.
Result<std::vector<uint8_t>> ChainBytes(std::span<const crypto::Certificate> chain);

}  // namespace moxel::certs
