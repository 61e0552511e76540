/*
 * Signs and verifies with ECDSA and RSA-PSS keys through OpenSSL. The hashing entry points compute
 * a SHA-256 digest and pass it to their counterparts without hashing, which choose the scheme by
 * key kind and call RawSign or RawVerify. An ECDSA signature is first parsed and rebuilt here, so
 * that a malformed encoding gets a different error text from a signature that merely does not
 * match. No state is kept between calls.
 */
#include "crypto/sign.h"

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include "crypto/der.h"
#include "crypto/errors.h"
#include "crypto/hash.h"
#include "crypto/ossl.h"

namespace moxel::crypto {
namespace {

const char kNotValid[] = "signature is not valid";

using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, ossl::Deleter<ECDSA_SIG_free>>;

// Reads one INTEGER as a big number. Negative values and zero are reported through *positive so
// that they fail as invalid signatures rather than as malformed ones.
Result<ossl::BnPtr> ReadInteger(der::Reader& r, bool* positive) {
  auto e = r.Expect(der::kInteger);
  if (!e) return Fail(e.error());
  auto c = e->content;
  if (c.empty()) return Fail(Error::Msg("empty integer"));
  // DER allows a leading 00 or ff only where the next byte alone would give the wrong sign: 00 80
  // is 128 and passes, while 00 7f has to be written as 7f and fails.
  if (c.size() > 1 && ((c[0] == 0x00 && !(c[1] & 0x80)) || (c[0] == 0xff && (c[1] & 0x80)))) {
    return Fail(Error::Msg("integer not minimally-encoded"));
  }
  if (c[0] & 0x80) {
    *positive = false;
    // The number itself no longer matters once *positive is false. Returning one lets parsing go
    // on, so a malformed s after a negative r is still reported as malformed.
    return ossl::BnPtr(BN_new());
  }
  ossl::BnPtr bn(BN_bin2bn(c.data(), static_cast<int>(c.size()), nullptr));
  if (!bn) return Fail(Error::Msg(ossl::ErrorText("out of memory")));
  if (BN_is_zero(bn.get())) *positive = false;
  return bn;
}

// Decodes the DER signature and re-encodes it canonically (OpenSSL accepts only the exact DER
// form, while bytes after the sequence are tolerated here). Sets *valid to false when r or s
// cannot be in range.
Result<std::vector<uint8_t>> CanonicalEcdsaSignature(std::span<const uint8_t> sig, bool* valid) {
  der::Reader outer(sig);
  auto seq = outer.Expect(der::kSequence);
  if (!seq) return Fail(seq.error());
  der::Reader inner(seq->content);
  bool positive = true;
  auto r = ReadInteger(inner, &positive);
  if (!r) return Fail(r.error());
  auto s = ReadInteger(inner, &positive);
  if (!s) return Fail(s.error());
  if (!inner.empty()) return Fail(Error::Msg("trailing data inside the signature sequence"));
  *valid = positive;
  // The empty vector is no signature; callers must look at *valid before they use the result.
  if (!positive) return std::vector<uint8_t>();
  EcdsaSigPtr es(ECDSA_SIG_new());
  if (!es || ECDSA_SIG_set0(es.get(), r->get(), s->get()) != 1) {
    return Fail(Error::Msg(ossl::ErrorText("out of memory")));
  }
  // On success ECDSA_SIG_set0 took ownership of both numbers, and keeping them in r and s too
  // would free them twice. On failure they still belong to r and s, hence the release only after
  // the check.
  r->release();
  s->release();
  int len = i2d_ECDSA_SIG(es.get(), nullptr);
  if (len <= 0) return Fail(Error::Msg(ossl::ErrorText("encoding failed")));
  std::vector<uint8_t> out(static_cast<size_t>(len));
  // i2d_ECDSA_SIG moves the pointer it is given past the bytes it writes, so it works on a
  // separate variable.
  unsigned char* p = out.data();
  i2d_ECDSA_SIG(es.get(), &p);
  return out;
}

// The padding mode comes first because OpenSSL accepts a PSS salt length only once PSS is
// selected. With SHA-256 set as the signature digest, the RSA input must be exactly 32 bytes long.
bool SetPss(EVP_PKEY_CTX* ctx, int salt_len) {
  return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) == 1 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, salt_len) == 1;
}

