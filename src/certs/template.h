// Certificate templates.
//
// A Template lists the fields a new certificate gets. CATemplate and LeafTemplate give the two
// kinds the system makes (subject O=Moxel, a fresh 128-bit random serial, no validity period,
// no key identifiers); TemplateFromCertificate turns a parsed certificate into the template for
// re-signing it, keeping its serial, subject, validity and extensions. Templates are plain
// values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "crypto/certificate.h"

namespace moxel::certs {

inline constexpr char kServerAuth[] = "1.3.6.1.5.5.7.3.1";
inline constexpr char kClientAuth[] = "1.3.6.1.5.5.7.3.2";

struct Template {
  // Content octets of the serial number INTEGER (big-endian two's complement, minimal).
  std::vector<uint8_t> SerialNumber;
  // Key usage bits (crypto::KeyUsage); written as a critical extension when not zero.
  uint32_t KeyUsage = 0;
  // Extended key usage identifiers in dotted form; written, not critical, when not empty.
  std::vector<std::string> ExtKeyUsage;
  // Basic constraints; written, critical, when valid.
  bool BasicConstraintsValid = false;
  bool IsCA = false;
  // DER of the subject Name.
  std::vector<uint8_t> RawSubject;
  // DER elements of notBefore and notAfter; empty means the zero instant,
  // 0001-01-01 00:00:00 UTC, as GeneralizedTime.
  std::vector<uint8_t> RawNotBefore;
  std::vector<uint8_t> RawNotAfter;
  // Extensions the template already carries (those of a parsed certificate); written after
  // ExtraExtensions.
  std::vector<crypto::Extension> Extensions;
  // Extensions written after the standard ones, in order. A standard extension (key usage,
  // extended key usage, basic constraints) listed here replaces the one the fields would make.
  std::vector<crypto::Extension> ExtraExtensions;
};

// The DER of the Name with the single attribute O=Moxel.
const std::vector<uint8_t>& MoxelName();

// A uniformly random serial number in [0, 2^128). Fails with the unclassed "failed to
// generateServerTls serial number: %s" when the random source fails.
Result<std::vector<uint8_t>> NewSerialNumber();

// keyCertSign; serverAuth; cA true. Fails with ErrTLSTemplate.
Result<Template> CATemplate();
// digitalSignature and keyEncipherment; serverAuth, clientAuth; cA false. Fails with
// ErrTLSTemplate.
Result<Template> LeafTemplate();
// The template that re-signs cert: same serial, subject, validity, key usage fields and
// extensions (in Extensions).
Template TemplateFromCertificate(const crypto::Certificate& cert);

}  // namespace moxel::certs
