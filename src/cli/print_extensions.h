// The extension report of the `extensions` commands.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/writer.h"
#include "crypto/certificate.h"

namespace moxel::cli {

// Writes "Cert hash: <JSON Base64 of the SHA-256 of raw>", "Extensions:", then one
// "\t<identifier>: <value>" entry per extension in order: a revocation decoded and written as
// indented JSON, any other value as the JSON string of its Base64. A revocation that does not
// decode ends the report with its error.
Error printExtensions(Writer& out, std::span<const uint8_t> raw,
                      const std::vector<crypto::Extension>& exts);

// The same report as one JSON object for scripts:
//   {"cert_hash": hex, "extensions": [{"id": identifier, "critical": bool, "value": hex,
//                                       "revocation": {"timestamp": RFC 3339, "key_hash": hex,
//                                                      "signature": hex}}, ...]}
// where "revocation" appears on a revocation extension only. A revocation that does not decode
// fails before anything is written.
Error printExtensionsJSON(Writer& out, std::span<const uint8_t> raw,
                          const std::vector<crypto::Extension>& exts);

// printExtensionsJSON under --output json, printExtensions otherwise.
Error printExtensionsAs(Writer& out, std::span<const uint8_t> raw,
                        const std::vector<crypto::Extension>& exts);

}  // namespace moxel::cli
