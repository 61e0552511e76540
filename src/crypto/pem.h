// PEM encodings of keys and certificate chains.
//
// Blocks are written in the standard form: "-----BEGIN <label>-----", the base64 of the content
// in lines of 64 characters, "-----END <label>-----", each line ending in a line feed, no
// headers. On reading, text around and between blocks is ignored and a damaged block is skipped.
// Keys are written as PKCS#8 "PRIVATE KEY"; "PRIVATE KEY" and SEC 1 "EC PRIVATE KEY" are read.
// Buffers that hold key material wipe themselves (SecretBytes). All functions are thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/writer.h"
#include "crypto/certificate.h"
#include "crypto/key.h"
#include "crypto/secret.h"

namespace moxel::crypto {

struct PEMBlock {
  std::string label;
  SecretBytes content;
};

// The first well-formed block of data, or nullopt when there is none; *rest receives the bytes
// after that block (all of data's end when there is none).
std::optional<PEMBlock> DecodePEMBlock(std::span<const uint8_t> data,
                                       std::span<const uint8_t>* rest);
// Appends one block in the standard form to out.
void AppendPEMBlock(std::string_view label, std::span<const uint8_t> content, SecretBytes& out);
void AppendPEMBlock(std::string_view label, std::span<const uint8_t> content,
                    std::vector<uint8_t>& out);

// Writes key as one PKCS#8 "PRIVATE KEY" block; encoding and write errors are returned as they
// are.
Error WritePrivateKeyPEM(Writer& w, const PrivateKey& key);
Result<SecretBytes> PrivateKeyToPEM(const PrivateKey& key);
// Reads the first block ("EC PARAMETERS" blocks before it are passed over): "PRIVATE KEY"
// (PKCS#8) or "EC PRIVATE KEY" (SEC 1). No block gives
// ErrParse "could not parse PEM encoding"; another label ErrParse "can not parse private key from
// PEM block labeled %q"; a malformed key the parser's unclassed error.
Result<PrivateKey> PrivateKeyFromPEM(std::span<const uint8_t> pem);

// Writes one "CERTIFICATE" block per certificate; attempts each and returns every write error
// combined. An empty list fails with "no certs to encode".
Error WriteCertPEM(Writer& w, std::span<const Certificate> certs);
// The certificates of all "CERTIFICATE" blocks in order (other blocks skipped); no block at all
// gives an empty list.
Result<std::vector<Certificate>> CertsFromPEM(std::span<const uint8_t> pem);
// Parses each DER certificate in order; the first failure gives ErrParse "unable to parse
// certificate at index %d".
Result<std::vector<Certificate>> CertsFromDER(std::span<const std::span<const uint8_t>> ders);
Result<std::vector<Certificate>> CertsFromDER(const std::vector<std::vector<uint8_t>>& ders);

}  // namespace moxel::crypto
