// The revocation database as the extension handlers see it: one stored revocation per CA.
//
// Implementations are safe to call from several TLS handshake threads at once.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "crypto/certificate.h"
#include "extensions/revocation.h"

namespace moxel::extensions {

class RevocationDB {
 public:
  virtual ~RevocationDB() = default;

  // The revocation stored for the chain's CA (its second certificate), or none.
  virtual Result<std::optional<Revocation>> Get(const Context& ctx,
                                                std::span<const crypto::Certificate> chain) = 0;
  // Verifies the revocation carried by ext against the chain's CA and stores it when it is
  // newer than the stored one; an older or equal one fails with ErrRevocationTimestamp.
  virtual moxel::Error Put(const Context& ctx, std::span<const crypto::Certificate> chain,
                           const crypto::Extension& ext) = 0;
  // Every stored revocation.
  virtual Result<std::vector<Revocation>> List(const Context& ctx) = 0;
  virtual moxel::Error Close() = 0;
};

}  // namespace moxel::extensions
