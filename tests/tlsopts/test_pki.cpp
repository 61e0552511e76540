/*
 * Builds throwaway identities in memory for network tests, using the product's own certificate
 * code. NewCA makes an authority, alone or under a parent; NewIdentity signs a fresh leaf with it;
 * NewNode does both. Fallible steps go through Must, so a failure prints its error and aborts the
 * test program rather than handing back a half-made identity.
 */
#include "tlsopts/test_pki.h"

#include <cstdlib>
#include <iostream>

#include "certs/chain.h"
#include "certs/create.h"
#include "certs/template.h"
#include "extensions/extension.h"
#include "identity/node_id.h"

namespace moxel::nettest {
namespace {

template <typename T>
T Must(Result<T> r) {
  if (!r) {
    std::cerr << "test PKI: " << r.error().String() << "\n";
    std::abort();
  }
  return std::move(*r);
}

}  // namespace

identity::FullCertificateAuthority NewCA(const identity::FullCertificateAuthority* parent) {
  auto key = Must(crypto::GeneratePrivateKey());
  auto tmpl = Must(certs::CATemplate());
  // Added before the certificate is created, so the signature covers it.
  tmpl.ExtraExtensions.push_back({std::string(extensions::IdentityVersionExtID), false, {0}});
  crypto::Certificate cert;
  if (parent == nullptr) {
    cert = Must(certs::CreateSelfSignedCertificate(key, tmpl));
  } else {
    cert = Must(certs::CreateCertificate(Must(crypto::PublicKeyFromPrivate(key)), parent->Key, tmpl,
                                         parent->Cert));
  }
  identity::FullCertificateAuthority ca;
  ca.Cert = cert;
  ca.Key = key;
  ca.ID = Must(identity::NodeIDFromCert(cert));
  // The parent's whole chain, not just its certificate, so a CA two levels down still leads to the
  // root.
  if (parent != nullptr) ca.RestChain = parent->Chain();
  return ca;
}

identity::FullIdentity NewIdentity(const identity::FullCertificateAuthority& ca) {
  auto key = Must(crypto::GeneratePrivateKey());
  auto tmpl = Must(certs::LeafTemplate());
  identity::FullIdentity id;
  id.Leaf = Must(
      certs::CreateCertificate(Must(crypto::PublicKeyFromPrivate(key)), ca.Key, tmpl, ca.Cert));
  id.CA = ca.Cert;
  id.RestChain = ca.RestChain;
  // A node is known by its CA: identities from the same CA share an ID, while each has its own
  // key.
  id.ID = ca.ID;
  id.Key = key;
  return id;
}

identity::FullIdentity NewNode() { return NewIdentity(NewCA()); }

std::string ChainPEM(const identity::CertChain& chain) {
  auto bytes = Must(certs::ChainBytes(chain));
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace moxel::nettest
