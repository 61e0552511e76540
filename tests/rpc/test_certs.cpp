/*
 * Makes short-lived P-256 certificates for the tests, each held as DER bytes beside its private
 * key. MakeCA and MakeLeaf share one builder, where a null CA selects self-signing; otherwise the
 * issuer is parsed back from the CA's DER and its key signs. The PEM methods convert the same two
 * fields on demand.
 */
#include "rpc/test_certs.h"

#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>

namespace moxel::rpc::testing {
namespace {

crypto::PrivateKey NewKey() { return crypto::PrivateKey(EVP_EC_gen("P-256")); }

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  // A value OpenSSL cannot parse is a mistake in this file, so the test program stops.
  if (ext == nullptr) std::abort();
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

TestCert Make(const TestCert* ca) {
  TestCert out;
  out.key = NewKey();
  X509* cert = X509_new();
  // The field counts from zero: 2 means version 3, which extensions require.
  X509_set_version(cert, 2);
  // Shared by all certificates made in the process, so that serials differ; it has no lock, so
  // make certificates from one thread at a time.
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  // Starting an hour back tolerates small clock differences.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(ca ? "Test Leaf" : "Test CA"),
                             -1, -1, 0);
  X509_set_subject_name(cert, name);
  X509_set_pubkey(cert, out.key.get());
  X509* issuer = cert;
  X509* ca_cert = nullptr;
  if (ca != nullptr) {
    // d2i_X509 advances the pointer it is given, hence a separate variable.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(ca->der.data());
    ca_cert = d2i_X509(nullptr, &p, static_cast<long>(ca->der.size()));
    issuer = ca_cert;
  }
  // For a CA the issuer is the certificate itself, so its subject must already be set.
  X509_set_issuer_name(cert, X509_get_subject_name(issuer));
  if (ca == nullptr) {
    AddExt(cert, issuer, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert, issuer, NID_key_usage, "critical,keyCertSign");
  } else {
    AddExt(cert, issuer, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(cert, issuer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    AddExt(cert, issuer, NID_ext_key_usage, "serverAuth,clientAuth");
    AddExt(cert, issuer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  }
  // Signing comes last because the signature covers everything set above.
  X509_sign(cert, ca ? ca->key.get() : out.key.get(), EVP_sha256());
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  out.der.assign(der, der + n);
  OPENSSL_free(der);
  X509_NAME_free(name);
  X509_free(cert);
  if (ca_cert != nullptr) X509_free(ca_cert);
  return out;
}

std::string BioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  // The data belongs to the BIO, so it is copied before the BIO is freed.
  std::string s(data, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

}  // namespace

TestCert MakeCA() { return Make(nullptr); }
TestCert MakeLeaf(const TestCert& ca) { return Make(&ca); }

std::string TestCert::CertPEM() const {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert);
  X509_free(cert);
  return BioText(b);
}

std::string TestCert::KeyPEM() const {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return BioText(b);
}

}  // namespace moxel::rpc::testing
