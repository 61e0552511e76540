/*
 * Manages counted references to OpenSSL keys and generates, compares, encodes and decodes those
 * keys. KeyRef balances each reference it takes with one free, and PrivateKey and PublicKey are
 * thin handles over it whose constructors consume a reference. The operations check the kind or
 * emptiness of a key before passing it to OpenSSL where that matters, and most failures become an
 * Error whose text ErrorText draws from the thread's error queue.
 */
#include "crypto/key.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstring>

#include "crypto/errors.h"
#include "crypto/ossl.h"
#include "crypto/secret.h"

namespace moxel::crypto {

// OPENSSL_cleanse is used because a plain memset on memory about to be released may be optimised
// away.
void Wipe(void* p, size_t n) { OPENSSL_cleanse(p, n); }

namespace ossl {
// Clearing the whole queue keeps old entries from being reported as the cause of a later failure.
// A code without a known reason string also yields the fallback.
std::string ErrorText(const char* fallback) {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  const char* reason = ERR_reason_error_string(code);
  if (reason == nullptr) return fallback;
  return reason;
}
}  // namespace ossl

namespace key_detail {

KeyRef::KeyRef(const KeyRef& other) : pkey_(other.pkey_) {
  if (pkey_ != nullptr) EVP_PKEY_up_ref(pkey_);
}

KeyRef& KeyRef::operator=(const KeyRef& other) {
  if (this != &other) {
    if (other.pkey_ != nullptr) EVP_PKEY_up_ref(other.pkey_);
    EVP_PKEY_free(pkey_);
    pkey_ = other.pkey_;
  }
  return *this;
}

// The reference changes hands without touching the count, and other is left empty so its
// destructor releases nothing. Without the self check, a self-move would free the key and then
// lose the pointer.
KeyRef& KeyRef::operator=(KeyRef&& other) noexcept {
  if (this != &other) {
    EVP_PKEY_free(pkey_);
    pkey_ = other.pkey_;
    other.pkey_ = nullptr;
  }
  return *this;
}

// EVP_PKEY_free ignores null, so empty and moved-from handles need no test.
KeyRef::~KeyRef() { EVP_PKEY_free(pkey_); }

KeyKind KeyRef::kind() const {
  if (pkey_ == nullptr) return KeyKind::kNone;
  switch (EVP_PKEY_get_base_id(pkey_)) {
    case EVP_PKEY_EC:
      return KeyKind::kEcdsa;
    // RSA-PSS keys have their own OpenSSL id but count as RSA here, so they pass the same kind
    // checks.
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS:
      return KeyKind::kRsa;
    case EVP_PKEY_ED25519:
      return KeyKind::kEd25519;
    case EVP_PKEY_ED448:
      return KeyKind::kEd448;
    case EVP_PKEY_X25519:
      return KeyKind::kX25519;
    case EVP_PKEY_X448:
      return KeyKind::kX448;
    case EVP_PKEY_DSA:
      return KeyKind::kDsa;
    case EVP_PKEY_DH:
    case EVP_PKEY_DHX:
      return KeyKind::kDh;
    default:
      return KeyKind::kOther;
  }
}

}  // namespace key_detail

namespace {

std::string_view KindName(KeyKind kind, bool is_private) {
  switch (kind) {
    case KeyKind::kNone:
      return "<nil>";
    case KeyKind::kEcdsa:
      return is_private ? "EcdsaPrivateKey" : "EcdsaPublicKey";
    case KeyKind::kRsa:
      return is_private ? "RsaPrivateKey" : "RsaPublicKey";
    case KeyKind::kEd25519:
      return is_private ? "Ed25519PrivateKey" : "Ed25519PublicKey";
    case KeyKind::kEd448:
      return is_private ? "Ed448PrivateKey" : "Ed448PublicKey";
    case KeyKind::kX25519:
      return is_private ? "X25519PrivateKey" : "X25519PublicKey";
    case KeyKind::kX448:
      return is_private ? "X448PrivateKey" : "X448PublicKey";
    case KeyKind::kDsa:
      return is_private ? "DsaPrivateKey" : "DsaPublicKey";
    case KeyKind::kDh:
      return is_private ? "DhPrivateKey" : "DhPublicKey";
    case KeyKind::kOther:
      return is_private ? "UnknownPrivateKey" : "UnknownPublicKey";
  }
  // Reached only for a value outside the enum, since each enumerator returns above.
  return "<nil>";
}

// DER prefix of a SubjectPublicKeyInfo for id-ecPublicKey on prime256v1 with a 65-byte
// uncompressed point.
constexpr uint8_t kP256SPKIPrefix[26] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
                                         0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                         0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};

// OpenSSL reports this curve as "prime256v1" even when the key was made under the name "P-256". A
// key whose group name cannot be read counts as another curve.
bool IsP256(EVP_PKEY* pkey) {
  char group[32];
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof(group),
                                     &len) != 1) {
    return false;
  }
  return std::string_view(group, len) == "prime256v1";
}

}  // namespace

