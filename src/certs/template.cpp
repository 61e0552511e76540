/*
 * Builds the field sets from which certificates are made. The two fresh kinds start from Base,
 * which draws the serial and fills the shared fields, and then differ in their usages and CA flag;
 * a parsed certificate is instead copied field by field. The random source is the one thing that
 * can fail, and CATemplate and LeafTemplate pass that failure on wrapped in ErrTLSTemplate.
 */
#include "certs/template.h"

#include <openssl/rand.h>

#include "certs/errors.h"
#include "crypto/ossl.h"

namespace moxel::certs {

const std::vector<uint8_t>& MoxelName() {
  // SEQUENCE { SET { SEQUENCE { OID 2.5.4.10, PrintableString "Moxel" } } }
  static const std::vector<uint8_t> name = {0x30, 0x10, 0x31, 0x0e, 0x30, 0x0c, 0x06, 0x03, 0x55,
                                            0x04, 0x0a, 0x13, 0x05, 'M',  'o',  'x',  'e',  'l'};
  return name;
}

Result<std::vector<uint8_t>> NewSerialNumber() {
  uint8_t random[16];
  if (RAND_bytes(random, sizeof(random)) != 1) {
    return Fail(Error::New("failed to generateServerTls serial number: %s",
                           crypto::ossl::ErrorText("random source failed")));
  }
  // Leading zero octets are dropped because the content must be minimal, but the last octet stays,
  // so an all-zero draw becomes the single octet 00. A draw starting 00 9c is cut to 9c and then
  // gets one zero back, since 9c has its top bit set.
  size_t skip = 0;
  while (skip < sizeof(random) - 1 && random[skip] == 0) skip++;
  std::vector<uint8_t> serial;
  // The number is non-negative: a set top bit needs a leading zero octet.
  if (random[skip] & 0x80) serial.push_back(0);
  serial.insert(serial.end(), random + skip, random + sizeof(random));
  return serial;
}

namespace {

Result<Template> Base() {
  auto serial = NewSerialNumber();
  if (!serial) return Fail(ErrTLSTemplate.Wrap(serial.error()));
  Template t;
  t.SerialNumber = std::move(*serial);
  t.RawSubject = MoxelName();
  t.BasicConstraintsValid = true;
  return t;
}

}  // namespace

Result<Template> CATemplate() {
  auto t = Base();
  if (!t) return t;
  t->KeyUsage = crypto::kKeyUsageCertSign;
  t->ExtKeyUsage = {kServerAuth};
  t->IsCA = true;
  return t;
}

Result<Template> LeafTemplate() {
  auto t = Base();
  if (!t) return t;
  t->KeyUsage = crypto::kKeyUsageDigitalSignature | crypto::kKeyUsageKeyEncipherment;
  t->ExtKeyUsage = {kServerAuth, kClientAuth};
  t->IsCA = false;
  return t;
}

Template TemplateFromCertificate(const crypto::Certificate& cert) {
  Template t;
  // A span does not own its bytes; copying them lets the template outlive cert.
  auto span_vec = [](std::span<const uint8_t> s) {
    return std::vector<uint8_t>(s.begin(), s.end());
  };
  t.SerialNumber = span_vec(cert.RawSerialNumber());
  t.KeyUsage = cert.KeyUsageBits();
  t.ExtKeyUsage = cert.ExtKeyUsage();
  t.BasicConstraintsValid = cert.BasicConstraintsValid();
  t.IsCA = cert.IsCA();
  t.RawSubject = span_vec(cert.RawSubject());
  t.RawNotBefore = span_vec(cert.RawNotBefore());
  t.RawNotAfter = span_vec(cert.RawNotAfter());
  t.Extensions = cert.Extensions();
  return t;
}

}  // namespace moxel::certs
