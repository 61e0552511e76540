#include "certs/create.h"

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>

#include "crypto/ossl.h"

namespace moxel::certs {
namespace {

namespace ossl = crypto::ossl;
using Bytes = std::vector<uint8_t>;

constexpr char kKeyUsageID[] = "2.5.29.15";
constexpr char kExtKeyUsageID[] = "2.5.29.37";
constexpr char kBasicConstraintsID[] = "2.5.29.19";

// Writes a DER length. Below 0x80 a single byte holds it; otherwise 0x80 plus the number of length
// bytes comes first, then those bytes, most significant first. The loop collects them lowest
// first, hence the reversed output: 300 (0x012C) gives 82 01 2C.
void PutLength(Bytes& out, size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
    return;
  }
  uint8_t octets[sizeof(size_t)];
  int count = 0;
  for (; n > 0; n >>= 8) octets[count++] = static_cast<uint8_t>(n);
  out.push_back(static_cast<uint8_t>(0x80 | count));
  while (count > 0) out.push_back(octets[--count]);
}

Bytes Element(uint8_t tag, const Bytes& content) {
  Bytes out = {tag};
  PutLength(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Result<ossl::Asn1ObjectPtr> Object(const std::string& id) {
  // The 1 admits only dotted numeric identifiers, not OpenSSL's short or long names.
  ossl::Asn1ObjectPtr obj(OBJ_txt2obj(id.c_str(), 1));
  if (!obj) {
    // OpenSSL queues errors per thread. The message below does not use the queue, so it is emptied
    // to keep this failure out of a later, unrelated error.
    ERR_clear_error();
    return Fail(Error::New("x509: invalid object identifier %q", id));
  }
  return obj;
}

// Key usage as a BIT STRING of the shortest length, as DER requires.
Bytes KeyUsageValue(uint32_t usage) {
  uint8_t octets[2] = {0, 0};
  for (int bit = 0; bit < 16; bit++) {
    // BIT STRING numbers its bits from the top, so bit 0 of usage becomes 0x80 of the first octet.
    // For usage 0x60, bits 5 and 6 give 0x04 | 0x02 = 0x06.
    if (usage & (1u << bit)) octets[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
  }
  Bytes content;
  size_t len = octets[1] != 0 ? 2 : octets[0] != 0 ? 1 : 0;
  uint8_t last = len > 0 ? octets[len - 1] : 0;
  // The content starts with the count of unused low bits in the last octet. For 0x06 that is 1, so
  // the element is 03 02 01 06. With no bit set, len is 0 and the content is a single 0.
  int unused = 0;
  while (len > 0 && unused < 7 && !(last & (1u << unused))) unused++;
  content.push_back(static_cast<uint8_t>(unused));
  content.insert(content.end(), octets, octets + len);
  return Element(0x03, content);
}

Result<Bytes> ExtKeyUsageValue(const std::vector<std::string>& ids) {
  Bytes content;
  for (const std::string& id : ids) {
    auto obj = Object(id);
    if (!obj) return Fail(obj.error());
    // A null der makes OpenSSL allocate the buffer, which is therefore released with OPENSSL_free.
    unsigned char* der = nullptr;
    int len = i2d_ASN1_OBJECT(obj->get(), &der);
    if (len <= 0) return Fail(Error::Msg("x509: " + ossl::ErrorText("cannot encode identifier")));
    content.insert(content.end(), der, der + len);
    OPENSSL_free(der);
  }
  return Element(0x30, content);
}

// The CA flag is a BOOLEAN that defaults to false, and DER leaves out default values, hence the
// empty SEQUENCE when is_ca is false.
Bytes BasicConstraintsValue(bool is_ca) {
  return is_ca ? Bytes{0x30, 0x03, 0x01, 0x01, 0xff} : Bytes{0x30, 0x00};
}

bool Listed(const std::vector<crypto::Extension>& exts, const char* id) {
  return std::any_of(exts.begin(), exts.end(), [id](const auto& e) { return e.id == id; });
}

Error AddExtension(X509* x, const crypto::Extension& ext) {
  auto obj = Object(ext.id);
  if (!obj) return obj.error();
  ossl::Asn1OctetStringPtr value(ASN1_OCTET_STRING_new());
  if (!value || ASN1_OCTET_STRING_set(value.get(), ext.value.data(),
                                      static_cast<int>(ext.value.size())) != 1) {
    return Error::Msg("x509: " + ossl::ErrorText("out of memory"));
  }
  // OpenSSL copies the identifier and value here, and X509_add_ext copies the extension, so obj,
  // value and e still free their own objects. The -1 appends, which keeps the order of the calls.
  ossl::X509ExtPtr e(
      X509_EXTENSION_create_by_OBJ(nullptr, obj->get(), ext.critical ? 1 : 0, value.get()));
  if (!e || X509_add_ext(x, e.get(), -1) != 1) {
    return Error::Msg("x509: " + ossl::ErrorText("cannot add extension"));
  }
  return Error();
}

Result<ossl::X509NamePtr> Name(const Bytes& der) {
  const unsigned char* p = der.data();
  ossl::X509NamePtr name(d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size())));
  if (!name)
    return Fail(Error::Msg("x509: malformed name: " + ossl::ErrorText("invalid encoding")));
  return name;
}

Result<ossl::Asn1TimePtr> Time(const Bytes& der) {
  ossl::Asn1TimePtr t;
  if (der.empty()) {
    // The zero instant; the year 0001 cannot be written as UTCTime.
    t.reset(ASN1_TIME_new());
    if (!t || ASN1_GENERALIZEDTIME_set_string(t.get(), "00010101000000Z") != 1) {
      return Fail(Error::Msg("x509: " + ossl::ErrorText("cannot encode time")));
    }
    return t;
  }
  const unsigned char* p = der.data();
  t.reset(d2i_ASN1_TIME(nullptr, &p, static_cast<long>(der.size())));
  if (!t) return Fail(Error::Msg("x509: malformed time: " + ossl::ErrorText("invalid encoding")));
  return t;
}

// The input is only the content of an INTEGER, so tag and length are put in front before decoding.
// An INTEGER needs at least one content octet, so an empty serial becomes 0 (02 01 00).
Result<ossl::Asn1IntegerPtr> Serial(const Bytes& content) {
  Bytes der = Element(0x02, content.empty() ? Bytes{0} : content);
  const unsigned char* p = der.data();
  ossl::Asn1IntegerPtr serial(d2i_ASN1_INTEGER(nullptr, &p, static_cast<long>(der.size())));
  if (!serial) {
    return Fail(
        Error::Msg("x509: malformed serial number: " + ossl::ErrorText("invalid encoding")));
  }
  return serial;
}

// The subject public key. X509_set_pubkey encodes the key through OpenSSL's encoders and decodes
// it again, two provider lookups under a process-wide lock that serialise every thread making
// certificates; a P-256 key's SubjectPublicKeyInfo is fixed but for its point, so that is set
// directly. Other keys take OpenSSL's way.
bool SetPublicKey(X509* x, const crypto::PublicKey& key) {
  uint8_t spki[crypto::kP256SPKISize];
  if (!crypto::MarshalP256PublicKey(key, spki)) return X509_set_pubkey(x, key.get()) == 1;
  constexpr size_t kPoint = 65;
  auto* point = static_cast<unsigned char*>(OPENSSL_malloc(kPoint));
  if (point == nullptr) return false;
  std::copy(spki + sizeof(spki) - kPoint, spki + sizeof(spki), point);
  // Takes over point on success.
  if (X509_PUBKEY_set0_param(X509_get_X509_PUBKEY(x), OBJ_nid2obj(NID_X9_62_id_ecPublicKey),
                             V_ASN1_OBJECT, OBJ_nid2obj(NID_X9_62_prime256v1), point,
                             static_cast<int>(kPoint)) != 1) {
    OPENSSL_free(point);
    return false;
  }
  return true;
}

Result<crypto::Certificate> Create(const crypto::PublicKey& key, const crypto::PrivateKey& signer,
                                   const Template& tmpl, const Bytes& issuer_name) {
  if (signer.kind() != crypto::KeyKind::kEcdsa && signer.kind() != crypto::KeyKind::kRsa) {
    return Fail(Error::New("can't sign certificate with signer key of type %s", signer.TypeName()));
  }
  if (key.empty()) return Fail(Error::Msg("x509: no public key to certify"));

  std::vector<crypto::Extension> extras = tmpl.ExtraExtensions;
  extras.insert(extras.end(), tmpl.Extensions.begin(), tmpl.Extensions.end());
  std::vector<crypto::Extension> exts;
  if (tmpl.KeyUsage != 0 && !Listed(extras, kKeyUsageID)) {
    exts.push_back({kKeyUsageID, true, KeyUsageValue(tmpl.KeyUsage)});
  }
  if (!tmpl.ExtKeyUsage.empty() && !Listed(extras, kExtKeyUsageID)) {
    auto value = ExtKeyUsageValue(tmpl.ExtKeyUsage);
    if (!value) return Fail(value.error());
    exts.push_back({kExtKeyUsageID, false, std::move(*value)});
  }
  if (tmpl.BasicConstraintsValid && !Listed(extras, kBasicConstraintsID)) {
    exts.push_back({kBasicConstraintsID, true, BasicConstraintsValue(tmpl.IsCA)});
  }
  exts.insert(exts.end(), extras.begin(), extras.end());

  ossl::X509Ptr x(X509_new());
  if (!x) return Fail(Error::Msg("x509: " + ossl::ErrorText("out of memory")));
  auto serial = Serial(tmpl.SerialNumber);
  if (!serial) return Fail(serial.error());
  auto subject = Name(tmpl.RawSubject);
  if (!subject) return Fail(subject.error());
  auto issuer = Name(issuer_name);
  if (!issuer) return Fail(issuer.error());
  auto not_before = Time(tmpl.RawNotBefore);
  if (!not_before) return Fail(not_before.error());
  auto not_after = Time(tmpl.RawNotAfter);
  if (!not_after) return Fail(not_after.error());
  if (X509_set_version(x.get(), X509_VERSION_3) != 1 ||
      X509_set_serialNumber(x.get(), serial->get()) != 1 ||
      X509_set_subject_name(x.get(), subject->get()) != 1 ||
      X509_set_issuer_name(x.get(), issuer->get()) != 1 ||
      X509_set1_notBefore(x.get(), not_before->get()) != 1 ||
      X509_set1_notAfter(x.get(), not_after->get()) != 1 || !SetPublicKey(x.get(), key)) {
    return Fail(Error::Msg("x509: " + ossl::ErrorText("cannot set certificate fields")));
  }
  for (const crypto::Extension& ext : exts) {
    if (Error err = AddExtension(x.get(), ext)) return Fail(err);
  }
  if (X509_sign(x.get(), signer.get(), EVP_sha256()) <= 0) {
    return Fail(Error::Msg("x509: signing certificate: " + ossl::ErrorText("signing failed")));
  }
  int len = i2d_X509(x.get(), nullptr);
  if (len <= 0) return Fail(Error::Msg("x509: " + ossl::ErrorText("cannot encode certificate")));
  Bytes der(static_cast<size_t>(len));
  unsigned char* p = der.data();
  i2d_X509(x.get(), &p);
  return crypto::Certificate::FromCreated(std::move(der));
}

}  // namespace

Result<crypto::Certificate> CreateCertificate(const crypto::PublicKey& key,
                                              const crypto::PrivateKey& signer,
                                              const Template& tmpl,
                                              const crypto::Certificate& issuer) {
  if (issuer.empty()) return Fail(Error::Msg("x509: no issuing certificate"));
  return Create(key, signer, tmpl, Bytes(issuer.RawSubject().begin(), issuer.RawSubject().end()));
}

Result<crypto::Certificate> CreateCertificate(const crypto::PublicKey& key,
                                              const crypto::PrivateKey& signer,
                                              const Template& tmpl, const Template& issuer) {
  return Create(key, signer, tmpl, issuer.RawSubject);
}

Result<crypto::Certificate> CreateSelfSignedCertificate(const crypto::PrivateKey& key,
                                                        const Template& tmpl) {
  auto pub = crypto::PublicKeyFromPrivate(key);
  if (!pub) return Fail(pub.error());
  // Passing tmpl as issuer too makes the subject and issuer names equal, and key signs its own
  // public half.
  return CreateCertificate(*pub, key, tmpl, tmpl);
}

}  // namespace moxel::certs
