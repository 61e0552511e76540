// Parsed X.509 certificates.
//
// A Certificate is parsed from DER and keeps those exact bytes (Raw) together with slices of them
// (to-be-signed part, subject, issuer, public key, serial number, signature) and the extensions
// in the order they appear. It is immutable; copies share one parsed object, so a certificate
// is passed and stored by value and may be read from any number of threads. A default-
// constructed Certificate is empty and has no fields.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "crypto/key.h"

typedef struct x509_st X509;

namespace moxel::crypto {

// One certificate extension as encoded: identifier in dotted form, critical flag, and the
// content of its OCTET STRING.
struct Extension {
  std::string id;
  bool critical = false;
  std::vector<uint8_t> value;

  bool operator==(const Extension&) const = default;
};

// Key usage bits, as numbered in X.509 (bit 0 = digitalSignature).
enum KeyUsage : uint32_t {
  kKeyUsageDigitalSignature = 1u << 0,
  kKeyUsageContentCommitment = 1u << 1,
  kKeyUsageKeyEncipherment = 1u << 2,
  kKeyUsageDataEncipherment = 1u << 3,
  kKeyUsageKeyAgreement = 1u << 4,
  kKeyUsageCertSign = 1u << 5,
  kKeyUsageCRLSign = 1u << 6,
  kKeyUsageEncipherOnly = 1u << 7,
  kKeyUsageDecipherOnly = 1u << 8,
};

class Certificate {
 public:
  Certificate() = default;

  // Parses one DER certificate; trailing bytes after it are refused. Errors carry the parser's
  // description and no class.
  static Result<Certificate> Parse(std::span<const uint8_t> der);

  // The certificate of an OpenSSL object already parsed elsewhere (a TLS handshake's peer
  // chain): shares the object and its decoded key instead of decoding the DER a second time.
  // Fails as Parse does on an encoding this reader does not hold to DER.
  static Result<Certificate> FromX509(X509* x509);

  // A certificate this process has just encoded and signed (certs/create). Its DER is read as
  // Parse reads it, but OpenSSL's own object and the public key are made on their first use
  // (get, Key, Subject, Issuer, CheckSignatureFrom): making them goes through OpenSSL's key
  // decoders, whose lookups serialise threads, and a certificate made only to be written out
  // never needs them.
  static Result<Certificate> FromCreated(std::vector<uint8_t> der);

  bool empty() const { return rep_ == nullptr; }

  // Encodings, all slices of Raw().
  std::span<const uint8_t> Raw() const;
  std::span<const uint8_t> RawTBSCertificate() const;
  std::span<const uint8_t> RawSubject() const;
  std::span<const uint8_t> RawIssuer() const;
  std::span<const uint8_t> RawSubjectPublicKeyInfo() const;
  // The DER elements (tag included) of notBefore and notAfter.
  std::span<const uint8_t> RawNotBefore() const;
  std::span<const uint8_t> RawNotAfter() const;
  // The content octets of the serial number INTEGER (big-endian two's complement).
  std::span<const uint8_t> RawSerialNumber() const;

  // 1 to 3.
  int Version() const;
  // The signature algorithm identifier in dotted form ("1.2.840.10045.4.3.2").
  const std::string& SignatureAlgorithm() const;
  // The signature value (the BIT STRING's bytes).
  std::span<const uint8_t> Signature() const;
  // The subject public key; empty when its algorithm is not one OpenSSL knows.
  const PublicKey& Key() const;
  // Extensions in certificate order.
  const std::vector<Extension>& Extensions() const;

  // Subject and issuer as RFC 2253 text ("O=Moxel").
  std::string Subject() const;
  std::string Issuer() const;
  // Basic constraints: whether present, and the cA flag.
  bool BasicConstraintsValid() const;
  bool IsCA() const;
  // Key usage bits; 0 when the certificate has no key usage extension.
  uint32_t KeyUsageBits() const;
  // Extended key usage identifiers in dotted form, in order.
  std::vector<std::string> ExtKeyUsage() const;

  // Checks that parent may sign certificates (basic constraints and key usage) and that this
  // certificate's signature, under its own signature algorithm, verifies with parent's key.
  Error CheckSignatureFrom(const Certificate& parent) const;

  // The OpenSSL certificate, borrowed, for the TLS layer.
  X509* get() const;

  bool operator==(const Certificate& other) const;

  // The parsed state: the DER bytes, the OpenSSL object and slices of the bytes; defined with the
  // parser.
  struct Rep;

 private:
  std::shared_ptr<const Rep> rep_;
};

}  // namespace moxel::crypto
