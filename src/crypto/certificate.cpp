/*
 * Holds an X.509 certificate as its DER bytes, slices of those bytes and an OpenSSL object, in one
 * Rep that copies of a Certificate can share. The three factories fill raw first, then run Slice,
 * which walks the DER with der::Reader and points the spans into raw. Byte accessors return those
 * slices directly, while the key, the name texts and get() go through Decoded(), which may first
 * have to build the OpenSSL object. CheckSignatureFrom combines both sides: sliced extension data
 * decides whether the parent may sign, and OpenSSL checks the signature.
 */
#include "crypto/certificate.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <mutex>

#include "crypto/der.h"
#include "crypto/errors.h"
#include "crypto/ossl.h"

namespace moxel::crypto {

// The spans point into raw, so raw must not be resized or replaced once Slice has run, and a Rep
// must not be copied member by member. The once_flag already rules out copying.
struct Certificate::Rep {
  std::vector<uint8_t> raw;
  // x509 and key: set by Parse and FromX509 before the Rep is shared; for FromCreated, made
  // once, on the first call of Decoded() from whichever thread.
  bool lazy = false;
  // These are mutable because Decoded() is const and fills them in on a Rep that is already
  // shared.
  mutable std::once_flag decoded;
  mutable ossl::X509Ptr x509;
  mutable PublicKey key;
  // Slices of raw.
  std::span<const uint8_t> tbs, subject, issuer, spki, not_before, not_after, serial, signature;
  // Version 1 is the default because SliceVersion leaves the field alone when the certificate
  // carries no version.
  int version = 1;
  std::string signature_algorithm;
  std::vector<Extension> extensions;
  bool basic_constraints_valid = false;
  bool is_ca = false;
  uint32_t key_usage = 0;
  std::vector<std::string> ext_key_usage;