std::string_view PrivateKey::TypeName() const { return KindName(kind(), true); }
std::string_view PublicKey::TypeName() const { return KindName(kind(), false); }

// Two empty keys are equal and an empty key differs from a real one. EVP_PKEY_eq has zero and
// negative results for different or incomparable keys, so only 1 means equal.
bool PublicKey::Equal(const PublicKey& other) const {
  if (empty() || other.empty()) return empty() && other.empty();
  return EVP_PKEY_eq(get(), other.get()) == 1;
}

Result<PrivateKey> GeneratePrivateKey() {
  // Making a key context fetches the algorithm and takes process-wide locks, which costs more
  // than the key itself; each thread keeps one context ready for P-256 key generation.
  thread_local ossl::PKeyCtxPtr ctx = [] {
    ossl::PKeyCtxPtr c(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (c && (EVP_PKEY_keygen_init(c.get()) != 1 ||
              EVP_PKEY_CTX_set_group_name(c.get(), "P-256") != 1)) {
      // A context that is only partly set up is dropped, so the null test below reports the
      // failure instead of generating with it.
      c.reset();
    }
    return c;
  }();
  EVP_PKEY* pkey = nullptr;
  if (!ctx || EVP_PKEY_keygen(ctx.get(), &pkey) != 1 || pkey == nullptr) {
    EVP_PKEY_free(pkey);
    return Fail(
        Error::Msg("generate ECDSA P-256 key: " + ossl::ErrorText("key generation failed")));
  }
  return PrivateKey(pkey);
}

Result<PublicKey> PublicKeyFromPrivate(const PrivateKey& key) {
  // An empty key has kind kNone and is refused here too, with "<nil>" as its name, so get() is not
  // null below.
  if (key.kind() != KeyKind::kEcdsa && key.kind() != KeyKind::kRsa) {
    return Fail(ErrUnsupportedKey.Msg(std::string(key.TypeName())));
  }
  // The public key shares the OpenSSL key object: copying out the public half goes through
  // OpenSSL's encoders and decoders, which are slow and serialised, and this runs once per
  // attempt of the key search. Only public operations are reachable through a PublicKey.
  EVP_PKEY_up_ref(key.get());
  // The constructor consumes the reference just added, so each handle can free its own in either
  // order.
  return PublicKey(key.get());
}

Result<std::vector<uint8_t>> MarshalPKIXPublicKey(const PublicKey& key) {
  if (key.empty()) return Fail(Error::Msg("x509: cannot marshal an empty public key"));
  // With a null output the call only measures; the second call writes into a buffer of that size.
  int len = i2d_PUBKEY(key.get(), nullptr);
  if (len <= 0) {
    return Fail(
        Error::Msg("x509: failed to marshal public key: " + ossl::ErrorText("unsupported key")));
  }
  std::vector<uint8_t> out(static_cast<size_t>(len));
  // i2d_PUBKEY advances the pointer it is given, so it gets a copy.
  unsigned char* p = out.data();
  if (i2d_PUBKEY(key.get(), &p) != len) {
    return Fail(
        Error::Msg("x509: failed to marshal public key: " + ossl::ErrorText("encoding failed")));
  }
  return out;
}

bool MarshalP256PublicKey(const PublicKey& key, std::span<uint8_t, kP256SPKISize> out) {
  if (key.kind() != KeyKind::kEcdsa || !IsP256(key.get())) return false;
  size_t len = 0;
  // The point goes straight to its final place behind the prefix: 26 + 65 = 91 bytes. A false
  // return may leave out partly written.
  uint8_t* point = out.data() + sizeof(kP256SPKIPrefix);
  // A compressed point has 33 bytes and starts with 0x02 or 0x03, so it fails these checks; the
  // fixed prefix fits only the uncompressed form.
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, 65,
                                      &len) != 1 ||
      len != 65 || point[0] != 0x04) {
    // The caller gets no error text, so the queue is emptied to keep this failure out of a later
    // message.
    ERR_clear_error();
    return false;
  }
  std::memcpy(out.data(), kP256SPKIPrefix, sizeof(kP256SPKIPrefix));
  return true;
}

Result<PublicKey> ParsePKIXPublicKey(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  EVP_PKEY* pub = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (pub == nullptr) {
    return Fail(Error::Msg("x509: failed to parse public key: " +
                           ossl::ErrorText("malformed SubjectPublicKeyInfo")));
  }
  // d2i_PUBKEY returns a new reference, which the PublicKey takes over.
  return PublicKey(pub);
}

}  // namespace moxel::crypto
