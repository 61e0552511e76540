#include "cli/print_extensions.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>
#include <string>

#include "crypto/hash.h"
#include "extensions/extension.h"
#include "extensions/revocation.h"
#include "process/output.h"

namespace moxel::cli {
namespace {

std::string Base64(std::span<const uint8_t> data) {
  // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // appends: a 32-byte hash needs 4 * 11 + 1 = 45, and the resize to n drops the NUL.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// A byte string as JSON: the Base64 text as a JSON string.
std::string JSONBytes(std::span<const uint8_t> data) { return nlohmann::json(Base64(data)).dump(); }

}  // namespace

Error printExtensions(Writer& out, std::span<const uint8_t> raw,
                      const std::vector<crypto::Extension>& exts) {
  crypto::Digest hash = crypto::Sha256(raw);
  if (Error err = out.Write(Format("Cert hash: %s\n", JSONBytes(hash)))) return err;
  if (Error err = out.Write("Extensions:\n")) return err;
  for (const crypto::Extension& ext : exts) {
    std::string value;
    if (ext.id == extensions::RevocationExtID) {
      extensions::Revocation rev;
      if (Error err = rev.Unmarshal(ext.value)) return err;
      // Keeps insertion order; plain nlohmann::json would sort the keys and put KeyHash first.
      nlohmann::ordered_json j;
      j["Timestamp"] = rev.Timestamp;
      j["KeyHash"] = Base64(rev.KeyHash);
      j["Signature"] = Base64(rev.Signature);
      value = j.dump(2);
    } else {
      value = JSONBytes(ext.value);
    }
    if (Error err = out.Write(Format("\t%s: %s\n", ext.id, value))) return err;
  }
  return Error();
}

Error printExtensionsJSON(Writer& out, std::span<const uint8_t> raw,
                          const std::vector<crypto::Extension>& exts) {
  nlohmann::ordered_json j;
  j["cert_hash"] = process::Hex(crypto::Sha256(raw));
  j["extensions"] = nlohmann::ordered_json::array();
  for (const crypto::Extension& ext : exts) {
    nlohmann::ordered_json e;
    e["id"] = ext.id;
    e["critical"] = ext.critical;
    e["value"] = process::Hex(ext.value);
    if (ext.id == extensions::RevocationExtID) {
      extensions::Revocation rev;
      if (Error err = rev.Unmarshal(ext.value)) return err;
      e["revocation"] = {{"timestamp", process::RFC3339(rev.Timestamp)},
                         {"key_hash", process::Hex(rev.KeyHash)},
                         {"signature", process::Hex(rev.Signature)}};
    }
    j["extensions"].push_back(std::move(e));
  }
  return out.Write(j.dump(2) + "\n");
}

Error printExtensionsAs(Writer& out, std::span<const uint8_t> raw,
                        const std::vector<crypto::Extension>& exts) {
  return process::Json() ? printExtensionsJSON(out, raw, exts) : printExtensions(out, raw, exts);
}

}  // namespace moxel::cli
