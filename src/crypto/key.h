// Private and public keys.
//
// PrivateKey and PublicKey own an OpenSSL key (EVP_PKEY) by reference count: copies share the same
// immutable key, and a key may be used from several threads at once. A default-constructed key is
// empty. The system makes ECDSA P-256 keys; RSA keys are accepted for signatures; keys of other
// kinds can be loaded but are refused by the operations with "unsupported key type".
//
// Keys never print their material. TypeName() gives the fixed name of the key kind
// ("EcdsaPrivateKey", "RsaPublicKey", "Ed25519PrivateKey", ...) used in messages.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace moxel::crypto {

enum class KeyKind { kNone, kEcdsa, kRsa, kEd25519, kEd448, kX25519, kX448, kDsa, kDh, kOther };

namespace key_detail {
// Shared owner of an EVP_PKEY.
class KeyRef {
 public:
  KeyRef() = default;
  // Takes over one reference of pkey.
  explicit KeyRef(EVP_PKEY* pkey) : pkey_(pkey) {}
  KeyRef(const KeyRef& other);
  KeyRef& operator=(const KeyRef& other);
  KeyRef(KeyRef&& other) noexcept : pkey_(other.pkey_) { other.pkey_ = nullptr; }
  KeyRef& operator=(KeyRef&& other) noexcept;
  ~KeyRef();

  EVP_PKEY* get() const { return pkey_; }
  explicit operator bool() const { return pkey_ != nullptr; }
  KeyKind kind() const;

 private:
  EVP_PKEY* pkey_ = nullptr;
};
}  // namespace key_detail

class PrivateKey {
 public:
  PrivateKey() = default;
  // Takes over one reference of a key that holds private material.
  explicit PrivateKey(EVP_PKEY* pkey) : ref_(pkey) {}

  bool empty() const { return !ref_; }
  KeyKind kind() const { return ref_.kind(); }
  // "EcdsaPrivateKey", "RsaPrivateKey", ...; "<nil>" for an empty key.
  std::string_view TypeName() const;
  // The OpenSSL key, borrowed (for the TLS and certificate builders).
  EVP_PKEY* get() const { return ref_.get(); }

  // A key read from an encoding (PrivateKeyFromPEM) may carry choices of that encoding that
  // OpenSSL keeps to itself (a SEC 1 key stored without its public key is written again
  // without it), so it is written back through OpenSSL's encoder; keys made by this process
  // are written in their fixed form.
  static PrivateKey Decoded(EVP_PKEY* pkey) {
    PrivateKey k(pkey);
    k.decoded_ = true;
    return k;
  }
  bool IsDecoded() const { return decoded_; }

 private:
  key_detail::KeyRef ref_;
  bool decoded_ = false;
};

class PublicKey {
 public:
  PublicKey() = default;
  // Takes over one reference of a key; only its public half is used.
  explicit PublicKey(EVP_PKEY* pkey) : ref_(pkey) {}

  bool empty() const { return !ref_; }
  KeyKind kind() const { return ref_.kind(); }
  // "EcdsaPublicKey", "RsaPublicKey", ...; "<nil>" for an empty key.
  std::string_view TypeName() const;
  EVP_PKEY* get() const { return ref_.get(); }

  // Whether both hold the same public key.
  bool Equal(const PublicKey& other) const;

 private:
  key_detail::KeyRef ref_;
};

// A new ECDSA P-256 private key from the system's CSPRNG (OpenSSL's generator, seeded by it).
Result<PrivateKey> GeneratePrivateKey();

// The public half of an ECDSA or RSA key; ErrUnsupportedKey with the type name otherwise. The
// result shares the key object with `key`, so it is cheap; it offers public operations only.
Result<PublicKey> PublicKeyFromPrivate(const PrivateKey& key);

// The DER SubjectPublicKeyInfo of a public key.
Result<std::vector<uint8_t>> MarshalPKIXPublicKey(const PublicKey& key);

// Writes the DER SubjectPublicKeyInfo of an ECDSA P-256 key (91 bytes) into out without
// allocating; returns false for any other key, which callers then encode with
// MarshalPKIXPublicKey.
inline constexpr size_t kP256SPKISize = 91;
bool MarshalP256PublicKey(const PublicKey& key, std::span<uint8_t, kP256SPKISize> out);

// Parses a DER SubjectPublicKeyInfo.
Result<PublicKey> ParsePKIXPublicKey(std::span<const uint8_t> der);

}  // namespace moxel::crypto