Result<std::vector<uint8_t>> RawSign(const PrivateKey& key, std::span<const uint8_t> digest,
                                     bool pss) {
  ossl::PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  // Signing takes the longest salt that fits, for a 2048-bit key 256 - 32 - 2 = 222 bytes.
  // RawVerify reads the length from the signature instead, so it also accepts other salt lengths.
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      (pss && !SetPss(ctx.get(), RSA_PSS_SALTLEN_MAX))) {
    return Fail(Error::Msg(ossl::ErrorText("cannot initialise signing")));
  }
  size_t len = 0;
  if (EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()) != 1) {
    return Fail(Error::Msg(ossl::ErrorText("signing failed")));
  }
  std::vector<uint8_t> sig(len);
  if (EVP_PKEY_sign(ctx.get(), sig.data(), &len, digest.data(), digest.size()) != 1) {
    return Fail(Error::Msg(ossl::ErrorText("signing failed")));
  }
  // The first call gave only an upper bound. DER ECDSA signatures vary in length, for P-256 up to
  // 72 bytes and often 70 or 71, so the vector is cut to what the second call wrote.
  sig.resize(len);
  return sig;
}

bool RawVerify(const PublicKey& key, std::span<const uint8_t> digest, std::span<const uint8_t> sig,
               bool pss) {
  ossl::PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  // Only a return of 1 is a match; 0, negative results and a failed setup all become false, and
  // the errors they queued are dropped.
  bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
            (!pss || SetPss(ctx.get(), RSA_PSS_SALTLEN_AUTO)) &&
            EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), digest.data(), digest.size()) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace

Result<std::vector<uint8_t>> HashAndSign(const PrivateKey& key, std::span<const uint8_t> data) {
  Digest digest = Sha256(data);
  auto sig = SignWithoutHashing(key, digest);
  // This wrap also covers RSA failures and unsupported keys, which SignWithoutHashing returns
  // without ErrSign.
  if (!sig) return Fail(ErrSign.Wrap(sig.error()));
  return sig;
}

Result<std::vector<uint8_t>> SignWithoutHashing(const PrivateKey& key,
                                                std::span<const uint8_t> digest) {
  switch (key.kind()) {
    case KeyKind::kEcdsa: {
      auto sig = RawSign(key, digest, false);
      if (!sig) return Fail(ErrSign.Wrap(sig.error()));
      return sig;
    }
    case KeyKind::kRsa:
      return RawSign(key, digest, true);
    default:
      return Fail(ErrUnsupportedKey.Msg(std::string(key.TypeName())));
  }
}

Error HashAndVerifySignature(const PublicKey& key, std::span<const uint8_t> data,
                             std::span<const uint8_t> signature) {
  Digest digest = Sha256(data);
  return VerifySignatureWithoutHashing(key, digest, signature);
}

Error VerifySignatureWithoutHashing(const PublicKey& key, std::span<const uint8_t> digest,
                                    std::span<const uint8_t> signature) {
  switch (key.kind()) {
    case KeyKind::kEcdsa: {
      bool valid = true;
      auto canonical = CanonicalEcdsaSignature(signature, &valid);
      if (!canonical) {
        return ErrVerifySignature.New("unable to unmarshal ecdsa signature: %v", canonical.error());
      }
      // valid is tested first: when it is false, canonical is empty and there is nothing to
      // verify.
      if (!valid || !RawVerify(key, digest, *canonical, false)) {
        return ErrVerifySignature.Msg(kNotValid);
      }
      return Error();
    }
    case KeyKind::kRsa:
      // A PSS signature has no inner structure to parse, so one of the wrong length gets the same
      // error as a mismatch.
      if (!RawVerify(key, digest, signature, true)) return ErrVerifySignature.Msg(kNotValid);
      return Error();
    default:
      return ErrUnsupportedKey.Msg(std::string(key.TypeName()));
  }
}

}  // namespace moxel::crypto