  // Callers must reach x509 and key through this method, since both are unset before the first
  // call on a lazy Rep. call_once makes concurrent callers wait until the decoding is done. A
  // failed decoding is not retried: x509 stays null or key stays empty for good.
  const Rep& Decoded() const {
    if (lazy) {
      std::call_once(decoded, [this] {
        const unsigned char* p = raw.data();
        x509.reset(d2i_X509(nullptr, &p, static_cast<long>(raw.size())));
        if (auto k = ParsePKIXPublicKey(spki)) key = std::move(*k);
        // OpenSSL queues errors per thread; clearing them keeps a failure here from being taken
        // for the error of a later call.
        ERR_clear_error();
      });
    }
    return *this;
  }
};

namespace {

constexpr char kKeyUsageID[] = "2.5.29.15";
constexpr char kBasicConstraintsID[] = "2.5.29.19";
constexpr char kExtKeyUsageID[] = "2.5.29.37";

Error Malformed(std::string_view what, const Error& cause) {
  return Error::New("x509: malformed %s: %v", what, cause);
}

// Takes the content of one Extension sequence: an OID, an optional BOOLEAN for critical, then an
// OCTET STRING. The value is copied, so an Extension does not depend on the lifetime of the
// certificate's bytes.
Result<Extension> ParseExtension(std::span<const uint8_t> der) {
  der::Reader r(der);
  Extension ext;
  auto id = r.Expect(der::kOid);
  if (!id) return Fail(id.error());
  auto text = der::OidText(id->content);
  if (!text) return Fail(text.error());
  ext.id = std::move(*text);
  if (r.Peek(der::kBoolean)) {
    auto crit = r.Next();
    if (!crit) return Fail(crit.error());
    // BER lets any nonzero byte mean true, but DER allows 0xff only.
    if (crit->content.size() != 1 || (crit->content[0] != 0x00 && crit->content[0] != 0xff)) {
      return Fail(Error::Msg("invalid boolean"));
    }
    ext.critical = crit->content[0] == 0xff;
  }
  auto value = r.Expect(der::kOctetString);
  if (!value) return Fail(value.error());
  ext.value.assign(value->content.begin(), value->content.end());
  if (!r.empty()) return Fail(Error::Msg("trailing data"));
  return ext;
}

// Reads the standard extensions that CheckSignatureFrom and the accessors need.
Error ReadStandardExtension(Certificate::Rep& rep, const Extension& ext) {
  // The value of an extension is itself DER, so it gets a reader of its own. Extensions with other
  // identifiers pass through unread and are reported as no error.
  der::Reader r(ext.value);
  if (ext.id == kKeyUsageID) {
    auto bits = r.Expect(der::kBitString);
    if (!bits) return bits.error();
    auto c = bits->content;
    // The first content byte of a BIT STRING counts the unused bits at its end, so it is required
    // and cannot exceed 7.
    if (c.empty() || c[0] > 7) return Error::Msg("invalid bit string");
    uint32_t usage = 0;
    // ASN.1 numbers bits from the most significant one, while usage holds bit n at 1 << n. Content
    // 01 06 has bits 5 and 6 set (0x80 >> 5 is 0x04, 0x80 >> 6 is 0x02) and gives 0x60. Two bytes
    // are enough for the nine usages that X.509 defines.
    for (size_t i = 1; i < c.size() && i <= 2; i++) {
      for (int b = 0; b < 8; b++) {
        if (c[i] & (0x80 >> b)) usage |= 1u << ((i - 1) * 8 + static_cast<size_t>(b));
      }
    }
    rep.key_usage = usage;
  } else if (ext.id == kBasicConstraintsID) {
    auto seq = r.Expect(der::kSequence);
    if (!seq) return seq.error();
    der::Reader in(seq->content);
    // This records that the extension is present, whatever it says. DER leaves out a cA of FALSE,
    // so a sequence without a BOOLEAN leaves is_ca false.
    rep.basic_constraints_valid = true;
    if (in.Peek(der::kBoolean)) {
      auto ca = in.Next();
      if (!ca) return ca.error();
      rep.is_ca = ca->content.size() == 1 && ca->content[0] != 0;
    }
  } else if (ext.id == kExtKeyUsageID) {
    auto seq = r.Expect(der::kSequence);
    if (!seq) return seq.error();
    der::Reader in(seq->content);
    while (!in.empty()) {
      auto oid = in.Expect(der::kOid);
      if (!oid) return oid.error();
      auto text = der::OidText(oid->content);
      if (!text) return text.error();
      rep.ext_key_usage.push_back(std::move(*text));
    }
  }
  return Error();
}

// The outer structure: the TBSCertificate (whose content goes to tbs_content), the signature
// algorithm and the signature.
Error SliceOuter(Certificate::Rep& rep, std::span<const uint8_t>& tbs_content) {
  // rep.raw must be filled before this runs, because the spans stored below point into it.
  // tbs_content is handed back separately since rep.tbs keeps the header too.
  der::Reader outer(rep.raw);
  auto cert = outer.Expect(der::kSequence);
  if (!cert) return Malformed("certificate", cert.error());
  if (!outer.empty()) return Error::Msg("x509: trailing data");
  der::Reader body(cert->content);
  auto tbs = body.Expect(der::kSequence);
  if (!tbs) return Malformed("tbs certificate", tbs.error());
  // The signature covers the tag and length bytes as well, so the full element is kept rather than
  // its content.
  rep.tbs = tbs->full;
  tbs_content = tbs->content;
  auto alg = body.Expect(der::kSequence);
  if (!alg) return Malformed("signature algorithm identifier", alg.error());
  // Only the OID of the algorithm is kept, in dotted text; parameters that follow it are not read.
  der::Reader alg_reader(alg->content);
  auto alg_id = alg_reader.Expect(der::kOid);
  if (!alg_id) return Malformed("signature algorithm identifier", alg_id.error());
  auto alg_text = der::OidText(alg_id->content);
  if (!alg_text) return Malformed("signature algorithm identifier", alg_text.error());
  rep.signature_algorithm = std::move(*alg_text);
  auto sig = body.Expect(der::kBitString);
  if (!sig) return Malformed("signature", sig.error());
  // The leading byte counts unused bits. A signature is made of whole bytes, so it has to be zero,
  // and it is cut off below.
  if (sig->content.empty() || sig->content[0] != 0) {
    return Error::Msg("x509: malformed signature: not a whole number of bytes");
  }
  rep.signature = sig->content.subspan(1);
  return Error();
}

// The optional version, [0] EXPLICIT; absent means version 1.
Error SliceVersion(der::Reader& t, Certificate::Rep& rep) {
  // Peek leaves the reader where it is, so when the tag is absent SliceTbs goes on with the serial
  // number.
  if (!t.Peek(der::ContextTag(0))) return Error();
  auto v = t.Next();
  if (!v) return Malformed("version", v.error());
  der::Reader vr(v->content);
  auto n = vr.Expect(der::kInteger);
  if (!n) return Malformed("version", n.error());
  // The encoded number is one less than the version: content 02 means version 3. Values above 2
  // and longer encodings are refused, which keeps version within 1 to 3.
  if (n->content.size() != 1 || n->content[0] > 2) return Error::Msg("x509: invalid version");
  rep.version = n->content[0] + 1;
  return Error();
}

// The validity: its two times, whatever their encoding.
Error SliceValidity(der::Reader& t, Certificate::Rep& rep) {
  auto validity = t.Expect(der::kSequence);
  if (!validity) return Malformed("validity", validity.error());
  der::Reader vr(validity->content);
  auto nb = vr.Next();
  if (!nb) return Malformed("validity", nb.error());
  auto na = vr.Next();
  if (!na) return Malformed("validity", na.error());
  // The full elements are kept because the tag is what tells a UTCTime from a GeneralizedTime.
  rep.not_before = nb->full;
  rep.not_after = na->full;
  return Error();
}

// The optional extensions, [3] EXPLICIT, each kept and the standard ones read.
Error SliceExtensions(der::Reader& t, Certificate::Rep& rep) {
  if (!t.Peek(der::ContextTag(3))) return Error();
  auto wrapper = t.Next();
  if (!wrapper) return Malformed("extensions", wrapper.error());
  der::Reader w(wrapper->content);
  auto list = w.Expect(der::kSequence);
  if (!list) return Malformed("extensions", list.error());
  der::Reader exts(list->content);
  // Extensions are kept in certificate order. One that cannot be read fails the whole certificate,
  // even if it is not marked critical.
  while (!exts.empty()) {
    auto e = exts.Expect(der::kSequence);
    if (!e) return Malformed("extension", e.error());
    auto ext = ParseExtension(e->content);
    if (!ext) return Malformed("extension", ext.error());
    if (Error err = ReadStandardExtension(rep, *ext)) {
      return Error::New("x509: invalid extension %s: %v", ext->id, err);
    }
    rep.extensions.push_back(std::move(*ext));
  }
  return Error();
}

// The fields of the TBSCertificate, in their order.
Error SliceTbs(std::span<const uint8_t> content, Certificate::Rep& rep) {
  // The fields have no names in DER, only positions, so each step relies on the previous ones
  // having consumed exactly their own element. Changing the order would make valid certificates
  // fail or put bytes in the wrong field.
  der::Reader t(content);
  if (Error err = SliceVersion(t, rep)) return err;
  auto serial = t.Expect(der::kInteger);
  if (!serial) return Malformed("serial number", serial.error());
  // The serial number is kept as content alone, without tag and length, unlike the issuer, subject
  // and key info, which are kept as full elements.
  rep.serial = serial->content;
  // This second copy of the algorithm is only stepped over; the one kept in the Rep comes from the
  // outer structure.
  auto inner_alg = t.Expect(der::kSequence);
  if (!inner_alg) return Malformed("signature algorithm identifier", inner_alg.error());
  auto issuer = t.Expect(der::kSequence);
  if (!issuer) return Malformed("issuer", issuer.error());
  rep.issuer = issuer->full;
  if (Error err = SliceValidity(t, rep)) return err;
  auto subject = t.Expect(der::kSequence);
  if (!subject) return Malformed("subject", subject.error());
  rep.subject = subject->full;
  auto spki = t.Expect(der::kSequence);
  if (!spki) return Malformed("subject public key info", spki.error());
  rep.spki = spki->full;
  // Optional unique identifiers [1] and [2], implicitly tagged.
  for (uint8_t tag : {uint8_t{0x81}, uint8_t{0xa1}, uint8_t{0x82}, uint8_t{0xa2}}) {
    if (t.Peek(tag)) {
      auto uid = t.Next();
      if (!uid) return Malformed("unique identifier", uid.error());
    }
  }
  if (Error err = SliceExtensions(t, rep)) return err;
  if (!t.empty()) return Error::Msg("x509: malformed tbs certificate: trailing data");
  return Error();
}

// Slices the TBSCertificate and the outer structure. The input has already been accepted by
// OpenSSL; this reader holds it to DER and takes the exact bytes of each part.
Error Slice(Certificate::Rep& rep) {
  std::span<const uint8_t> tbs_content;
  if (Error err = SliceOuter(rep, tbs_content)) return err;
  return SliceTbs(tbs_content, rep);
}

// Gives the name in RFC 2253 form, which lists the last component first, separated by commas. A
// failure to allocate or print gives an empty string.
std::string NameText(const X509_NAME* name) {
  std::unique_ptr<BIO, ossl::Deleter<BIO_free>> bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) return "";
  char* data = nullptr;
  // The data pointer refers to memory the BIO owns, so the text is copied into the string before
  // the BIO is freed on return.
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

}  // namespace

// Decodes eagerly, so syntax errors that OpenSSL finds surface here. The input is copied first,
// and the caller's buffer may go away afterwards.
Result<Certificate> Certificate::Parse(std::span<const uint8_t> der) {
  auto rep = std::make_shared<Rep>();
  rep->raw.assign(der.begin(), der.end());
  // d2i_X509 moves p past what it consumed. The comparison with the end of raw below depends on
  // that to detect extra bytes.
  const unsigned char* p = rep->raw.data();
  rep->x509.reset(d2i_X509(nullptr, &p, static_cast<long>(rep->raw.size())));
  if (!rep->x509) {
    return Fail(Error::Msg("x509: malformed certificate: " + ossl::ErrorText("invalid encoding")));
  }
  if (p != rep->raw.data() + rep->raw.size()) return Fail(Error::Msg("x509: trailing data"));
  if (Error err = Slice(*rep)) return Fail(err);
  // A key that cannot be parsed does not fail the certificate. It stays empty, and
  // CheckSignatureFrom reports that when this certificate is the parent.
  if (auto key = ParsePKIXPublicKey(rep->spki)) rep->key = std::move(*key);
  ERR_clear_error();
  Certificate c;
  c.rep_ = std::move(rep);
  return c;
}

// Takes over the buffer and checks it with Slice alone, leaving the OpenSSL decoding to the first
// use of the key, a name text or get(). If that decoding fails later, get() returns null and the
// texts are empty.
Result<Certificate> Certificate::FromCreated(std::vector<uint8_t> der) {
  auto rep = std::make_shared<Rep>();
  rep->raw = std::move(der);
  rep->lazy = true;
  if (Error err = Slice(*rep)) return Fail(err);
  Certificate c;
  c.rep_ = std::move(rep);
  return c;
}

// The caller keeps its own reference to x509; the Rep adds another and shares the object rather
// than copying it.
Result<Certificate> Certificate::FromX509(X509* x509) {
  if (x509 == nullptr) return Fail(Error::Msg("x509: no certificate"));
  auto rep = std::make_shared<Rep>();
  unsigned char* der = nullptr;
  // With a null output pointer i2d_X509 allocates the buffer itself, which is why it is released
  // with OPENSSL_free once the bytes are copied.
  int n = i2d_X509(x509, &der);
  if (n <= 0) {
    return Fail(Error::Msg("x509: malformed certificate: " + ossl::ErrorText("invalid encoding")));
  }
  rep->raw.assign(der, der + n);
  OPENSSL_free(der);
  // The reference is taken before the Rep gets the pointer, because the Rep releases one when it
  // is destroyed, including when Slice fails below.
  X509_up_ref(x509);
  rep->x509.reset(x509);
  if (Error err = Slice(*rep)) return Fail(err);
  // X509_get0_pubkey only lends the key, so a reference is added for the PublicKey to hold. If
  // there is no key or the reference cannot be taken, the key stays empty.
  if (EVP_PKEY* key = X509_get0_pubkey(x509); key != nullptr && EVP_PKEY_up_ref(key) == 1) {
    rep->key = PublicKey(key);
  }
  ERR_clear_error();
  Certificate c;
  c.rep_ = std::move(rep);
  return c;
}

// An empty Certificate has no Rep and gives an empty span here and in the accessors below. Other
// spans are views into the Rep and stay valid only while some Certificate still holds it.
std::span<const uint8_t> Certificate::Raw() const {
  return rep_ ? std::span(rep_->raw) : std::span<const uint8_t>();
}
std::span<const uint8_t> Certificate::RawTBSCertificate() const {
  return rep_ ? rep_->tbs : std::span<const uint8_t>();
}
std::span<const uint8_t> Certificate::RawSubject() const {
  return rep_ ? rep_->subject : std::span<const uint8_t>();
}
std::span<const uint8_t> Certificate::RawIssuer() const {
  return rep_ ? rep_->issuer : std::span<const uint8_t>();
}
std::span<const uint8_t> Certificate::RawSubjectPublicKeyInfo() const {
  return rep_ ? rep_->spki : std::span<const uint8_t>();
}
std::span<const uint8_t> Certificate::RawNotBefore() const {
  return rep_ ? rep_->not_before : std::span<const uint8_t>();
}
std::span<const uint8_t> Certificate::RawNotAfter() const {
  return rep_ ? rep_->not_after : std::span<const uint8_t>();
}
std::span<const uint8_t> Certificate::RawSerialNumber() const {
  return rep_ ? rep_->serial : std::span<const uint8_t>();
}
std::span<const uint8_t> Certificate::Signature() const {
  return rep_ ? rep_->signature : std::span<const uint8_t>();
}

// Zero marks an empty Certificate, since a parsed one has a version from 1 to 3.
int Certificate::Version() const { return rep_ ? rep_->version : 0; }

const std::string& Certificate::SignatureAlgorithm() const {
  // A static empty value gives the returned reference something that outlives the call when there
  // is no Rep.
  static const std::string kNone;
  return rep_ ? rep_->signature_algorithm : kNone;
}

const PublicKey& Certificate::Key() const {
  static const PublicKey kNone;
  // Goes through Decoded() because a Rep from FromCreated has no key before its first use.
  return rep_ ? rep_->Decoded().key : kNone;
}

const std::vector<Extension>& Certificate::Extensions() const {
  static const std::vector<Extension> kNone;
  return rep_ ? rep_->extensions : kNone;
}

std::string Certificate::Subject() const {
  X509* x = get();
  return x != nullptr ? NameText(X509_get_subject_name(x)) : "";
}
std::string Certificate::Issuer() const {
  X509* x = get();
  return x != nullptr ? NameText(X509_get_issuer_name(x)) : "";
}
bool Certificate::BasicConstraintsValid() const { return rep_ && rep_->basic_constraints_valid; }
bool Certificate::IsCA() const { return rep_ && rep_->is_ca; }
uint32_t Certificate::KeyUsageBits() const { return rep_ ? rep_->key_usage : 0; }
std::vector<std::string> Certificate::ExtKeyUsage() const {
  return rep_ ? rep_->ext_key_usage : std::vector<std::string>();
}

// The pointer is borrowed: no reference is added, so a caller that outlives the Certificate has to
// take its own. Null means an empty Certificate or a failed lazy decoding.
X509* Certificate::get() const { return rep_ ? rep_->Decoded().x509.get() : nullptr; }

bool Certificate::operator==(const Certificate& other) const {
  // Besides saving the byte comparison for copies, this makes two empty Certificates equal.
  if (rep_ == other.rep_) return true;
  if (!rep_ || !other.rep_) return false;
  return rep_->raw == other.rep_->raw;
}

// Checks that parent may sign certificates and that its key made this signature. It does not look
// at names or validity times, so a caller building a chain has to compare those itself.
Error Certificate::CheckSignatureFrom(const Certificate& parent) const {
  if (empty() || parent.empty()) return Error::Msg("x509: missing certificate");
  // A version 3 parent must carry basic constraints, a parent that carries them must be a CA, and
  // a nonzero key usage must include certificate signing. A version 1 parent without extensions
  // passes all three tests, as it has no way to state them.
  if ((parent.Version() == 3 && !parent.BasicConstraintsValid()) ||
      (parent.BasicConstraintsValid() && !parent.IsCA()) ||
      (parent.KeyUsageBits() != 0 && !(parent.KeyUsageBits() & kKeyUsageCertSign))) {
    return Error::Msg(
        "x509: invalid signature: parent certificate cannot sign this kind of certificate");
  }
  if (parent.Key().empty()) return Error::Msg("x509: cannot verify signature: unknown public key");
  // X509_verify checks the signature under the algorithm the certificate names.
  X509* x = get();
  if (x == nullptr) return Error::Msg("x509: malformed certificate");
  int ok = X509_verify(x, parent.Key().get());
  ERR_clear_error();
  // X509_verify returns 1 for a good signature, 0 for a bad one and a negative value when it could
  // not check, so anything but 1 is a failure.
  if (ok != 1) return ErrVerifySignature.Msg("signature is not valid");
  return Error();
}

}  // namespace moxel::crypto
